// harkwire-app against a real server: a program followed by name across its processes, a pid that
// ends, exclude by name and --once. The program is a copy of the test player under a name of the
// suite's own, so that nothing else on the machine fits it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <regex>
#include <thread>

#include "tests/pulse/capture_fixture.h"

namespace {

using std::chrono::milliseconds;

constexpr double kRate = 48000.0;
// Where an event line says it took effect, against where its tone starts or ends in the stream: a
// watchdog. Undisturbed runs print 0-12 ms through PulseAudio clients, and up to 50 ms natively on
// PipeWire, where a new link delivers only what plays from then on (the tap's first delivery comes
// 15-50 ms after the capture starts, its frames meanwhile the clock's silence).
constexpr double kEventToleranceFrames = 0.150 * kRate;

struct AppEvent {
    std::string kind; // target, gone
    pid_t pid = 0;
    std::string program;
    double at = 0;    // frames
};

std::vector<AppEvent> Events(const std::string& err)
{
    static const std::regex line(R"(\[app\] (target|gone) pid=(\d+) program=(\S+) at=(\d+))");
    std::vector<AppEvent> events;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it) {
        events.push_back({(*it)[1], static_cast<pid_t>(std::stol((*it)[2])), (*it)[3], std::stod((*it)[4])});
    }
    return events;
}

// The runs of sound in the left channel, as [first, last] frames: sound is a sample above -40 dB,
// and a run ends at 200 ms without one (a hole inside a run is judged on its own).
std::vector<std::pair<double, double>> SoundRuns(const std::string& bytes)
{
    const std::vector<float> left = Left(bytes, 0, 1e9);
    std::vector<std::pair<double, double>> runs;
    const size_t gap = static_cast<size_t>(0.200 * kRate);
    size_t last = 0;
    bool open = false;
    for (size_t i = 0; i < left.size(); ++i) {
        if (std::fabs(left[i]) < 0.01f) {
            continue;
        }
        if (!open || i - last > gap) {
            if (open) {
                runs.back().second = static_cast<double>(last);
            }
            runs.push_back({static_cast<double>(i), static_cast<double>(i)});
            open = true;
        }
        last = i;
    }
    if (open) {
        runs.back().second = static_cast<double>(last);
    }
    return runs;
}

std::string Describe(const std::vector<std::pair<double, double>>& runs)
{
    std::string text;
    for (const auto& run : runs) {
        text += " [" + std::to_string(run.first / kRate) + " s, " + std::to_string(run.second / kRate) + " s]";
    }
    return text;
}


class AppFollow : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        static int count = 0;
        program_ = "hwapp-" + std::to_string(getpid()) + "-" + std::to_string(++count);
        copy_ = server_->Dir() + "/" + program_;
        std::error_code failed;
        std::filesystem::copy_file(Player(), copy_, std::filesystem::copy_options::overwrite_existing, failed);
        ASSERT_FALSE(failed) << failed.message();
    }

    // harkwire-app with `args`; `whileRunning` plays and stops it.
    ProcessResult Run(const std::vector<std::string>& args,
                      const std::function<void(pid_t, const std::function<std::string()>&)>& whileRunning)
    {
        ProcessResult result = RunApp(args, whileRunning);
        if (const char* keep = std::getenv("HARKWIRE_KEEP_CAPTURE")) { // for a look with sox or a script
            const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
            WriteFile(std::string(keep) + "/" + name + ".f32", result.out);
            WriteFile(std::string(keep) + "/" + name + ".err", result.err);
        }
        return result;
    }

    // The program plays `hz` for `seconds` and ends; returns once it has ended. Its server buffer
    // holds 400 ms: a player that a busy machine holds up for longer than its buffer is played as
    // silence by the server, a hole that every recording of it has (seen: 280 ms with 50 ms).
    pid_t PlayAndEnd(double hz, double seconds)
    {
        const pid_t pid = Spawn({copy_, std::to_string(hz), std::to_string(seconds), "0", "400"});
        Reap(pid);
        return pid;
    }

    std::string program_;
    std::string copy_;
};

