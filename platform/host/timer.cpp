// The system timer as a process on Windows 10 version 2004 and later sees it: Sleep ends on a tick,
// and the ticks are 15.625 ms apart unless the process asks for a finer resolution through winmm.
// On Windows 11 a process without visible windows may have those requests ignored, unless it opts
// out of that throttling through SetProcessInformation.
//
// The model keeps its own clock, which moves only when a thread sleeps, by exactly the time to the
// tick the Sleep ends on; Sleep then also waits that long on the machine's clock. A real-time engine
// in the test builds paces by the model's clock, so what it loses is decided by the model, never by
// a loaded or stalled machine.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <sched.h>

#include "platform/host/kernel.h"
#include "platform/host/layer_hooks.h"
#include "platform/host/winmm.h"

namespace {

constexpr long long kDefaultTickNs = 15625000; // 64 ticks a second
constexpr UINT kLongestPeriodMs = 1000000;     // what timeGetDevCaps gives as the longest period

struct TimerState {
    std::mutex mutex;
    std::map<UINT, unsigned> requests; // period in milliseconds: requests not yet taken back
    // From SetProcessInformation: whether the process has taken control of the throttling of its
    // timer requests, and if so whether it wants them ignored.
    bool throttlingSet = false;
    bool throttlingOn = false;
    // The model's clock, in nanoseconds; it starts where the machine's monotonic clock is.
    long long modelNs = -1;
};

TimerState& Timer()
{
    static TimerState state;
    return state;
}

void Report(const char* line)
{
    if (HostHooks().onTimerCall != nullptr) {
        HostHooks().onTimerCall(line);
    }
}

long long NowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

} // namespace

long long HostTimerTickNanoseconds()
{
    TimerState& timer = Timer();
    std::lock_guard<std::mutex> lock(timer.mutex);
    const bool ignored = timer.throttlingSet ? timer.throttlingOn : HostHooks().timerRequestsThrottled;
    if (timer.requests.empty() || ignored) {
        return kDefaultTickNs;
    }
    const long long finest = static_cast<long long>(timer.requests.begin()->first) * 1000000LL;
    return finest < kDefaultTickNs ? finest : kDefaultTickNs;
}

void Sleep(DWORD milliseconds)
{
    if (milliseconds == 0) {
        // The rest of the time slice goes to another ready thread, if there is one.
        sched_yield();
        return;
    }
    const long long tick = HostTimerTickNanoseconds();
    long long length = 0;
    {
        TimerState& timer = Timer();
        std::lock_guard<std::mutex> lock(timer.mutex);
        if (timer.modelNs < 0) {
            timer.modelNs = NowNs();
        }
        const long long due = timer.modelNs + static_cast<long long>(milliseconds) * 1000000LL;
        const long long wake = (due + tick - 1) / tick * tick;
        length = wake - timer.modelNs;
        timer.modelNs = wake;
    }
    timespec left{static_cast<time_t>(length / 1000000000LL), static_cast<long>(length % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

long long HostModelClockNanoseconds()
{
    TimerState& timer = Timer();
    std::lock_guard<std::mutex> lock(timer.mutex);
    if (timer.modelNs < 0) {
        timer.modelNs = NowNs();
    }
    return timer.modelNs;
}

MMRESULT timeBeginPeriod(UINT period)
{
    MMRESULT result = TIMERR_NOCANDO;
    if (period >= 1 && period <= kLongestPeriodMs) {
        TimerState& timer = Timer();
        std::lock_guard<std::mutex> lock(timer.mutex);
        ++timer.requests[period];
        result = TIMERR_NOERROR;
    }
    char line[64];
    snprintf(line, sizeof line, "timeBeginPeriod %u -> %u", period, result);
    Report(line);
    return result;
}

MMRESULT timeEndPeriod(UINT period)
{
    MMRESULT result = TIMERR_NOCANDO;
    {
        TimerState& timer = Timer();
        std::lock_guard<std::mutex> lock(timer.mutex);
        const auto request = timer.requests.find(period);
        if (request != timer.requests.end()) {
            if (--request->second == 0) {
                timer.requests.erase(request);
            }
            result = TIMERR_NOERROR;
        }
    }
    char line[64];
    snprintf(line, sizeof line, "timeEndPeriod %u -> %u", period, result);
    Report(line);
    return result;
}

BOOL SetProcessInformation(HANDLE process, PROCESS_INFORMATION_CLASS informationClass, LPVOID information,
                           DWORD size)
{
    BOOL result = FALSE;
    char line[160];
    const auto* state = static_cast<const PROCESS_POWER_THROTTLING_STATE*>(information);
    const ULONG known = PROCESS_POWER_THROTTLING_EXECUTION_SPEED | PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION;
    if (process != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        snprintf(line, sizeof line, "SetProcessInformation class=%d -> 0", static_cast<int>(informationClass));
    } else if (informationClass != ProcessPowerThrottling || information == nullptr ||
               size != sizeof(PROCESS_POWER_THROTTLING_STATE) ||
               state->Version != PROCESS_POWER_THROTTLING_CURRENT_VERSION || (state->ControlMask & ~known) != 0 ||
               (state->StateMask & ~state->ControlMask) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        snprintf(line, sizeof line, "SetProcessInformation class=%d size=%u -> 0", static_cast<int>(informationClass),
                 size);
    } else {
        // Each call says the whole of it: a mechanism left out of the control mask goes back to the
        // system's choice.
        TimerState& timer = Timer();
        std::lock_guard<std::mutex> lock(timer.mutex);
        timer.throttlingSet = (state->ControlMask & PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION) != 0;
        timer.throttlingOn = (state->StateMask & PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION) != 0;
        result = TRUE;
        snprintf(line, sizeof line, "SetProcessInformation ProcessPowerThrottling version=%u control=0x%x state=0x%x -> 1",
                 state->Version, state->ControlMask, state->StateMask);
    }
    Report(line);
    return result;
}
