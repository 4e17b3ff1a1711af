// harkwire against a real audio server: which streams a capture carries, how it runs on as a
// clock, and how it ends. The server is private to the run (PulseAudio, or PipeWire's PulseAudio
// server when HARKWIRE_TEST_SERVER=pipewire); tones come from tone_player processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <thread>
#include <unistd.h>

#include "tests/pulse/capture_fixture.h"
#include "tests/support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The byte count follows the server's deliveries, so it trails the clock by as much as the server
// holds before it delivers: PulseAudio's 10 ms fragments, PipeWire's graph cycles of up to 100 ms,
// and a loaded machine's scheduling on top; 250 ms is the watchdog (a capture whose time stopped
// running falls seconds behind). The measurement samples (elapsed since the FORMAT line was seen,
// bytes read) every 20 ms over the last 0.5 s of the run and keeps the sample nearest the clock: a
// reader that is late only ever lowers the count, so the best sample is the honest one. Slack for
// the pump's 5 ms idle poll and the ~2 ms polls that see the FORMAT line and read the pipe: 10 ms;
// under ThreadSanitizer everything runs many times slower: 100 ms.
constexpr double kServerLatencyFrames = 12000;
#if defined(__SANITIZE_THREAD__)
constexpr double kClockSlackFrames = 4800;
#else
constexpr double kClockSlackFrames = 480;
#endif
constexpr double kAheadWatchdogFrames = 14400; // 300 ms, see ExpectOnClock
const char kNoServerLine[] = "[err] GetActivateResult: hr=0x00000000 result=0x88890010\n";

// Levels are judged where they do not depend on when a player got going on a busy machine: one
// tone against another (separation, over windows that hold the wanted tone for some of their
// length at least), and the peak sample, which is the players' 0.3 wherever one tone plays alone.
// A frequency no player uses stands for "nothing" where there is no unwanted tone.
constexpr double kUnplayed = 1500;
constexpr double kToneLevel = 0.3;
constexpr double kPeakTolerance = 0.03; // an attenuated, averaged or doubled tone is off by 0.15 or more

// The index of the playback stream the process `pid` opened, once the server lists it; empty if it
// never shows within 5 s.
std::string SinkInputOf(const AudioServer& server, pid_t pid)
{
    const std::string owner = "application.process.id = \"" + std::to_string(pid) + "\"";
    std::string index;
    WaitFor([&] {
        const std::string listed = server.Pactl({"list", "sink-inputs"}).out;
        const size_t at = listed.find(owner);
        const size_t header = at == std::string::npos ? at : listed.rfind("Sink Input #", at);
        if (header != std::string::npos) {
            index = listed.substr(header + 12, listed.find('\n', header) - header - 12);
        }
        return !index.empty();
    }, milliseconds(5000));
    return index;
}

// Frames written = 48,000 x seconds captured, less what the server still holds (see
// kServerLatencyFrames).
void ExpectOnClock(const Capture& capture)
{
    std::printf("clock offset: %+.0f frames\n", capture.clockOffsetFrames);
    EXPECT_GE(capture.clockOffsetFrames, -(kServerLatencyFrames + kClockSlackFrames));
    // Ahead of the clock by how late the FORMAT line was seen, and by the silence written on the
    // clock before a stream's first delivery (at the start, and after a move to another sink),
    // since that delivery still brings what the server held meanwhile: nothing is dropped for it.
    // Up to 30 ms is normally seen on this two-core machine, 157 ms once when it was loaded by
    // far more than one busy core; the watchdog is ten times the normal: a clock that runs fast
    // or silence piled onto the streams adds up past it within the run.
    EXPECT_LE(capture.clockOffsetFrames, kClockSlackFrames + kAheadWatchdogFrames);
}

