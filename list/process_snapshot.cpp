/*
 * Reads the system's processes from a Toolhelp snapshot and, on demand, one process's image path
 * and creation time. Snapshot failures become HRESULTs in the Win32 facility, with the failing
 * call named. Details are best effort: a query that fails leaves its field as it was.
 */
#include "list/process_snapshot.h"

#include <cwchar>

namespace {

HRESULT FromWin32(DWORD error)
{
    // Win32 facility form; for example, error 5 gives 0x80070005. A zero error becomes E_FAIL so
    // that a failure never reads as success.
    return error == 0 ? E_FAIL : static_cast<HRESULT>(0x80070000u | (error & 0xFFFFu));
}

} // namespace

HRESULT ReadProcessSnapshot(std::vector<ProcessRecord>* table, const wchar_t** failedCall)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        *failedCall = L"CreateToolhelp32Snapshot";
        return FromWin32(GetLastError());
    }
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        ProcessRecord process;
        process.pid = entry.th32ProcessID;
        process.parentPid = entry.th32ParentProcessID;
        // Bounding by the array size keeps the read inside szExeFile even without a terminator.
        process.exeFile.assign(entry.szExeFile, wcsnlen(entry.szExeFile, sizeof entry.szExeFile / sizeof(wchar_t)));
        table->push_back(process);
    }
    // The loop ends when a Process32 call returns FALSE; only ERROR_NO_MORE_FILES means the end
    // was reached rather than a failure.
    const DWORD error = GetLastError();
    CloseHandle(snapshot);
    if (error != ERROR_NO_MORE_FILES) {
        *failedCall = table->empty() ? L"Process32FirstW" : L"Process32NextW";
        return FromWin32(error);
    }
    return S_OK;
}

void ReadProcessDetails(ProcessRecord* process)
{
    // Set before anything can fail, so a process that cannot be opened still counts as read.
    process->detailed = true;
    HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process->pid);
    if (handle == nullptr) {
        return;
    }
    // The longest path Windows has, with its terminator.
    static wchar_t path[32768];
    DWORD size = sizeof path / sizeof path[0];
    if (QueryFullProcessImageNameW(handle, 0, path, &size)) {
        process->image.assign(path, size);
    }
    FILETIME creation, exit, kernel, user;
    if (GetProcessTimes(handle, &creation, &exit, &kernel, &user)) {
        // The two FILETIME halves are joined into one 100-nanosecond count; zero stays the mark of
        // an unknown time.
        process->created = (static_cast<uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
    }
    CloseHandle(handle);
}
