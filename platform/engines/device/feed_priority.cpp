/*
 * Moves the calling thread to SCHED_RR at that policy's lowest priority; true only where allowed.
 */
#include "platform/engines/device/feed_priority.h"

#include <pthread.h>
#include <sched.h>

bool RaiseFeedingThread()
{
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_RR);
    return pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
}