class PulseCapture : public ServerTest {
protected:
    pid_t Tone(double hz, double seconds) { return Play({Player(), std::to_string(hz), std::to_string(seconds)}); }
    // A shell that starts players as its children (not exec'd in its place: the `wait`).
    pid_t Shell(const std::string& script) { return Play({"/bin/sh", "-c", script + "; wait"}); }
    // A shell that runs `script` only once Go() is called: once the capture runs, however slow
    // harkwire is to start (as under a sanitizer).
    pid_t ShellOnGo(const std::string& script)
    {
        static int count = 0; // the directory outlives each test: every shell gets a fresh name
        go_ = server_->Dir() + "/go-" + std::to_string(++count);
        return Shell("while [ ! -e " + go_ + " ]; do sleep 0.01; done; " + script);
    }
    std::function<void()> Go()
    {
        return [this] { WriteFile(go_, ""); };
    }
    std::string Tp() const { return Player(); }
    std::string go_;
};

// Include on A carries A's tone and not B's; exclude on A the reverse.
TEST_F(PulseCapture, ModeSelectsTheTargetTreeOrEverythingElse)
{
    struct Case {
        const char* mode;
        double wanted, unwanted;
    };
    for (const Case& c : {Case{"include", 440, 1000}, Case{"exclude", 1000, 440}}) {
        SCOPED_TRACE(c.mode);
        // Both play before harkwire starts and until they are stopped. It runs until the wanted
        // tone has come, however long a busy machine takes, and 2 s more; the window starts at the
        // tone's first sound.
        const pid_t a = Tone(440, 60.0);
        Tone(1000, 60.0);
        std::this_thread::sleep_for(milliseconds(150));
        CaptureRun run;
        run.argv = {HARKWIRE_BINARY, std::to_string(a), c.mode};
        run.untilTone = c.wanted;
        run.seconds = 2.0;
        Capture capture = RunCapture(run);
        ASSERT_TRUE(capture.sawFormat) << capture.result.err;
        EXPECT_EQ(capture.result.status, 0) << capture.result.err;
        const double onset = OnsetSeconds(Left(capture.result.out, 0.0, 1e9), c.wanted);
        ASSERT_GE(onset, 0.0) << "the wanted tone is not in the capture";
        const std::vector<float> window = Left(capture.result.out, onset, onset + 10.0);
        ASSERT_GT(window.size(), 30000u);
        const double wanted = PowerDb(window, c.wanted), unwanted = PowerDb(window, c.unwanted);
        EXPECT_GE(wanted - unwanted, 30.0) << "wanted " << wanted << " dB, unwanted " << unwanted << " dB";
        EXPECT_NEAR(Peak(window), kToneLevel, kPeakTolerance) << "the selected tone alone, at full level";
        StopPlayers();
    }
}

