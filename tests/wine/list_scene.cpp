// One process of the Wine tests' scene for harkwire-list. It starts the children its arguments name,
// then writes its pid to <dir>\<name>.pid, and waits until <dir>\stop exists (at most 60 s, so a
// scene that a failed test leaves behind ends by itself).
//   list_scene.exe <dir> <name> [--after=<pid>] [<exe>,<name>[,<exe>,<name>...] ...]
// Each further argument is a chain: its first program runs as the first name and starts the rest.
// A process whose name starts with "exit-" ends as soon as it has written its pid, and its children
// write theirs only once it has ended (--after), so a test that sees every pid file sees a scene in
// which that parent is gone.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t* argv[])
{
    if (argc < 3) {
        return 2;
    }
    const std::wstring dir = argv[1];
    const std::wstring name = argv[2];
    const bool exits = name.rfind(L"exit-", 0) == 0;
    int first = 3;
    DWORD after = 0;
    if (argc > 3 && wcsncmp(argv[3], L"--after=", 8) == 0) {
        after = static_cast<DWORD>(wcstoul(argv[3] + 8, nullptr, 10));
        first = 4;
    }
    for (int i = first; i < argc; ++i) {
        const std::wstring chain = argv[i];
        const size_t exeEnd = chain.find(L',');
        if (exeEnd == std::wstring::npos) {
            return 2;
        }
        const size_t nameEnd = chain.find(L',', exeEnd + 1);
        std::wstring command = L"\"" + chain.substr(0, exeEnd) + L"\" \"" + dir + L"\" " +
                               chain.substr(exeEnd + 1, nameEnd == std::wstring::npos ? nameEnd : nameEnd - exeEnd - 1);
        if (exits) {
            command += L" --after=" + std::to_wstring(GetCurrentProcessId());
        }
        if (nameEnd != std::wstring::npos) {
            command += L" " + chain.substr(nameEnd + 1);
        }
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started = {};
        if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
            return 3;
        }
        CloseHandle(started.hThread);
        CloseHandle(started.hProcess);
    }
    if (after != 0) {
        HANDLE parent = OpenProcess(SYNCHRONIZE, FALSE, after);
        if (parent != nullptr) {
            WaitForSingleObject(parent, 60000);
            CloseHandle(parent);
        }
    }
    // Written whole under another name, then renamed: a reader never sees half a pid.
    const std::wstring pidFile = dir + L"\\" + name + L".pid";
    const std::wstring partFile = pidFile + L".part";
    FILE* file = _wfopen(partFile.c_str(), L"wb");
    if (file == nullptr) {
        return 4;
    }
    fprintf(file, "%lu\n", GetCurrentProcessId());
    fclose(file);
    if (!MoveFileExW(partFile.c_str(), pidFile.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return 5;
    }
    if (exits) {
        return 0;
    }
    const std::wstring stop = dir + L"\\stop";
    for (int waited = 0; waited < 60000 && GetFileAttributesW(stop.c_str()) == INVALID_FILE_ATTRIBUTES; waited += 20) {
        Sleep(20);
    }
    return 0;
}
