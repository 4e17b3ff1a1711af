// The idle poll against the layer's model of the Windows timer. Sleep ends on the next 15.625 ms
// tick unless the process has asked winmm for 1 ms, and in real time the engine holds a bounded
// buffer, losing what comes due while it is full. The tool asks for a second of buffer, which no idle
// gap overflows; here the engine holds 15 ms whatever is asked, so that the poll's own pace shows. Packets come due by the model's clock, which moves
// as the tool sleeps, so what is lost is the model's doing alone, however loaded the machine. The tool asks for 1 ms around the pump: a real-time
// capture then loses nothing, and without winmm (or, where hidden processes are throttled, without
// the opt-out) it loses frames. Also: the request, and the pump thread's registration as an audio
// task (avrt), are given back however the capture ends, and a stop is seen within an idle poll.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <random>
#include <thread>

#include "tests/process/scripted_run.h"

namespace {

using std::chrono::milliseconds;

// 1 ms packets into a 15 ms buffer. A gap of one default tick (15.625 ms) brings 15 or 16 packets,
// and 16 do not fit; the 1 ms timer's gaps of 5 ms bring 5. (On Windows the gaps without a request
// reach two ticks with scheduling jitter, against a buffer of about 20 ms; the model's gaps are exact
// ticks, so the buffer here is shorter than one.)
constexpr unsigned kBufferMs = 15;
constexpr unsigned kPacketFrames = 48;

std::string CaptureScript(const std::string& directives, unsigned seconds)
{
    return "pace realtime\nquiet\nbuffer " + std::to_string(kBufferMs) + " fixed\n" + directives + "packet " +
           std::to_string(kPacketFrames) + " x " + std::to_string(seconds * 1000) + "\nend fail 0x88890004\n";
}

// The frames of the last "delivered" line: handed out, and lost while the buffer was full.
struct Capture {
    ScriptedRun run;
    unsigned long long frames = 0, lost = 0;
};

Capture RunCapture(const std::string& script)
{
    ProcessSpec launch;
    launch.timeout = milliseconds(120000);
    Capture capture{RunScripted(script, launch)};
    for (auto it = capture.run.record.rbegin(); it != capture.run.record.rend(); ++it) {
        unsigned long long packets = 0, bytes = 0;
        char checksum[32] = {};
        if (sscanf(it->c_str(), "delivered packets=%llu frames=%llu bytes=%llu checksum=%31s lost=%llu", &packets,
                   &capture.frames, &bytes, checksum, &capture.lost) == 5) {
            break;
        }
    }
    return capture;
}

size_t CountOf(const std::vector<std::string>& record, const std::string& line)
{
    return static_cast<size_t>(std::count(record.begin(), record.end(), line));
}

size_t IndexOf(const std::vector<std::string>& record, const std::string& line)
{
    return static_cast<size_t>(std::find(record.begin(), record.end(), line) - record.begin());
}

const char kOptOut[] = "SetProcessInformation ProcessPowerThrottling version=1 control=0x4 state=0x0 -> 1";
const char kBegin[] = "timeBeginPeriod 1 -> 0";
const char kEnd[] = "timeEndPeriod 1 -> 0";
const char kTask[] = "AvSetMmThreadCharacteristicsW Audio -> task 1";
const char kTaskBack[] = "AvRevertMmThreadCharacteristics -> 1";

// The pump's thread is an audio task from after the timer request to before its return, once.
void ExpectTaskAroundThePump(const std::vector<std::string>& record)
{
    EXPECT_EQ(CountOf(record, kTask), 1u);
    EXPECT_EQ(CountOf(record, kTaskBack), 1u);
    EXPECT_LT(IndexOf(record, kBegin), IndexOf(record, kTask));
    EXPECT_LT(IndexOf(record, kTask), IndexOf(record, kTaskBack));
    EXPECT_LT(IndexOf(record, kTaskBack), IndexOf(record, kEnd));
}

// The capture ran to its scripted end (the service failing, with its line), every byte handed out
// reached standard output, and if the resolution was asked for, it was asked once after the stream
// started and given back once before it stopped. Without avrt nothing is asked of it.
void ExpectCleanEnd(const Capture& c, bool asked, bool avrt)
{
    const ScriptedRun& run = c.run;
    EXPECT_FALSE(run.result.timedOut);
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.trail, std::string(kTrailToFormat) + "[err] GetNextPacketSize: 0x88890004\n");
    DeliveredTotals totals;
    ASSERT_TRUE(LastDelivered(run.record, &totals));
    EXPECT_EQ(run.result.out.size(), totals.bytes);
    EXPECT_EQ(ChecksumOf(run.result.out), totals.checksum);
    EXPECT_EQ(CountOf(run.record, kBegin), asked ? 1u : 0u);
    EXPECT_EQ(CountOf(run.record, kEnd), asked ? 1u : 0u);
    if (asked) {
        EXPECT_LT(IndexOf(run.record, "Start"), IndexOf(run.record, kBegin));
        EXPECT_LT(IndexOf(run.record, kBegin), IndexOf(run.record, kEnd));
        EXPECT_LT(IndexOf(run.record, kEnd), IndexOf(run.record, "Stop"));
    }
    if (avrt && asked) {
        ExpectTaskAroundThePump(run.record);
    } else if (!avrt) {
        EXPECT_EQ(CountOf(run.record, kTask) + CountOf(run.record, kTaskBack), 0u);
    }
}

