// The sound server restarts under a running capture: every server process is killed, as a crash or
// `systemctl --user restart pipewire pipewire-pulse wireplumber` or `pulseaudio -k` does, and the
// same server is started again in the same directory about a second later. The players are
// children of a small parent that starts its player again when it dies, as a real app reconnects.
// The capture goes on as silence while no server answers, takes the streams again once one does
// (the target's tree for include, all but the tree for exclude), and never lets the tree through an
// exclude capture, before, during or after. A server that does not come back ends the capture with
// its "[err]" line and status 1 once no server has answered for 10 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/pulse/capture_fixture.h"
#include "tests/support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr double kParentTone = 440;  // played by the target's tree
constexpr double kOutsideTone = 1000; // played outside it
constexpr double kToneLevel = 0.3;
constexpr double kPeakTolerance = 0.03;
constexpr double kBoundSeconds = 10.0; // how long harkwire waits for a server to answer again
const char kFailedLine[] = "[err] GetNextPacketSize: 0x88890010\n";
// The watchdogs on frames written against the clock of the pulse capture tests' ExpectOnClock: a
// trail of the server's latency (up to 250 ms) and a lead of 300 ms, with 10 ms of slack (100 ms
// under ThreadSanitizer, where everything runs many times slower).
#if defined(__SANITIZE_THREAD__)
constexpr double kClockSlackFrames = 4800;
#else
constexpr double kClockSlackFrames = 480;
#endif
constexpr double kTrailWatchdogFrames = 12000 + kClockSlackFrames;
constexpr double kLeadWatchdogFrames = 14400 + kClockSlackFrames;

double Since(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

size_t Count(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// Where the longest run of exact zeros in `samples` ends, in samples.
size_t LongestSilenceEnd(const std::vector<float>& samples)
{
    size_t longest = 0, run = 0, end = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        run = samples[i] == 0.0f ? run + 1 : 0;
        if (run > longest) {
            longest = run;
            end = i + 1;
        }
    }
    return end;
}

class ServerRestart : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_ = std::make_unique<AudioServer>(Kind(), MakeTempDir("pulse-restart"));
        ASSERT_TRUE(server_->Start()) << server_->Why();
        server_->Export(); // the players find this server
        for (double hz : {kParentTone, kOutsideTone}) {
            const std::string synth = "sox -n -r 48000 -c 2 -b 32 -e floating-point " + ToneFile(hz) +
                                      " synth 40 sine " + std::to_string(hz) + " vol 0.3";
            ASSERT_EQ(std::system(synth.c_str()), 0) << "sox could not make " << ToneFile(hz);
        }
    }
    void TearDown() override
    {
        for (pid_t pid : parents_) {
            kill(pid, SIGTERM);
            Reap(pid);
        }
        server_.reset();
    }

    std::string ToneFile(double hz) const
    {
        return server_->Dir() + "/tone-" + std::to_string(static_cast<int>(hz)) + ".wav";
    }
    // A parent that plays the tone through its child player and starts the player again whenever
    // it ends (a player ends with its server, and fails at once while none answers).
    pid_t Parent(double hz)
    {
        const std::string player = server_->NativePlayers() ? "pw-play" : "paplay";
        const pid_t pid = Spawn({"/bin/sh", "-c",
                                 "trap 'kill $p 2>/dev/null; exit 0' TERM; while :; do " + player + " " + ToneFile(hz) +
                                     " & p=$!; wait $p; sleep 0.2; done"});
        parents_.push_back(pid);
        return pid;
    }
    std::map<std::string, std::string> ToolEnv() const
    {
        std::map<std::string, std::string> env = server_->Env();
        for (const auto& entry : ToolEnvironment(Kind())) {
            env[entry.first] = entry.second;
        }
        return env;
    }

    std::unique_ptr<AudioServer> server_;
    std::vector<pid_t> parents_;
};