// HARKWIRE_START_TRACE records the capture's start, step by step, in the order the steps happened:
// the connection, the stream chosen, the tap's first non-zero samples, the first sound handed out.
TEST_F(PulseCapture, StartTraceRecordsEachStepInOrder)
{
    const pid_t target = Tone(440, 60.0);
    std::this_thread::sleep_for(milliseconds(150));
    const std::string dir = MakeTempDir("start-trace");
    CaptureRun run;
    run.argv = {HARKWIRE_BINARY, std::to_string(target), "include"};
    run.env = {{"HARKWIRE_START_TRACE", dir + "/trace"}};
    run.untilTone = 440;
    run.seconds = 0.5;
    // Natively on PipeWire a data thread held up past the graph's next cycle is recorded too.
    const bool native = ToolCapturesNatively(Kind());
    pid_t tool = -1;
    if (native) {
        run.seconds = 1.5;
        run.toStop = [&](pid_t started) { return tool = started; };
        run.afterTone = [&] {
            kill(tool, SIGSTOP);
            std::this_thread::sleep_for(milliseconds(300));
            kill(tool, SIGCONT);
        };
    }
    const Capture capture = RunCapture(run);
    ASSERT_TRUE(capture.sawFormat) << capture.result.err;
    EXPECT_EQ(capture.result.status, 0) << capture.result.err;
    EXPECT_EQ(capture.result.err.find("non-zero"), std::string::npos) << "a trace line on standard error";
    const std::string trace = ReadFile(dir + "/trace");
    std::filesystem::remove_all(dir);

    const std::string engine = ToolCapturesNatively(Kind()) ? "pipewire: " : "pulse: ";
    const std::vector<std::string> steps = {engine + "connecting", engine + "connected", "capture: started",
                                            " chosen, opening its tap", " first non-zero sample delivered",
                                            "capture: first non-zero sample handed out"};
    // The line of each step's first record.
    std::vector<int> at(steps.size(), -1);
    std::istringstream lines(trace);
    double previous = 0;
    int number = 0;
    for (std::string line; std::getline(lines, line); ++number) {
        double sinceStart = -1, monotonic = -1;
        int pid = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf %lf [%d]", &sinceStart, &monotonic, &pid), 3) << line;
        EXPECT_GE(sinceStart, previous) << line;
        EXPECT_LT(sinceStart, 60000.0) << line; // from the process's start, not the machine's
        previous = sinceStart;
        for (size_t i = 0; i < steps.size(); ++i) {
            if (at[i] < 0 && line.find(steps[i]) != std::string::npos) {
                at[i] = number;
            }
        }
    }
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_GE(at[i], 0) << "no \"" << steps[i] << "\" in:\n" << trace;
    }
    if (native) {
        EXPECT_NE(trace.find(" late: its data thread ran "), std::string::npos) << "no late cycle after a 300 ms stop in:\n"
                                                                               << trace;
    }
    // The stream may be tapped while the connection is still being made (the PulseAudio client's
    // pacing wait), so the two orders are checked apart.
    const std::vector<std::pair<size_t, size_t>> before = {{0, 1}, {1, 2}, {2, 5}, {0, 3}, {3, 4}, {4, 5}};
    for (const auto& [first, then] : before) {
        EXPECT_LT(at[first], at[then]) << "\"" << steps[first] << "\" not before \"" << steps[then] << "\":\n" << trace;
    }
}

// The target is a shell; its child starts playing after the capture has begun and is caught.
TEST_F(PulseCapture, ChildStartedLaterIsCaptured)
{
    Tone(3000, 60); // not of the tree; far from 700 Hz, so a gap's splatter is not taken for it
    const pid_t shell = ShellOnGo("sleep 0.4; " + Tp() + " 700 1.5");
    // It runs until the child's tone has come, however late a busy machine starts it, and 1 s more.
    CaptureRun run;
    run.argv = {HARKWIRE_BINARY, std::to_string(shell), "include"};
    run.afterFormat = Go();
    run.untilTone = 700;
    run.seconds = 1.0;
    Capture capture = RunCapture(run);
    ASSERT_TRUE(capture.sawFormat) << capture.result.err;
    ASSERT_GE(capture.toneSeenAfter, 0.0) << "the child's tone never came";
    // The child plays from 0.4 s into the capture at the earliest, however late it gets going.
    const std::vector<float> late = Left(capture.result.out, 0.4, 10.0);
    EXPECT_GE(PowerDb(late, 700) - PowerDb(late, 3000), 30.0);
    EXPECT_NEAR(Peak(late), kToneLevel, kPeakTolerance);
}

