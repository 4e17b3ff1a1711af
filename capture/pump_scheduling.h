// The pump's thread in the multimedia class scheduler for the capture. Windows hands a ready thread
// of normal priority the processor only after the running ones' time slices when every core is busy
// (a game running while it records), and the capture buffer must outlast that. Registered as an
// "Audio" task, the thread runs ahead of ordinary work; the registration is taken back when the
// pump ends. avrt.dll is looked up at run time: a system without it goes on without it, and nothing
// is written either way.
#pragma once

#include "platform/platform.h"

inline constexpr wchar_t kSchedulerLibraryName[] = L"avrt.dll";
inline constexpr wchar_t kPumpTaskClass[] = L"Audio";

typedef HANDLE(WINAPI* AvSetMmThreadCharacteristicsFn)(LPCWSTR taskName, LPDWORD taskIndex);
typedef BOOL(WINAPI* AvRevertMmThreadCharacteristicsFn)(HANDLE task);

// A registration to take back: both null when there is none.
struct PumpThreadTask {
    HANDLE task;
    AvRevertMmThreadCharacteristicsFn revert;
};

// Registers the calling thread, the pump's, as an "Audio" task.
PumpThreadTask BeginPumpThreadTask();

// Takes back what BeginPumpThreadTask registered; does nothing when it registered nothing.
void EndPumpThreadTask(const PumpThreadTask& registration);
