// Kernel and console services as far as the tool and the audio engines use them.
#pragma once

#include "platform/host/win_types.h"

HMODULE LoadLibraryW(LPCWSTR name);
// The layer has one place to look for libraries, so the search flags change nothing.
constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;
HMODULE LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags);
// Every library of the layer is loaded from the start.
HMODULE GetModuleHandleW(LPCWSTR name);
FARPROC GetProcAddress(HMODULE module, const char* name);
DWORD GetLastError();
void SetLastError(DWORD code);

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

HANDLE CreateEventW(void* security, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL CloseHandle(HANDLE handle);
// Ends on the first tick of the system timer at or after the given time: 15.625 ms apart, or the
// finest resolution the process has asked for with timeBeginPeriod (platform/host/winmm.h).
void Sleep(DWORD milliseconds);

// The calling process, as the pseudo handle Windows gives.
HANDLE GetCurrentProcess();
DWORD GetCurrentProcessId();

enum PROCESS_INFORMATION_CLASS {
    ProcessMemoryPriority,
    ProcessMemoryExhaustionInfo,
    ProcessAppMemoryInfo,
    ProcessInPrivateInfo,
    ProcessPowerThrottling,
};

struct PROCESS_POWER_THROTTLING_STATE {
    ULONG Version;
    ULONG ControlMask;
    ULONG StateMask;
};
constexpr ULONG PROCESS_POWER_THROTTLING_CURRENT_VERSION = 1;
constexpr ULONG PROCESS_POWER_THROTTLING_EXECUTION_SPEED = 0x1;
constexpr ULONG PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION = 0x4;

// Only ProcessPowerThrottling, and of its mechanisms only the one that matters to Sleep: whether the
// process's timer resolution requests are ignored (Windows 11, for a process without visible windows).
BOOL SetProcessInformation(HANDLE process, PROCESS_INFORMATION_CLASS informationClass, LPVOID information,
                           DWORD size);

constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
constexpr DWORD CTRL_CLOSE_EVENT = 2;
constexpr DWORD CTRL_LOGOFF_EVENT = 5;
constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

typedef BOOL(WINAPI* PHANDLER_ROUTINE)(DWORD controlType);
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add);