// Two streams of the tree are summed sample by sample; the second joins while the capture runs.
TEST_F(PulseCapture, StreamsOfTheTreeAreSummedAndJoinLater)
{
    // The second player starts 0.8 s after the first has its stream and writes its tone. Counted
    // from the first's start, a loaded machine's slow start of the first player could leave none
    // of the 0.8 s (a busy run of the sanitizer build captured the two onsets within 50 ms); the
    // start trace says when harkwire took each stream if it happens again. The first plays until
    // the second has ended (or the shell is stopped): with a fixed length, a busy run of the
    // sanitizer build started the second after the first had played out, and nothing was summed.
    const std::string dir = MakeTempDir("summed");
    const std::string firstOut = dir + "/first";
    const pid_t shell = ShellOnGo(Tp() + " 500 10 >" + firstOut + " & first=$!; trap 'kill $first; exit' TERM; " +
                                  "until grep -q ONSET " + firstOut + " 2>/dev/null; do sleep 0.01; done; sleep 0.8; " +
                                  Tp() + " 2500 1.5; kill $first");
    // Until the second stream has come, however late a busy machine starts it, and 1.2 s more.
    CaptureRun run;
    run.argv = {HARKWIRE_BINARY, std::to_string(shell), "include"};
    run.afterFormat = Go();
    run.untilTone = 2500;
    run.seconds = 1.2;
    run.env = {{"HARKWIRE_START_TRACE", dir + "/trace"}};
    Capture capture = RunCapture(run);
    const std::string trace = ReadFile(dir + "/trace");
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(capture.sawFormat) << capture.result.err;
    // The windows follow the tones as captured, wherever a busy machine put their starts.
    const std::vector<float> all = Left(capture.result.out, 0.0, 10.0);
    const double first = OnsetSeconds(all, 500), second = OnsetSeconds(all, 2500);
    ASSERT_GE(first, 0.0) << "the first stream was not captured";
    ASSERT_GT(second, first) << "the second stream was not captured after the first";
    const std::vector<float> early = Left(capture.result.out, first, second - 0.05);
    const std::vector<float> both = Left(capture.result.out, second + 0.05, 10.0);
    ASSERT_GT(both.size(), 9600u) << "the streams played together for under 0.2 s of the capture: onsets " << first
                                  << " s and " << second << " s of " << static_cast<double>(all.size()) / kRate
                                  << " s, longest digital silence " << LongestSilenceSeconds(all) << " s";
    EXPECT_GE(PowerDb(early, 500) - PowerDb(early, 2500), 30.0) << "the second stream has not started yet: onsets " << first
                                                                << " s and " << second << " s; start trace:\n" << trace;
    EXPECT_GE(PowerDb(both, 500) - PowerDb(both, kUnplayed), 30.0);
    EXPECT_GE(PowerDb(both, 2500) - PowerDb(both, kUnplayed), 30.0);
    // Both at full level at once: summed, the peaks of the two 0.3 tones add to 0.54 or more
    // whatever their phases; averaged, or one stream written over the other, nothing passes 0.3,
    // and a stream counted twice passes 0.65.
    EXPECT_GT(Peak(both), 0.45f);
    EXPECT_LT(Peak(both), 0.65f);
}

// When the target ends, the capture goes on as silence at the real-time rate. The target (a
// shell) plays only once the capture runs, so a slow start of harkwire cannot miss the tone.
TEST_F(PulseCapture, TargetExitingLeavesSilenceThatRuns)
{
    // 1.8 s after the tone came: after its 0.6 s and the server's latency (up to a third of a
    // second), well over the 30,000 frames of silence asked for below are left. Another program
    // plays all along: the target's end must not bring it in (PipeWire's PulseAudio server moves a
    // tap whose stream has ended to the whole sink's monitor).
    Tone(1000, 60.0);
    const pid_t target = ShellOnGo(Tp() + " 600 0.6");
    CaptureRun run;
    run.argv = {HARKWIRE_BINARY, std::to_string(target), "include"};
    run.afterFormat = Go();
    run.untilTone = 600; // however late a busy machine starts it
    run.seconds = 1.8;
    Capture capture = RunCapture(run);
    ASSERT_TRUE(capture.sawFormat) << capture.result.err;
    EXPECT_EQ(capture.result.status, 0);
    const std::vector<float> all = Left(capture.result.out, 0.0, 10.0);
    EXPECT_GE(PowerDb(all, 600) - PowerDb(all, kUnplayed), 30.0) << "the target's tone is there";
    EXPECT_GE(PowerDb(all, 600) - PowerDb(all, 1000), 30.0) << "the other program's tone is not";
    EXPECT_NEAR(Peak(all), kToneLevel, kPeakTolerance);
    // After its last sound, wherever that fell, the capture runs on in exact zeros (nothing else)
    // for as long as the rest of the run; on the clock, as ExpectOnClock checks.
    size_t lastSound = all.size();
    while (lastSound > 0 && all[lastSound - 1] == 0.0f) {
        --lastSound;
    }
    EXPECT_GT(all.size() - lastSound, 30000u) << "silence after the target: " << (all.size() - lastSound) << " frames";
    ExpectOnClock(capture);
}

