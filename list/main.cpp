// harkwire-list: the processes that have an audio stream open now, one row per process to give
// harkwire. In order: command line, COM, the rows (from the audio sessions and the process
// snapshot), the table or the JSON.
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "console/diagnostics.h"
#include "list/lookup.h"
#include "list/messages.h"
#include "list/output.h"

extern "C" int wmain(int argc, wchar_t* argv[])
{
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        if (wcscmp(argv[i], L"--json") == 0) {
            json = true;
        } else if (wcscmp(argv[i], L"--help") == 0) {
            fputs(kListUsage, stdout);
            return 0;
        } else {
            fputs(kListUsage, stderr);
            return 1;
        }
    }

    const HRESULT comResult = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (comResult < 0) {
        LogLine(kListCallFailed, L"CoInitializeEx", comResult);
        return 1;
    }
    std::vector<ListRow> rows;
    const wchar_t* failedCall = L"";
    const HRESULT result = ReadListRows(&rows, &failedCall);
    CoUninitialize();
    if (result < 0) {
        LogLine(kListCallFailed, failedCall, result);
        return 1;
    }

    const std::string text = json ? FormatJson(rows) : FormatTable(rows);
    fwrite(text.data(), 1, text.size(), stdout);
    return fflush(stdout) == 0 ? 0 : 1;
}
