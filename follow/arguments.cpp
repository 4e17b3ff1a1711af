#include "follow/arguments.h"

static bool AllDigits(const wchar_t* text)
{
    for (; *text != 0; ++text) {
        if (*text < L'0' || *text > L'9') {
            return false;
        }
    }
    return true;
}

// Digits only, so that no reading of the C run time's can make a name into a pid.
static bool ReadPid(const wchar_t* text, DWORD* pid)
{
    unsigned long long value = 0;
    for (; *text != 0; ++text) {
        value = value * 10 + static_cast<unsigned>(*text - L'0');
        if (value > 0xFFFFFFFFull) {
            return false;
        }
    }
    *pid = static_cast<DWORD>(value);
    return value != 0;
}

bool ParseAppArguments(int argc, wchar_t* argv[], AppArguments* arguments)
{
    *arguments = AppArguments();
    // A target that starts with a dash is an option (--help, say), not a program anyone runs.
    if (argc < 2 || argv[1][0] == 0 || argv[1][0] == L'-') {
        return false;
    }
    if (AllDigits(argv[1])) {
        if (!ReadPid(argv[1], &arguments->pid)) {
            return false;
        }
    } else {
        arguments->program = argv[1];
    }
    bool modeGiven = false;
    for (int i = 2; i < argc; ++i) {
        if (wcscmp(argv[i], L"--once") == 0 && !arguments->once) {
            arguments->once = true;
        } else if (wcscmp(argv[i], L"--as-source") == 0 && !arguments->asSource) {
            if (i + 1 >= argc || argv[i + 1][0] == 0) {
                return false;
            }
            arguments->asSource = true;
            arguments->sourceLabel = argv[++i];
        } else if (_wcsicmp(argv[i], L"include") == 0 && !modeGiven) {
            modeGiven = true;
        } else if (_wcsicmp(argv[i], L"exclude") == 0 && !modeGiven) {
            modeGiven = true;
            arguments->exclude = true;
        } else {
            return false;
        }
    }
    return true;
}