// The included player has played and exited, and the capture runs on in silence; then its reader
// goes (the program that started harkwire ended). harkwire ends by itself with status 0 and no line.
// It writes silence on the clock here, so the next write already shows the reader gone; the look it
// takes between writes (every 100 ms) bounds the end all the same.
TEST_F(PulseCapture, ReaderGoneAfterTheTargetExitedEndsTheRun)
{
    // A tone of a second: a sanitizer build on a loaded machine took some 0.2 s to take its end
    // here (15 times the usual), and a tone shorter than harkwire's start on such a machine would
    // be gone before it could be captured. The start trace says where the time went if it is.
    const pid_t target = ShellOnGo(Tp() + " 600 1.0");
    const std::function<void()> go = Go();
    const std::string dir = MakeTempDir("reader-gone");
    ProcessSpec launch;
    launch.env = ToolEnvironment(Kind());
    launch.env["HARKWIRE_START_TRACE"] = dir + "/trace";
    launch.argv = {HARKWIRE_BINARY, std::to_string(target), "include"};
    launch.timeout = milliseconds(20000);
    // 4 s of capture: the tone, however late the player got going, then the silence after it.
    launch.closeOutAfter = 4 * 48000 * 8;
    launch.whileRunning = [&](pid_t, const std::function<std::string()>& err, const std::function<size_t()>&) {
        if (WaitFor([&] { return err().find("FORMAT ") != std::string::npos; }, milliseconds(10000))) {
            go();
        }
    };
    const ProcessResult r = RunProcess(launch);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string format = "FORMAT 48000 2 32\n";
    ASSERT_GE(r.err.size(), format.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - format.size()), format) << "a line after the format line: " << r.err;
    EXPECT_EQ(r.err.find("[err]"), std::string::npos) << r.err;
    ASSERT_NE(r.outClosedAt, Clock::time_point{});
    // The end normally follows the close within some 10 ms; 5 s is the watchdog.
    const double after = std::chrono::duration<double>(r.endedAt - r.outClosedAt).count();
    std::printf("reader gone to the end: %.1f ms\n", after * 1000);
    EXPECT_LT(after, 5.0);
    const std::vector<float> all = Left(r.out, 0.0, 10.0);
    const std::string trace = ReadFile(dir + "/trace");
    std::filesystem::remove_all(dir);
    EXPECT_GE(PowerDb(all, 600) - PowerDb(all, kUnplayed), 30.0) << "the target's tone is there; start trace:\n" << trace;
    size_t lastSound = all.size();
    while (lastSound > 0 && all[lastSound - 1] == 0.0f) {
        --lastSound;
    }
    EXPECT_GT(all.size() - lastSound, 24000u) << "the reader went while the exited target left silence";
}

