// harkwire-app: one app's sound (or everything but it) as one stream on the clock, the app given by
// program name and followed across its restarts, or by pid. In order: command line, console, COM,
// the session watch (a name only), the format line, the follow loop, teardown.
#include "app/stop_request.h"
#include "capture/stream_setup.h"
#include "console/diagnostics.h"
#include "console/messages.h"
#include "console/sample_stream.h"
#include "follow/arguments.h"
#include "follow/follow_run.h"
#include "follow/messages.h"
#include "follow/sample_output.h"
#include "follow/session_watch.h"

extern "C" int wmain(int argc, wchar_t* argv[])
{
    AppArguments arguments;
    if (!ParseAppArguments(argc, argv, &arguments)) {
        LogLine(kAppUsage);
        return 1;
    }

    SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE);
    SetSampleStreamBinary();

    const HRESULT comResult = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    LogLine(kMsgCom, comResult);
    if (comResult < 0) {
        return 1;
    }

    // A name is followed through the sessions' notifications; a pid needs none.
    SessionWatch watch;
    const bool byName = !arguments.program.empty();
    if (byName) {
        const wchar_t* failedCall = L"";
        const HRESULT watched = StartSessionWatch(&watch, &failedCall);
        if (watched < 0) {
            LogLine(kAppCallFailed, failedCall, watched);
            return 1;
        }
    }

    // The device is on the server before the stream starts, so its readers have it from the first frame.
    SampleOutput output;
    if (OpenSampleOutput(arguments, &output) < 0) {
        StopSessionWatch(&watch);
        return 1;
    }

    // The stream starts here, with silence until there is sound; the reader knows its format first.
    WAVEFORMATEX format;
    FillCaptureFormat(&format);
    LogFormat(format);

    int status = RunFollow(arguments, byName ? &watch : nullptr);
    StopSessionWatch(&watch);
    if (!CloseSampleOutput(&output)) {
        status = 1;
    }
    CoUninitialize();
    return status;
}