struct TimerCase {
    const char* name;
    const char* directives;
    unsigned seconds;
    bool holds; // the 1 ms timer is in force while the pump runs
};

class RealtimeCapture : public testing::TestWithParam<TimerCase> {};

TEST_P(RealtimeCapture, LosesNothingOnlyWithTheOneMillisecondTimer)
{
    const TimerCase& c = GetParam();
    const bool winmm = std::string(c.directives).find("winmm absent") == std::string::npos;
    const bool avrt = std::string(c.directives).find("avrt absent") == std::string::npos;
    const Capture capture = RunCapture(CaptureScript(c.directives, c.seconds));
    ExpectCleanEnd(capture, winmm, avrt);
    printf("%s: %llu frames delivered, %llu lost\n", c.name, capture.frames, capture.lost);
    EXPECT_EQ(capture.frames + capture.lost, c.seconds * 48000ull);
    if (c.holds) {
        EXPECT_EQ(capture.lost, 0u);
    } else {
        // Every idle poll sleeps a whole tick, and 5 gaps in 8 overflow the buffer by a packet: about
        // 4 % of the frames.
        EXPECT_GT(capture.lost, capture.frames / 50);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RealtimeCapture,
                         testing::Values(TimerCase{"AskedForOneMillisecond", "", 10, true},
                                         TimerCase{"WinmmAbsent", "winmm absent\n", 10, false},
                                         TimerCase{"AvrtAbsent", "avrt absent\n", 4, true},
                                         TimerCase{"HiddenOnWindows11WithTheOptOut", "timer throttled\n", 4, true},
                                         TimerCase{"HiddenOnWindows11WithoutTheOptOut",
                                                   "timer throttled\nsetprocessinformation absent\n", 4, false}),
                         [](const testing::TestParamInfo<TimerCase>& info) { return std::string(info.param.name); });

// However the capture ends, what was asked for is given back once, before the stream stops.
struct EndCase {
    const char* name;
    const char* script;
    int signal;              // sent once 3 packets are out (or the "[act]" line, below), if not 0
    long long closeOutAfter; // the reader goes away after this many bytes, if not -1
    bool duringActivation;   // the signal comes while the tool waits for the activation
    const char* failure;     // the trail's last line when the capture service fails, else ""
};

class TimerRequestBalanced : public testing::TestWithParam<EndCase> {};

TEST_P(TimerRequestBalanced, GivenBackOnceHoweverTheCaptureEnds)
{
    const EndCase& c = GetParam();
    ProcessSpec launch;
    launch.timeout = milliseconds(20000);
    launch.closeOutAfter = c.closeOutAfter;
    if (c.signal != 0) {
        launch.whileRunning = [&c](pid_t pid, const std::function<std::string()>& err,
                                   const std::function<size_t()>& outBytes) {
            const bool ready = c.duringActivation
                                   ? WaitFor([&] { return err().find("[act] ") != std::string::npos; }, milliseconds(5000))
                                   : WaitFor([&] { return outBytes() >= 3 * 3840; }, milliseconds(5000));
            if (ready) {
                kill(pid, c.signal);
            }
        };
    }
    Capture capture{RunScripted(c.script, launch)};
    EXPECT_EQ(capture.run.result.status, *c.failure != '\0' ? 1 : 0);
    EXPECT_EQ(capture.run.trail, kTrailToFormat + std::string(c.failure));
    const std::vector<std::string>& record = capture.run.record;
    EXPECT_EQ(CountOf(record, kOptOut), 1u);
    EXPECT_EQ(CountOf(record, kBegin), 1u);
    EXPECT_EQ(CountOf(record, kEnd), 1u);
    EXPECT_LT(IndexOf(record, kOptOut), IndexOf(record, kBegin));
    EXPECT_LT(IndexOf(record, kBegin), IndexOf(record, kEnd));
    EXPECT_LT(IndexOf(record, kEnd), IndexOf(record, "Stop"));
    ExpectTaskAroundThePump(record);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimerRequestBalanced,
    testing::Values(EndCase{"StopRequest", "pace realtime\npacket 480 x 100000\n", SIGINT, -1, false, ""},
                    EndCase{"CaptureServiceFails", "packet 480 x 10\nend fail 0x88890004\n", 0, -1, false,
                            "[err] GetNextPacketSize: 0x88890004\n"},
                    EndCase{"ReleaseBufferFails", "fail ReleaseBuffer 3 0x88890004\npacket 480 x 10\n", 0, -1, false,
                            "[err] ReleaseBuffer: 0x88890004\n"},
                    EndCase{"ReaderGone", "pace realtime\npacket 480 x 100000\n", 0, 4 * 3840, false, ""},
                    EndCase{"StopDuringTheActivationWait", "complete-after 300\npacket 480 x 10\n", SIGINT, -1, true,
                            ""}),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// SIGINT at every phase of an idle poll: the tool sees it at its next check, one 5 ms poll away,
// then tears down. Judged by the median of ten rounds, so that one round a loaded machine held up
// (1.25 s once, in a full test run) is not taken for a tool that looks for the stop too seldom,
// which would be slow in most rounds. The watchdog is wide; the figure is in bench/README.md.
TEST(IdleStop, SeenWithinAPoll)
{
    std::mt19937 random(11);
    std::vector<long long> micros;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const int offsetUs = std::uniform_int_distribution<int>(0, 10000)(random);
        std::chrono::steady_clock::time_point sent{};
        ProcessSpec launch;
        launch.timeout = milliseconds(10000);
        launch.whileRunning = [&](pid_t pid, const std::function<std::string()>& err, const std::function<size_t()>&) {
            if (WaitFor([&] { return err().find("FORMAT ") != std::string::npos; }, milliseconds(5000))) {
                std::this_thread::sleep_for(std::chrono::microseconds(20000 + offsetUs));
                sent = std::chrono::steady_clock::now();
                kill(pid, SIGINT);
            }
        };
        // Nothing ever comes due: the pump does nothing but idle polls.
        const ScriptedRun run = RunScripted("pace realtime\n", launch);
        ASSERT_NE(sent, std::chrono::steady_clock::time_point{}) << run.result.err;
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.trail, kTrailToFormat);
        EXPECT_EQ(CountOf(run.record, kEnd), 1u);
        const long long after = std::chrono::duration_cast<std::chrono::microseconds>(run.result.endedAt - sent).count();
        micros.push_back(after);
    }
    std::sort(micros.begin(), micros.end());
    const long long median = micros[micros.size() / 2];
    printf("SIGINT to exit while idle, 10 runs: median %.2f ms, max %.2f ms\n", median / 1000.0, micros.back() / 1000.0);
    EXPECT_LT(median, 250000) << "the tool went on a median " << median << " us after SIGINT";
}

} // namespace