// SIGINT and SIGTERM end the run with status 0 and every byte written; the byte count follows the
// clock (see kClockSlackFrames).
TEST_F(PulseCapture, StopBySignalFlushesAndKeepsTime)
{
    for (int stopSignal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(stopSignal));
        const pid_t target = Tone(800, 6.0);
        CaptureRun run;
        run.argv = {HARKWIRE_BINARY, std::to_string(target), "include"};
        run.stopSignal = stopSignal;
        // The sizes are compared from when the tone is in the capture: on a loaded machine harkwire
        // was still linking 300 ms after its FORMAT line (natively on PipeWire its buffers then came
        // in: 21896 -> 30296 KB, where a run set up in time holds ~29500 throughout).
        run.untilTone = 800;
        Capture capture = RunCapture(run);
        ASSERT_TRUE(capture.sawFormat) << capture.result.err;
        EXPECT_EQ(capture.result.status, 0) << capture.result.err;
        EXPECT_EQ(capture.result.out.size() % 8, 0u);
        EXPECT_EQ(capture.result.err.find("[err]"), std::string::npos) << capture.result.err;
        ExpectOnClock(capture);
        // Nothing is kept per packet: the resident size stays flat over 2 s of packets. A harkwire
        // that a busy machine held up takes what waited for it in one go, and its buffers grow once to
        // hold that (about twice its size in the sanitizer build: a 1.5 s stop grew it by 1 MB); that
        // much is allowed on top.
#if !defined(__SANITIZE_THREAD__) // its shadow memory grows with every access, not with ours
        const long heldKb = static_cast<long>(2 * capture.heldFrames * 8 / 1024);
        EXPECT_LT(capture.rssEndKb - capture.rssStartKb, 512 + heldKb)
            << capture.rssStartKb << " -> " << capture.rssEndKb << ", output held up by up to "
            << capture.heldFrames << " frames";
#endif
        StopPlayers();
    }
}

// harkwire held up for 1.5 s (stopped, as a starved machine holds a process) while its target plays
// on: the server keeps what it owes the capture, and the capture goes on where it left off, with no
// silence in it that nobody played, back on the clock. (A capture that took the wait for a pause
// wrote 1.5 s of silence, then the late tone after it.) PipeWire's own protocol drops the graph
// cycles a stopped reader misses, so there the tone is not whole: not asked of that kind.
TEST_F(PulseCapture, CaptureHeldUpMakesUpNoSilence)
{
    if (Kind() == ServerKind::PipeWireNative) {
        GTEST_SKIP() << "PipeWire drops the cycles a stopped reader misses";
    }
    // 200 ms in hand, as players keep: on a loaded machine a player with less runs dry, and the
    // server then plays silence of its own.
    const pid_t target = Play({Player(), "800", "60", "0", "200"});
    // The server's own client records the same stream beside harkwire and is never held up: a gap
    // the server itself put into the stream (a player starved on a busy machine) is in both.
    const std::string input = SinkInputOf(*server_, target);
    ASSERT_FALSE(input.empty()) << "the player's stream never showed";
    int referenceOut = -1;
    const pid_t reference = Spawn({"parec", "--latency-msec=10", "--format=float32le", "--rate=48000",
                                   "--channels=2", "--raw", "--monitor-stream=" + input}, &referenceOut);
    ASSERT_GT(reference, 0);
    std::string referenceBytes;
    std::thread referenceReader([&] {
        char buffer[65536];
        for (ssize_t got; (got = read(referenceOut, buffer, sizeof buffer)) > 0;) {
            referenceBytes.append(buffer, static_cast<size_t>(got));
        }
    });
    pid_t tool = -1;
    CaptureRun run;
    run.argv = {HARKWIRE_BINARY, std::to_string(target), "include"};
    // Held up once the tone is in the capture, however long a busy machine took to get there.
    run.untilTone = 800;
    run.seconds = 5.0;
    run.toStop = [&](pid_t started) { return tool = started; };
    run.afterTone = [&] {
        std::this_thread::sleep_for(milliseconds(1000));
        kill(tool, SIGSTOP);
        std::this_thread::sleep_for(milliseconds(1500));
        kill(tool, SIGCONT);
    };
    Capture capture = RunCapture(run);
    kill(reference, SIGINT);
    Reap(reference);
    referenceReader.join();
    close(referenceOut);
    ASSERT_TRUE(capture.sawFormat) << capture.result.err;
    EXPECT_EQ(capture.result.status, 0) << capture.result.err;
    // Each from its first sound (the clock's silence before the first delivery is no gap) to its end.
    const auto fromFirstSound = [](const std::vector<float>& all) {
        return std::vector<float>(std::find_if(all.begin(), all.end(), [](float x) { return x != 0.0f; }), all.end());
    };
    const std::vector<float> all = Left(capture.result.out, 0.0, 10.0);
    ASSERT_GE(OnsetSeconds(all, 800), 0.0) << "the tone is there";
    const std::vector<float> played = fromFirstSound(all);
    const std::vector<float> served = fromFirstSound(Left(referenceBytes, 0.0, 10.0));
    EXPECT_GE(played.size(), 4u * 48000) << "the tone from its first sound to the stop";
    ASSERT_GE(served.size(), 4u * 48000) << "the server's own recording of the tone";
    const double serverGap = LongestSilenceSeconds(served);
    std::printf("longest silence inside the tone: harkwire %.1f ms, the server's own recording %.1f ms\n",
                LongestSilenceSeconds(played) * 1000, serverGap * 1000);
    EXPECT_LT(LongestSilenceSeconds(played), std::max(0.01, serverGap + 0.01))
        << "silence inside the tone that the server did not put there";
    EXPECT_NEAR(Peak(played), kToneLevel, kPeakTolerance);
    ExpectOnClock(capture);
}

