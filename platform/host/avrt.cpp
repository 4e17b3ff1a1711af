// The stand-in for avrt.dll: the bookkeeping of multimedia class registrations, reported to a hook
// so that a test sees what was asked for and given back.
#include "platform/host/avrt.h"

#include <cstdio>
#include <cwchar>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <set>

#include "platform/host/host_handle.h"
#include "platform/host/kernel.h"
#include "platform/host/layer_hooks.h"

namespace {

// The task classes a Windows installation lists by default (Multimedia\SystemProfile\Tasks).
const wchar_t* const kTaskClasses[] = {L"Audio",    L"Capture",   L"Distribution",  L"Games",
                                       L"Playback", L"Pro Audio", L"Window Manager"};

// What the class scheduler does on Windows, raising the thread ahead of ordinary work, here as the
// lowest real-time round-robin priority where the process may take it (a user's limits may not let
// it: the thread then runs as before, as it would on Windows with the service stopped). A device fed
// from this thread needs it: a busy machine held the thread back for a whole graph cycle.
struct MmcssTask final : HostHandle {
    pthread_t thread = pthread_self();
    bool raised = false;
    int policy = SCHED_OTHER;
    sched_param before{};
};

void Raise(MmcssTask* task)
{
    if (pthread_getschedparam(task->thread, &task->policy, &task->before) != 0 || task->policy != SCHED_OTHER) {
        return;
    }
    sched_param raised{};
    raised.sched_priority = sched_get_priority_min(SCHED_RR);
    task->raised = pthread_setschedparam(task->thread, SCHED_RR, &raised) == 0;
}

struct Registrations {
    std::mutex mutex;
    std::set<const HostHandle*> live;
    DWORD lastIndex = 0;
};

Registrations& Tasks()
{
    static Registrations registrations;
    return registrations;
}

void Report(const char* line)
{
    if (HostHooks().onAvrtCall != nullptr) {
        HostHooks().onAvrtCall(line);
    }
}

bool KnownClass(LPCWSTR name)
{
    for (const wchar_t* known : kTaskClasses) {
        if (name != nullptr && std::wcscmp(name, known) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR taskName, LPDWORD taskIndex)
{
    char name[64] = "(null)";
    if (taskName != nullptr) {
        snprintf(name, sizeof name, "%ls", taskName);
    }
    char line[128];
    if (!KnownClass(taskName) || taskIndex == nullptr) {
        SetLastError(taskIndex == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_TASK_NAME);
        snprintf(line, sizeof line, "AvSetMmThreadCharacteristicsW %s -> 0", name);
        Report(line);
        return nullptr;
    }
    MmcssTask* task = new MmcssTask;
    Raise(task);
    {
        Registrations& tasks = Tasks();
        std::lock_guard<std::mutex> lock(tasks.mutex);
        tasks.live.insert(task);
        if (*taskIndex == 0) {
            *taskIndex = ++tasks.lastIndex;
        }
    }
    snprintf(line, sizeof line, "AvSetMmThreadCharacteristicsW %s -> task %u", name, *taskIndex);
    Report(line);
    return task;
}

BOOL AvRevertMmThreadCharacteristics(HANDLE task)
{
    bool known = false;
    {
        Registrations& tasks = Tasks();
        std::lock_guard<std::mutex> lock(tasks.mutex);
        known = tasks.live.erase(static_cast<const HostHandle*>(task)) == 1;
    }
    if (known) {
        MmcssTask* mmcss = static_cast<MmcssTask*>(static_cast<HostHandle*>(task));
        if (mmcss->raised) {
            pthread_setschedparam(mmcss->thread, mmcss->policy, &mmcss->before);
        }
        delete mmcss;
    } else {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    Report(known ? "AvRevertMmThreadCharacteristics -> 1" : "AvRevertMmThreadCharacteristics -> 0");
    return known ? TRUE : FALSE;
}
