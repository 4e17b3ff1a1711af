#include "follow/follow_run.h"

#include <chrono>
#include <string>
#include <vector>

#include "app/stop_request.h"
#include "capture/capture_pump.h"
#include "follow/choice.h"
#include "follow/messages.h"
#include "follow/target_capture.h"
#include "console/diagnostics.h"
#include "console/sample_stream.h"
#include "list/lookup.h"
#include "list/process_snapshot.h"

namespace {

struct Followed {
    DWORD pid = 0; // 0: none
    std::wstring program;
    HANDLE process = nullptr;
    uint64_t endedAt = 0;      // microseconds, once its process has ended
    uint64_t endedFrames = 0;  // the stream position then
};

uint64_t Micros(std::chrono::steady_clock::time_point start)
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

unsigned long long At(const StreamClock& clock)
{
    return static_cast<unsigned long long>(clock.written);
}

const wchar_t* Named(const std::wstring& program)
{
    return program.empty() ? kAppUnknownProgram : program.c_str();
}

// A handle that is signalled when the process ends; null when it has ended already.
HANDLE OpenToWatch(DWORD pid)
{
    return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
}

bool Ended(HANDLE process)
{
    return WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

// The silence the clock is owed now; false once the reader has gone.
bool CatchUp(StreamClock* clock, uint64_t now, bool following)
{
    uint64_t owed = SilenceOwed(*clock, now, following, kEngineKeepsTime);
    while (owed > 0) {
        const uint64_t piece = owed < kFramesPerSecond ? owed : kFramesPerSecond;
        if (!WriteSilence(static_cast<UINT32>(piece * kFrameBytes))) {
            return false;
        }
        clock->written += piece;
        owed -= piece;
    }
    return true;
}

} // namespace

// The event lines are flushed as they are written: a reader cuts the stream by them while the run
// goes on, and the Windows C run time holds standard error back on a pipe.
int RunFollow(const AppArguments& arguments, SessionWatch* watch)
{
    const auto start = std::chrono::steady_clock::now();
    StreamClock clock;
    TargetCapture capture;
    Followed target;
    FirstSeen firstSeen;
    uint64_t lookups = 0;
    bool lookupDue = watch != nullptr;
    uint64_t failingSince = 0;
    bool failing = false;
    bool waitingSaid = false;
    unsigned ticks = 0;
    // With no target, exclude leaves out nothing but this program, which plays nothing.
    const DWORD nobody = GetCurrentProcessId();

    if (watch == nullptr) {
        target.pid = arguments.pid;
        target.program = ReadProgramName(arguments.pid);
        target.process = OpenToWatch(arguments.pid);
        if (target.process == nullptr) {
            LogLineFlushed(kAppGone, target.pid, Named(target.program), At(clock));
            if (arguments.once) {
                return 0;
            }
            target.pid = 0;
        }
    }
    if (target.pid != 0 || arguments.exclude) {
        if (StartTargetCapture(&capture, target.pid != 0 ? target.pid : nobody, arguments.exclude) < 0) {
            return 1;
        }
        if (target.pid != 0) {
            LogLineFlushed(kAppTarget, target.pid, Named(target.program), At(clock));
        }
        clock.lastSampleAt = Micros(start);
    }

    while (!g_stop.load()) {
        uint64_t now = Micros(start);
        if (CaptureRuns(capture)) {
            // Quiet counts from the end of the drain: a drain held up (the reader slow to take
            // it) must not look like a pause.
            const HRESULT drained = DrainTargetCapture(&capture, &clock, now);
            if (clock.lastSampleAt == now) {
                now = Micros(start);
                clock.lastSampleAt = now;
            }
            if (drained < 0) {
                StopTargetCapture(&capture);
                return 1;
            }
            if (drained == kReaderGone) {
                break;
            }
        }

        // The followed process has ended: its capture is drained a little longer, then let go.
        if (target.pid != 0 && target.endedAt == 0 && Ended(target.process)) {
            target.endedAt = now == 0 ? 1 : now;
            target.endedFrames = clock.written;
        }
        if (target.pid != 0 && target.endedAt != 0 && now - target.endedAt >= kGoneGraceMicroseconds) {
            // Exclude goes on capturing everything but the tree that has gone, which is everything.
            const bool keep = arguments.exclude && watch == nullptr;
            if (!keep) {
                StopTargetCapture(&capture);
            }
            CloseHandle(target.process);
            LogLineFlushed(kAppGone, target.pid, Named(target.program), static_cast<unsigned long long>(target.endedFrames));
            target = Followed();
            if (arguments.once) {
                break;
            }
            lookupDue = watch != nullptr;
            waitingSaid = false;
            if (arguments.exclude && !keep) {
                if (!CatchUp(&clock, now, false)) {
                    break;
                }
                if (StartTargetCapture(&capture, nobody, true) < 0) {
                    return 1;
                }
                clock.lastSampleAt = now;
            }
        }

        // A new target is looked for only when the sessions have changed since the last look.
        if (lookupDue && target.pid == 0) {
            std::vector<ListRow> rows;
            const wchar_t* failedCall = L"";
            const HRESULT looked = ReadListRows(&rows, &failedCall);
            if (looked < 0) {
                if (!failing) {
                    failing = true;
                    failingSince = now;
                }
                if (lookups == 0 || now - failingSince >= kLookupFailingSeconds * 1000000) {
                    StopTargetCapture(&capture);
                    FlushSamples();
                    LogLine(kAppCallFailed, failedCall, looked);
                    return 1;
                }
            } else {
                failing = false;
                lookupDue = false;
                ++lookups;
                const DWORD pid = ChooseTarget(rows, arguments.program, kSystemPathStyle, lookups, &firstSeen);
                HANDLE process = pid != 0 ? OpenToWatch(pid) : nullptr;
                if (process != nullptr) {
                    // The target's sound starts where the stream stands when its capture starts:
                    // what came before is written, and the stream brought up to the moment.
                    const HRESULT drained = CaptureRuns(capture) ? DrainTargetCapture(&capture, &clock, now) : S_OK;
                    StopTargetCapture(&capture);
                    if (drained < 0) {
                        return 1;
                    }
                    if (drained == kReaderGone) {
                        break;
                    }
                    // The row names the program already: no second look at the processes before
                    // the capture starts, whose first sound is on its way.
                    for (const ListRow& row : rows) {
                        if (row.pid == pid) {
                            target.program = row.program;
                        }
                    }
                    now = Micros(start);
                    if (!CatchUp(&clock, now, false)) {
                        break;
                    }
                    if (StartTargetCapture(&capture, pid, arguments.exclude) < 0) {
                        return 1;
                    }
                    target.pid = pid;
                    target.process = process;
                    now = Micros(start);
                    clock.lastSampleAt = now;
                    LogLineFlushed(kAppTarget, target.pid, Named(target.program), At(clock));
                    if (arguments.exclude && ProgramRows(rows, arguments.program, kSystemPathStyle) > 1) {
                        LogLineFlushed(kAppOneTree, target.pid);
                    }
                } else if (!waitingSaid) {
                    waitingSaid = true;
                    LogLineFlushed(kAppWaiting, arguments.program.c_str(), At(clock));
                }
            }
        }

        if (!CatchUp(&clock, now, CaptureRuns(capture)) || !FlushSamples()) {
            break;
        }
        // With the samples on a device nothing goes to standard output, whose reader is looked for.
        if (arguments.asSource && ++ticks % kReaderCheckIdlePolls == 0 && !SampleReaderPresent()) {
            break;
        }

        // A device's readers take the stream at the graph's pace: it is fed in small steps always.
        const DWORD tick = CaptureRuns(capture) || arguments.asSource ? kCaptureTickMilliseconds
                           : failing            ? kLookupRetryMilliseconds
                                                : kIdleTickMilliseconds;
        if (watch != nullptr) {
            if (WaitForSingleObject(watch->changed, tick) == WAIT_OBJECT_0) {
                lookupDue = true;
            }
        } else {
            Sleep(tick);
        }
    }
    StopTargetCapture(&capture);
    FlushSamples();
    return 0;
}
