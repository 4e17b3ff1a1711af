// The multimedia class scheduler's library (avrt.dll) as far as the tool uses it: registering a
// thread as a task of a multimedia class, and taking that back. The tool finds it with
// LoadLibraryExW and GetProcAddress, as on Windows.
#pragma once

#include "platform/host/win_types.h"

constexpr DWORD ERROR_INVALID_TASK_NAME = 1550;

// Registers the calling thread as a task of the class `taskName` ("Audio", "Pro Audio", ...; the
// classes a Windows installation lists by default). `*taskIndex` must be 0 on the first call and
// gets the task's index. Returns the task's handle, or nullptr with the thread's last error set.
// Here the thread runs at the lowest real-time priority while registered, where the process may.
HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR taskName, LPDWORD taskIndex);
// Takes back a registration; FALSE with ERROR_INVALID_HANDLE for a handle it did not give.
BOOL AvRevertMmThreadCharacteristics(HANDLE task);
