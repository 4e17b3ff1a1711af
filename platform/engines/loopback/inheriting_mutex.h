// A mutex whose holder runs at the priority of its most urgent waiter.
//
// A sound server's data thread may run at a real-time priority and take the timeline's lock for
// each delivery. With a plain mutex, a capture thread at an ordinary priority that holds the lock
// and is then preempted by other work leaves that data thread waiting a whole scheduler slice,
// long enough to miss the graph's next cycle. Priority inheritance lifts the holder for just as
// long as it holds the lock.
#pragma once

#include <pthread.h>

class InheritingMutex {
public:
    InheritingMutex()
    {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        // Where inheritance is not offered, this stays an ordinary mutex.
        pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
        pthread_mutex_init(&mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~InheritingMutex() { pthread_mutex_destroy(&mutex_); }
    InheritingMutex(const InheritingMutex&) = delete;
    InheritingMutex& operator=(const InheritingMutex&) = delete;

    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};