TEST_F(AppFollow, ARestartOfTheProgramIsOneStreamWithEachRunWhereItPlayed)
{
    pid_t first = 0, second = 0;
    const ProcessResult result = Run({program_}, [&](pid_t app, const std::function<std::string()>& errSoFar) {
        // Subscribed before either process starts: the first look has found none.
        ASSERT_TRUE(WaitForText(errSoFar, "[app] waiting program=" + program_)) << errSoFar();
        Play({Player(), "1000", "30"}); // another program, all along
        first = PlayAndEnd(440, 2.0);
        ASSERT_TRUE(WaitForText(errSoFar, "[app] gone")) << errSoFar();
        std::this_thread::sleep_for(milliseconds(500));
        second = PlayAndEnd(660, 2.0);
        ASSERT_TRUE(WaitForText(errSoFar, "[app] gone", 2)) << errSoFar();
        std::this_thread::sleep_for(milliseconds(300));
        kill(app, SIGINT);
    });
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(result.out.size() % 8, 0u);

    const std::vector<AppEvent> events = Events(result.err);
    ASSERT_EQ(events.size(), 4u) << result.err;
    const std::vector<std::pair<std::string, pid_t>> order = {
        {"target", first}, {"gone", first}, {"target", second}, {"gone", second}};
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(events[i].kind, order[i].first) << result.err;
        EXPECT_EQ(events[i].pid, order[i].second) << result.err;
        EXPECT_EQ(events[i].program, program_) << result.err;
    }

    const auto runs = SoundRuns(result.out);
    ASSERT_EQ(runs.size(), 2u) << "sound at" << Describe(runs) << "\n" << result.err;
    const std::string& out = result.out;
    const auto tone = [&](size_t run, double hz) {
        return PowerDb(Left(out, runs[run].first / kRate, runs[run].second / kRate), hz);
    };
    // Each run is its process's tone, the other program's nowhere.
    std::printf("run 1: 440 Hz %.1f dB, 660 Hz %.1f dB, 1000 Hz %.1f dB; run 2: 440 Hz %.1f dB, 660 Hz %.1f dB, "
                "1000 Hz %.1f dB\n", tone(0, 440), tone(0, 660), tone(0, 1000), tone(1, 440), tone(1, 660), tone(1, 1000));
    // 30 dB, as harkwire's own tests ask: a hole in a run (PipeWire's PulseAudio server loses
    // stretches; a tap held up natively misses a graph cycle) spreads its tone's power to some 35 dB
    // below it, which a loaded clean-clone run showed at 660 Hz and 1000 Hz.
    EXPECT_GT(tone(0, 440), tone(0, 1000) + 30) << Describe(runs);
    EXPECT_GT(tone(1, 660), tone(1, 1000) + 30) << Describe(runs);
    EXPECT_GT(tone(0, 440), tone(0, 660) + 30) << Describe(runs);
    EXPECT_GT(tone(1, 660), tone(1, 440) + 30) << Describe(runs);
    // Each run from its start to its end: what a process's start costs of its first sound is a
    // figure (bench/app_restart.py), which a busy machine makes longer: a watchdog.
    // Each tone plays 2 s: under ThreadSanitizer with a core busy a capture took up to 1.02 s to
    // start (an undisturbed one, some 50 ms); a quarter of the tone is what must be left.
    EXPECT_GT(runs[0].second - runs[0].first, 0.5 * kRate) << Describe(runs);
    EXPECT_GT(runs[1].second - runs[1].first, 0.5 * kRate) << Describe(runs);
    // PipeWire's PulseAudio server itself loses stretches of a monitored stream for any client
    // (see the continuity tests), so there the holes are its own.
    if (ToolCapturesNatively(Kind()) || Kind() == ServerKind::PulseAudio) {
        EXPECT_LT(LongestSilenceSeconds(Left(out, runs[0].first / kRate, runs[0].second / kRate)), 0.005);
        EXPECT_LT(LongestSilenceSeconds(Left(out, runs[1].first / kRate, runs[1].second / kRate)), 0.005);
    }
    // On the clock between the runs: the half second between the processes is silence in place.
    EXPECT_GT(runs[1].first - runs[0].second, 0.4 * kRate) << Describe(runs);
    // Each event where its tone starts or ends.
    for (size_t i = 0; i < 4; ++i) {
        const double edge = i % 2 == 0 ? runs[i / 2].first : runs[i / 2].second;
        std::printf("%s of pid %d at %.1f ms from its tone's %s\n", events[i].kind.c_str(), events[i].pid,
                    (events[i].at - edge) / kRate * 1000, i % 2 == 0 ? "start" : "end");
        if (i % 2 == 0) {
            // The line never comes after the sound it announces; the sound comes after it by what the
            // capture's start costs (under ThreadSanitizer with a core busy, up to 0.6 s): within a second.
            EXPECT_LE(events[i].at, edge + kEventToleranceFrames)
                << events[i].kind << " of pid " << events[i].pid << "; sound at" << Describe(runs);
            EXPECT_GE(events[i].at, edge - kRate)
                << events[i].kind << " of pid " << events[i].pid << "; sound at" << Describe(runs);
        } else {
            // A process ends after its last sound, by as long as its drain takes (up to 0.6 s
            // through PipeWire on a loaded machine): never before it, and within a second.
            EXPECT_GE(events[i].at, edge - kEventToleranceFrames) << "gone of pid " << events[i].pid << Describe(runs);
            EXPECT_LE(events[i].at, edge + kRate) << "gone of pid " << events[i].pid << Describe(runs);
        }
    }
}