// What a capture across a restart gave, with the moments that matter in seconds since its FORMAT
// line (which is where the capture's clock, and so its byte count, starts).
struct AcrossRestart {
    ProcessResult result;
    bool sawFormat = false, heardBefore = false, restarted = false, heardAgain = false;
    std::string why; // of a failed restart
    double killedAt = 0, restartedAt = 0, answeredAt = 0, heardAgainAt = 0;
    double offsetFrames = -1e18; // best sample of frames written minus 48,000 x seconds, near the end
    double ranSeconds = 0;       // FORMAT to the stop signal
};

// Include on the parent carries its tone before the restart and again after it, exact silence while
// no server runs, and never the outside tone; exclude of the parent the reverse, and the parent's
// tone never, at any moment. One FORMAT line, status 0, and frames written on the clock.
TEST_F(ServerRestart, CaptureGoesOnAcrossARestart)
{
    struct Case {
        const char* mode;
        double wanted, unwanted;
    };
    for (const Case& c : {Case{"include", kParentTone, kOutsideTone}, Case{"exclude", kOutsideTone, kParentTone}}) {
        SCOPED_TRACE(c.mode);
        const pid_t parent = Parent(kParentTone);
        Parent(kOutsideTone);
        std::this_thread::sleep_for(milliseconds(500));

        AcrossRestart run;
        ProcessSpec launch;
        launch.argv = {HARKWIRE_BINARY, std::to_string(parent), c.mode};
        launch.env = ToolEnv();
        launch.timeout = milliseconds(60000);
        SetToolSanitizerOptions(launch);
        // The reading thread notes loud frames: any at all before the kill, and the first after
        // the server was started again.
        std::atomic<bool> loud{false}, afterRestart{false}, loudAgain{false};
        std::atomic<long long> loudAgainNs{0};
        std::string carry;
        launch.onOut = [&](const char* bytes, size_t count) {
            carry.append(bytes, count);
            for (size_t at = 0; at + 8 <= carry.size(); at += 8) {
                float left;
                std::memcpy(&left, carry.data() + at, sizeof left);
                if (std::fabs(left) >= 0.05f) {
                    loud = true;
                    if (afterRestart && !loudAgain) {
                        loudAgainNs = Clock::now().time_since_epoch().count();
                        loudAgain = true;
                    }
                }
            }
            carry.erase(0, carry.size() / 8 * 8);
        };
        launch.whileRunning = [&](pid_t pid, const std::function<std::string()>& err, const std::function<size_t()>& outBytes) {
            run.sawFormat = WaitFor([&] { return err().find("FORMAT 48000 2 32\n") != std::string::npos; }, milliseconds(8000));
            const Clock::time_point format = Clock::now();
            if (!run.sawFormat) {
                kill(pid, SIGKILL);
                return;
            }
            // The players play already; a busy machine may hold their first sound back for seconds
            // (2.7 s seen), so the watchdog is wide.
            run.heardBefore = WaitFor([&] { return loud.load(); }, milliseconds(20000));
            std::this_thread::sleep_until(format + milliseconds(1500));
            server_->KillSoundServer();
            run.killedAt = Since(format, Clock::now()); // every server process is gone
            std::this_thread::sleep_for(milliseconds(1000));
            run.restartedAt = Since(format, Clock::now());
            afterRestart = true;
            run.restarted = server_->Start();
            run.why = server_->Why();
            run.answeredAt = Since(format, Clock::now());
            // Watchdog: the tone is back within 10 s of the server's return (the time itself is
            // bench/'s figure).
            run.heardAgain = run.restarted && WaitFor([&] { return loudAgain.load(); }, milliseconds(10000));
            if (run.heardAgain) {
                run.heardAgainAt = Since(format, Clock::time_point(Clock::duration(loudAgainNs.load())));
            }
            // Four seconds of the tone after its return; the byte count is sampled over the last
            // half second, keeping the sample nearest the clock (a late reader only lowers it).
            const Clock::time_point end = Clock::now() + milliseconds(4000);
            while (Clock::now() < end) {
                const double elapsed = Since(format, Clock::now());
                const double frames = static_cast<double>(outBytes()) / 8.0;
                if (Since(Clock::now(), end) < 0.5) {
                    run.offsetFrames = std::max(run.offsetFrames, frames - kRate * elapsed);
                }
                std::this_thread::sleep_for(milliseconds(20));
            }
            run.ranSeconds = Since(format, Clock::now());
            kill(pid, SIGINT);
        };
        run.result = RunProcess(launch);
        const ProcessResult& result = run.result;

        ASSERT_TRUE(run.sawFormat) << result.err;
        ASSERT_TRUE(run.restarted) << run.why;
        std::printf("%s: killed at %.2f s, started again at %.2f s, answering at %.2f s, tone again at %.2f s (%.0f ms "
                    "after the server answered); %.2f s run, %zu bytes\n",
                    c.mode, run.killedAt, run.restartedAt, run.answeredAt, run.heardAgainAt,
                    (run.heardAgainAt - run.answeredAt) * 1000, run.ranSeconds, result.out.size());
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err.find("[err]"), std::string::npos) << result.err;
        EXPECT_EQ(Count(result.err, "FORMAT"), 1u) << result.err;
        EXPECT_EQ(result.out.size() % 8, 0u);
        ASSERT_TRUE(run.heardBefore) << "nothing was captured before the restart";
        ASSERT_TRUE(run.heardAgain) << "the tone did not come back within 10 s of the server's return";

        // Before: the wanted tone alone, at its level.
        const std::vector<float> before = Left(result.out, 0.3, run.killedAt - 0.1);
        ASSERT_GT(before.size(), 19200u);
        EXPECT_GE(PowerDb(before, c.wanted) - PowerDb(before, c.unwanted), 30.0) << "before the restart";
        EXPECT_NEAR(Peak(before), kToneLevel, kPeakTolerance) << "before the restart";

        // While no server runs: exact silence, on the clock. What the server delivered before it
        // died still comes out just after the kill; the restarted server delivers nothing before
        // it is started.
        const std::vector<float> during = Left(result.out, run.killedAt + 0.3, run.restartedAt - 0.1);
        ASSERT_GT(during.size(), 19200u);
        EXPECT_EQ(Peak(during), 0.0f) << "sound while no server ran";

        // After: the wanted tone again, alone at its level, with no gap in it once the server is
        // back as it was. A player may reconnect before that, while PipeWire's session manager and
        // the test's sink are still coming up; it is then moved to that sink, and the move was seen
        // to leave the player's node silent for 0.3-0.4 s with one core kept busy.
        const std::vector<float> afterwards = Left(result.out, run.restartedAt, 1e9);
        const double onset = OnsetSeconds(afterwards, c.wanted);
        ASSERT_GE(onset, 0.0) << "the wanted tone did not come back";
        const double settled = std::max(run.restartedAt + onset, run.answeredAt + 0.3) + 0.05;
        const std::vector<float> after = Left(result.out, settled, 1e9);
        ASSERT_GT(after.size(), 48000u) << "under a second of the capture after the tone's return";
        const double separation = PowerDb(after, c.wanted) - PowerDb(after, c.unwanted);
        std::printf("%s: judged from %.2f s: the wanted tone %.1f dB over the other; longest digital silence in it "
                    "%.1f ms, ending at %.2f s; clock offset %+.0f frames over %.2f s\n",
                    c.mode, settled, separation, LongestSilenceSeconds(after) * 1000,
                    settled + static_cast<double>(LongestSilenceEnd(after)) / kRate, run.offsetFrames, run.ranSeconds);
        EXPECT_GE(separation, 30.0) << "after the restart";
        EXPECT_NEAR(Peak(after), kToneLevel, kPeakTolerance) << "after the restart";
        EXPECT_LT(LongestSilenceSeconds(after), 0.2) << "a gap in the tone after its return";

        // The unwanted tone at no moment: no 40 ms block anywhere holds it at a tenth of its level.
        const std::vector<float> all = Left(result.out, 0.0, 1e9);
        EXPECT_LT(OnsetSeconds(all, c.unwanted), 0.0) << "the unwanted tone came through";

        // The byte stream kept pace with the clock across the outage: it trails the clock by no more
        // than the server holds, and leads it by no more than what the new server's first delivery
        // brought on top of the silence already written on the clock (as any stream's first
        // delivery does, see the pulse capture tests). Tens of milliseconds are normal; 152 ms was
        // seen once on PulseAudio with one core kept busy. A clock that ran slow or fast, or an
        // outage written short or twice, falls outside within the run. Over the 10 s outage of the
        // test below, with nothing to deliver, the count is held to 1 % of the run.
        EXPECT_GE(run.offsetFrames, -kTrailWatchdogFrames) << "frames written fell behind the clock";
        EXPECT_LE(run.offsetFrames, kLeadWatchdogFrames) << "frames written ran ahead of the clock";

        for (pid_t pid : parents_) {
            kill(pid, SIGTERM);
            Reap(pid);
        }
        parents_.clear();
    }
}