// The user sends the target's stream to another output while it is captured: it stays in the
// capture, at full level, after a gap of no more than a moment.
TEST_F(PulseCapture, StreamMovedToAnotherSinkStaysCaptured)
{
    const ProcessResult loaded = server_->Pactl({"load-module", "module-null-sink", "sink_name=second"});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    const std::string module = loaded.out.substr(0, loaded.out.find('\n'));
    // The tone starts once the capture runs (the new sink can make the activation slow to finish).
    const pid_t target = ShellOnGo("exec " + Tp() + " 900 4");
    const std::function<void()> go = Go();
    std::string input;
    ProcessResult moved;
    Clock::time_point formatSeen, moveAsked, moveDone;
    // Long enough that, after the move and the server's latency, 0.4 s are left to judge by far.
    Capture capture = RunCapture(target, "include", 2.6, SIGINT, [&] {
        formatSeen = Clock::now();
        go();
        std::this_thread::sleep_for(milliseconds(700));
        // The tone's own stream (on a busy machine the player may not have opened it yet).
        input = SinkInputOf(*server_, target);
        moveAsked = Clock::now();
        moved = server_->Pactl({"move-sink-input", input, "second"});
        moveDone = Clock::now();
    });
    server_->Pactl({"unload-module", module});
    ASSERT_TRUE(capture.sawFormat) << capture.result.err;
    ASSERT_FALSE(input.empty()) << "the player's stream never showed";
    ASSERT_EQ(moved.status, 0) << moved.err;
    EXPECT_EQ(capture.result.status, 0) << capture.result.err;
    // Capture time follows the clock from the FORMAT line (ExpectOnClock), so the move falls
    // between these two points of the capture.
    const double askedAt = std::chrono::duration<double>(moveAsked - formatSeen).count();
    const double doneAt = std::chrono::duration<double>(moveDone - formatSeen).count();
    const std::vector<float> before = Left(capture.result.out, 0.0, askedAt);
    const std::vector<float> after = Left(capture.result.out, doneAt, 10.0);
    ASSERT_GT(after.size(), 19200u) << "the capture ran under 0.4 s after the move";
    EXPECT_GE(PowerDb(before, 900) - PowerDb(before, kUnplayed), 30.0) << "the stream was not captured before the move";
    EXPECT_GE(PowerDb(after, 900) - PowerDb(after, kUnplayed), 30.0) << "the moved stream left the capture";
    EXPECT_NEAR(Peak(after), kToneLevel, kPeakTolerance);
    // The gap the move leaves, in digital silence: a moment (5-70 ms is seen, up to 140 ms with
    // one core kept busy), not the second or more a stream left behind in a long block of the new
    // sink would miss.
    const double gap = LongestSilenceSeconds(after);
    std::printf("gap after the move: %.1f ms\n", gap * 1000);
    EXPECT_LT(gap, 0.8) << "the moved stream was missing for " << gap * 1000 << " ms";
    ExpectOnClock(capture);
}

