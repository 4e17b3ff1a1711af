// The multimedia timer library (winmm.dll) as far as the tool uses it: the process's requests for a
// finer system timer. The tool finds it with LoadLibraryExW and GetProcAddress, as on Windows.
#pragma once

#include "platform/host/win_types.h"

typedef UINT MMRESULT;
constexpr MMRESULT TIMERR_NOERROR = 0;
constexpr MMRESULT TIMERR_NOCANDO = 97;

// A request for a timer resolution of `period` milliseconds (1 to 1,000,000), process-wide until the
// matching timeEndPeriod; Sleep then ends on ticks of the finest period asked for.
MMRESULT timeBeginPeriod(UINT period);
// Takes back one earlier request of the same period; TIMERR_NOCANDO when there is none.
MMRESULT timeEndPeriod(UINT period);