TEST_F(AppFollow, APidThatEndsIsSaidGoneAndTheStreamGoesOnOnTheClock)
{
    // A pid target: the process runs before harkwire-app starts. Its tone starts after a lead of
    // silence, so that it plays once the capture runs, however slow a busy machine is to start it.
    const pid_t target = Play({copy_, "440", "1.0", "1.0"});
    const ProcessResult run = Run({std::to_string(target)}, [&](pid_t app, const std::function<std::string()>& errSoFar) {
        ASSERT_TRUE(WaitForText(errSoFar, "[app] gone")) << errSoFar();
        std::this_thread::sleep_for(milliseconds(1000));
        kill(app, SIGINT);
    });
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<AppEvent> events = Events(run.err);
    ASSERT_EQ(events.size(), 2u) << run.err;
    EXPECT_EQ(events[0].kind, "target");
    EXPECT_EQ(events[1].kind, "gone");
    EXPECT_EQ(events[0].pid, target);
    EXPECT_EQ(events[1].pid, target);
    EXPECT_EQ(events[0].program, program_);
    const auto runs = SoundRuns(run.out);
    ASSERT_GE(runs.size(), 1u) << run.err;
    // Gone once the process has ended, which is after its last sound: how long after is the player's
    // own (a drain through PipeWire took up to 0.6 s on a loaded machine).
    EXPECT_GE(events[1].at, runs.back().second - kEventToleranceFrames) << Describe(runs);
    // The second after the gone line is in the stream, as silence.
    const double after = static_cast<double>(run.out.size() / 8) - events[1].at;
    EXPECT_GT(after, 0.8 * kRate) << "frames after the gone line: " << after;
    EXPECT_EQ(runs.size(), 1u) << Describe(runs);
}

TEST_F(AppFollow, ExcludeByNameHoldsEverythingButTheProgram)
{
    const ProcessResult result = Run({program_, "exclude"}, [&](pid_t app, const std::function<std::string()>& errSoFar) {
        ASSERT_TRUE(WaitForText(errSoFar, "FORMAT")) << errSoFar();
        Play({Player(), "1000", "30"});
        Play({copy_, "440", "30"});
        ASSERT_TRUE(WaitForText(errSoFar, "[app] target")) << errSoFar();
        std::this_thread::sleep_for(milliseconds(1500));
        kill(app, SIGINT);
    });
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<AppEvent> events = Events(result.err);
    ASSERT_EQ(events.size(), 1u) << result.err;
    const double from = events[0].at / kRate + 0.2;
    const double to = static_cast<double>(result.out.size() / 8) / kRate;
    ASSERT_GT(to - from, 0.5) << result.err;
    const std::vector<float> after = Left(result.out, from, to);
    EXPECT_GT(PowerDb(after, 1000), ReferenceDb(after.size()) - 20) << "the other program's tone";
    EXPECT_LT(PowerDb(after, 440), PowerDb(after, 1000) - 30) << "the program's own tone";
}

TEST_F(AppFollow, OnceEndsWithTheFirstProcessOnAWholeFrame)
{
    const ProcessResult result = Run({program_, "--once"}, [&](pid_t, const std::function<std::string()>& errSoFar) {
        ASSERT_TRUE(WaitForText(errSoFar, "[app] waiting")) << errSoFar();
        // Long enough that a capture a sanitizer build was slow to start still has some of it (a
        // ThreadSanitizer run with a core busy got none of a 0.5 s tone).
        PlayAndEnd(440, 2.0);
        // It ends by itself; the watchdog of the run stops it otherwise.
    });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.out.size() % 8, 0u);
    const std::vector<AppEvent> events = Events(result.err);
    ASSERT_EQ(events.size(), 2u) << result.err;
    EXPECT_EQ(events[1].kind, "gone");
    EXPECT_EQ(result.err.substr(result.err.rfind("[app]")), result.err.substr(result.err.find("[app] gone")))
        << "the gone line is the last line";
    const auto runs = SoundRuns(result.out);
    ASSERT_EQ(runs.size(), 1u) << Describe(runs);
    EXPECT_GT(PowerDb(Left(result.out, runs[0].first / kRate, runs[0].second / kRate), 440),
              ReferenceDb(static_cast<size_t>(runs[0].second - runs[0].first)) - 20);
}

} // namespace