// From the tone's first frame written to the server to that frame read from harkwire's standard
// output. The figure (against parec, in one run) is bench/pulse_latency.sh's; here a watchdog
// only: the tone arrives, not before it was written and within a second (some 10-60 ms is
// normally seen).
TEST_F(PulseCapture, AddedLatencyIsLow)
{
    int playerOut = -1;
    std::string onsetText;
    ProcessSpec launch;
    launch.env = ToolEnvironment(Kind());
    // The player starts before the capture and plays 0.6 s of silence before its tone.
    const pid_t target = Spawn({Tp(), "800", "0.5", "0.6", "10"}, &playerOut);
    players_.push_back(target);
    launch.argv = {HARKWIRE_BINARY, std::to_string(target), "include"};
    launch.discardOut = true;
    // The reading thread stamps the moment the tone's first loud frame arrives.
    std::atomic<long long> heardNs{0};
    std::string carry; // a frame split across two reads
    launch.onOut = [&](const char* bytes, size_t count) {
        if (heardNs != 0) {
            return;
        }
        carry.append(bytes, count);
        for (size_t at = 0; at + 8 <= carry.size(); at += 8) {
            float left;
            std::memcpy(&left, carry.data() + at, sizeof left);
            if (std::fabs(left) >= 0.05f) {
                heardNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
                return;
            }
        }
        carry.erase(0, carry.size() / 8 * 8);
    };
    launch.whileRunning = [&](pid_t pid, const std::function<std::string()>&, const std::function<size_t()>&) {
        char buffer[64] = {};
        const ssize_t got = read(playerOut, buffer, sizeof buffer - 1);
        if (got > 0) {
            onsetText.assign(buffer, static_cast<size_t>(got));
        }
        WaitFor([&] { return heardNs != 0; }, milliseconds(3000));
        kill(pid, SIGINT);
    };
    ProcessResult result = RunProcess(launch);
    close(playerOut);
    ASSERT_EQ(onsetText.rfind("ONSET ", 0), 0u) << onsetText;
    ASSERT_NE(heardNs.load(), 0) << "the tone was not captured: " << result.err;
    // steady_clock is CLOCK_MONOTONIC on Linux, the player's clock.
    const double latency = static_cast<double>(heardNs - std::atoll(onsetText.c_str() + 6)) / 1e9;
    RecordProperty("latency_ms", std::to_string(latency * 1000));
    std::printf("added latency: %.1f ms (tone written to the server -> read from harkwire's output)\n", latency * 1000);
    EXPECT_GT(latency, 0.0) << "heard before it was played";
    EXPECT_LT(latency, 1.0);
}

// No server to reach, whichever the tool looks for: the activation fails as the audio service not
// running.
TEST(PulseServerLoss, NoServerGivesTheActivationResult)
{
    const std::string dir = MakeTempDir("pulse-none");
    for (const char* forced : {"", "pulse", "pipewire"}) {
        SCOPED_TRACE(std::string("HARKWIRE_AUDIO=") + forced);
        ProcessSpec launch;
        launch.argv = {HARKWIRE_BINARY, "1234"};
        launch.env = {{"PULSE_SERVER", "unix:" + dir + "/no-socket"}, {"XDG_RUNTIME_DIR", dir}, {"HOME", dir},
                      {"PULSE_RUNTIME_PATH", dir}, {"PIPEWIRE_REMOTE", dir + "/no-pipewire"}, {"HARKWIRE_AUDIO", forced}};
        ProcessResult result = RunProcess(launch);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(kNoServerLine), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("FORMAT"), std::string::npos);
        EXPECT_TRUE(result.out.empty());
    }
}

} // namespace
