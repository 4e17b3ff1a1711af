// The process snapshot and the process queries, as far as a program needs them to name the
// processes that play sound: every running process with its parent and name, and of one process
// its program's full path and its creation time. Read from /proc.
#pragma once

#include <cstdint>

#include "platform/host/win_types.h"

typedef wchar_t WCHAR;
typedef uintptr_t ULONG_PTR;

constexpr DWORD MAX_PATH = 260;
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_BAD_LENGTH = 24;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;

constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;

struct PROCESSENTRY32W {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    WCHAR szExeFile[MAX_PATH];
};

// Every process as /proc shows it at the call; INVALID_HANDLE_VALUE for any other kind of snapshot.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry);
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry);

constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr DWORD PROCESS_NAME_NATIVE = 0x00000001;

constexpr DWORD SYNCHRONIZE = 0x00100000;

// A handle stays with the process it was opened on: once that process is gone, queries through it
// fail rather than answer for a later process given the same pid. WaitForSingleObject (kernel.h) on
// it answers WAIT_OBJECT_0 once that process has ended: gone, or a zombie its parent has not reaped
// (it runs nothing more).
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId);
// The program's full path (its executable); FALSE where it cannot be read (another user's process,
// a kernel thread, a process that has gone).
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR name, DWORD* size);

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

// Creation time in 100 ns units since 1601 (UTC); the exit time is zero while it runs; kernel and
// user time in 100 ns units.
BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user);
