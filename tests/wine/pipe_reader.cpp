// The reader of harkwire.exe's standard output as a Windows program is: it starts the program with
// its standard output on a pipe, reads from the pipe, closes its end and waits for the program to
// end. Standard input and error are passed on.
//   pipe_reader.exe anonymous|named <bytes> <watchdog ms> <program> [<argument> ...]
// anonymous: CreatePipe, as cmd.exe makes a pipeline; named: a byte-mode named pipe that the child
// holds for reading and writing, as Node gives a child's standard output. It reads until <bytes>
// have come (or the pipe ends), closes the read end, and waits for the program at most <watchdog
// ms>; then it writes one line to its own standard output and ends with status 0:
//   read=<bytes read> status=<program's exit code> ms=<from the close to the program's end>
//   read=<bytes read> running                       (still running at the watchdog: then ended)
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t* argv[])
{
    if (argc < 5) {
        return 2;
    }
    const bool named = wcscmp(argv[1], L"named") == 0;
    const unsigned long long wanted = wcstoull(argv[2], nullptr, 10);
    const DWORD watchdog = static_cast<DWORD>(wcstoul(argv[3], nullptr, 10));
    std::wstring command;
    for (int i = 4; i < argc; ++i) {
        command += (i > 4 ? L" \"" : L"\"") + std::wstring(argv[i]) + L"\"";
    }

    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    HANDLE readEnd = nullptr, childEnd = nullptr;
    if (named) {
        const std::wstring name = L"\\\\.\\pipe\\harkwire-reader-" + std::to_wstring(GetCurrentProcessId());
        readEnd = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                   65536, 65536, 0, nullptr);
        childEnd = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inherited, OPEN_EXISTING, 0, nullptr);
        if (readEnd == INVALID_HANDLE_VALUE || childEnd == INVALID_HANDLE_VALUE) {
            return 3;
        }
    } else if (!CreatePipe(&readEnd, &childEnd, &inherited, 0) ||
               !SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0)) {
        return 3;
    }

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = childEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started = {};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
        return 4;
    }
    CloseHandle(started.hThread);
    CloseHandle(childEnd);

    unsigned long long read = 0;
    char buffer[4096];
    while (read < wanted) {
        const DWORD ask = static_cast<DWORD>(wanted - read < sizeof buffer ? wanted - read : sizeof buffer);
        DWORD got = 0;
        if (!ReadFile(readEnd, buffer, ask, &got, nullptr) || got == 0) {
            break;
        }
        read += got;
    }
    CloseHandle(readEnd);
    const ULONGLONG closed = GetTickCount64();
    if (WaitForSingleObject(started.hProcess, watchdog) != WAIT_OBJECT_0) {
        TerminateProcess(started.hProcess, 1);
        printf("read=%llu running\n", read);
        return 0;
    }
    DWORD status = 0;
    GetExitCodeProcess(started.hProcess, &status);
    printf("read=%llu status=%lu ms=%llu\n", read, status, GetTickCount64() - closed);
    return 0;
}
