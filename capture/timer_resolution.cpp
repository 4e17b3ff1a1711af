/*
 * Raises the system timer resolution to 1 ms for the capture phase and gives it back afterwards.
 * BeginCaptureTimerResolution first opts out of timer throttling, then loads winmm from the system
 * directory, looks up both calls and asks for the period. It returns the end call only when the
 * request was granted, so EndCaptureTimerResolution gives back exactly what was taken.
 */
#include "capture/timer_resolution.h"

#include "capture/system_library.h"

// Windows 11: a process without visible windows has its timer requests ignored unless it says they
// matter. Earlier systems refuse the flag or lack the call; either way nothing changes.
static void KeepTimerRequestsHonoured()
{
    // kernel32 is loaded in every Win32 process, so no reference is taken and nothing needs
    // freeing.
    const HMODULE kernel = GetModuleHandleW(kKernelLibraryName);
    if (kernel == nullptr) {
        return;
    }
    const auto setProcessInformation = LookUp<SetProcessInformationFn>(kernel, "SetProcessInformation");
    if (setProcessInformation == nullptr) {
        return;
    }
    PROCESS_POWER_THROTTLING_STATE throttling;
    throttling.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
    // ControlMask picks the timer-resolution behaviour; a StateMask of 0 turns its throttling off.
    throttling.ControlMask = PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION;
    throttling.StateMask = 0;
    // The result is not checked: a refusal leaves the process as it was.
    setProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, &throttling, sizeof(throttling));
}

TimePeriodFn BeginCaptureTimerResolution()
{
    KeepTimerRequestsHonoured();
    // The library is not freed: the returned pointer lives in it.
    const HMODULE winmm = LoadSystemLibrary(kTimerLibraryName);
    if (winmm == nullptr) {
        return nullptr;
    }
    const auto timeBeginPeriodCall = LookUp<TimePeriodFn>(winmm, "timeBeginPeriod");
    const auto timeEndPeriodCall = LookUp<TimePeriodFn>(winmm, "timeEndPeriod");
    // Both are needed, since a granted period with no end call could not be given back.
    if (timeBeginPeriodCall == nullptr || timeEndPeriodCall == nullptr) {
        return nullptr;
    }
    if (timeBeginPeriodCall(kCaptureTimerPeriodMilliseconds) != TIMERR_NOERROR) {
        return nullptr;
    }
    return timeEndPeriodCall;
}

void EndCaptureTimerResolution(TimePeriodFn timeEndPeriodCall)
{
    if (timeEndPeriodCall != nullptr) {
        timeEndPeriodCall(kCaptureTimerPeriodMilliseconds);
    }
}