// A server that does not come back: the capture writes silence on the clock for the bound, then
// fails with its line and status 1; not at once, and not long after the bound.
TEST_F(ServerRestart, ServerThatNeverReturnsFailsAfterTheBound)
{
    ProcessSpec launch;
    launch.argv = {HARKWIRE_BINARY, "1", "exclude"};
    launch.env = ToolEnv();
    launch.timeout = milliseconds(40000);
    launch.discardOut = true;
    SetToolSanitizerOptions(launch);
    bool sawFormat = false, sawLine = false;
    Clock::time_point format, killed, line;
    std::atomic<size_t> bytes{0};
    launch.onOut = [&](const char*, size_t count) { bytes += count; };
    launch.whileRunning = [&](pid_t, const std::function<std::string()>& err, const std::function<size_t()>&) {
        sawFormat = WaitFor([&] { return err().find("FORMAT") != std::string::npos; }, milliseconds(8000));
        format = Clock::now();
        std::this_thread::sleep_for(milliseconds(500));
        // From the kill signals: harkwire cannot see the server gone before they are sent, and
        // reaping the servers took 0.9 s once under a sanitizer build on a loaded machine.
        killed = Clock::now();
        server_->KillSoundServer();
        // Timed by the line (written after every captured byte), not by the exit, whose teardown
        // takes tenths of a second more under ThreadSanitizer. The watchdog: the bound and 5 s.
        sawLine = WaitFor([&] { return err().find("[err]") != std::string::npos; },
                          milliseconds(static_cast<long>(kBoundSeconds * 1000) + 5000));
        line = Clock::now();
    };
    const ProcessResult result = RunProcess(launch);
    ASSERT_TRUE(sawFormat) << result.err;
    ASSERT_FALSE(result.timedOut);
    ASSERT_TRUE(sawLine) << "no line within the bound and 5 s: " << result.err;
    const double failedAfter = Since(killed, line);
    const double ran = Since(format, line);
    std::printf("failed %.2f s after the kill; %zu frames written in %.2f s (%.0f expected)\n", failedAfter,
                bytes / 8, ran, ran * kRate);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find(kFailedLine), std::string::npos) << result.err;
    EXPECT_EQ(Count(result.err, "[err]"), 1u) << result.err;
    // The bound is waited out (less the moment it takes to see the server gone), and the failure
    // follows it at once: 5 s is the watchdog over the few tenths normally seen.
    EXPECT_GE(failedAfter, kBoundSeconds - 0.5);
    EXPECT_LE(failedAfter, kBoundSeconds + 5.0);
    // Silence on the clock all the while, every frame of it flushed (before the line, which ends
    // the trail).
    EXPECT_EQ(bytes % 8, 0u);
    EXPECT_NEAR(static_cast<double>(bytes / 8), ran * kRate, 0.01 * ran * kRate);
}

} // namespace
