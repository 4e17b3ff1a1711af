// The timer resolution of the capture phase. The idle poll sleeps 5 ms at a time, but a process that
// asks for nothing sleeps to the next tick of the system's default timer, 15.625 ms apart; idle gaps
// that long can overflow the engine's capture buffer. So for the pump the tool asks winmm for 1 ms
// and gives it back afterwards. Windows 11 may ignore that request from a process without visible
// windows; the tool opts out of that throttling first. Each is looked up at run time: a system
// without it goes on without it, and nothing is written either way.
#pragma once

#include "platform/platform.h"

inline constexpr UINT kCaptureTimerPeriodMilliseconds = 1;
inline constexpr wchar_t kTimerLibraryName[] = L"winmm.dll";
inline constexpr wchar_t kKernelLibraryName[] = L"kernel32.dll";

typedef MMRESULT(WINAPI* TimePeriodFn)(UINT period);
typedef BOOL(WINAPI* SetProcessInformationFn)(HANDLE process, PROCESS_INFORMATION_CLASS informationClass,
                                              LPVOID information, DWORD size);

// Opts out of the throttling of timer requests where the system has it, then asks for the capture
// period. Returns winmm's timeEndPeriod when the request was granted, for the caller to give it back
// with; nullptr when there is nothing to give back.
TimePeriodFn BeginCaptureTimerResolution();

// Gives back what BeginCaptureTimerResolution was granted; does nothing with nullptr.
void EndCaptureTimerResolution(TimePeriodFn timeEndPeriodCall);
