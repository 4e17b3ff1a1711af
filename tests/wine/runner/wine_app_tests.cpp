// harkwire-app.exe under Wine over the scripted engine: its manifest has Wine's COM serve the test
// Mmdevapi.dll's device enumerator, whose sessions of "session program app_player.exe" come and go
// with real Wine processes of that name (app_player.exe, list_scene.exe under another name), and
// whose session manager tells harkwire-app of each new one on a thread of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/engines/scripted/engine_script.h"
#include "tests/support/process.h"
#include "tests/wine/runner/wine_run.h"

namespace {

using namespace std::chrono_literals;

const std::string kAppUsage = "Usage: harkwire-app.exe <PROGRAM|PID> [include|exclude] [--once] [--as-source LABEL]\r\n";
const std::string kCom = "[com] CoInitializeEx(MTA): 0x00000000\r\n";
const std::string kFormat = "FORMAT 48000 2 32\r\n";
constexpr size_t kSecondBytes = 48000 * 8;
const std::string kPlayer = "app_player.exe";

std::string AppExe()
{
    return std::string(HARKWIRE_ENGINE_APP) + "/harkwire-app.exe";
}

// A run of harkwire-app.exe over the scripted engine.
struct AppRun : ScriptedRun {
    AppRun(const std::string& script, const std::vector<std::string>& args)
        : ScriptedRun(script, "harkwire-app.exe", args, 90s)
    {
    }
};

// One process of the followed program, in a folder of its own: it runs from Start until Stop.
class Player {
public:
    Player() : dir_(MakeTempDir("wine-player")) {}
    ~Player()
    {
        Stop();
        std::filesystem::remove_all(dir_);
    }

    // Its pid once it runs; 0 when it did not start within the watchdog.
    uint32_t Start()
    {
        Stop();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        ProcessSpec launch;
        launch.argv = {HARKWIRE_WINE, std::string(HARKWIRE_ENGINE_APP) + "/" + kPlayer, WinPath(dir_), "player"};
        launch.env = WineEnv();
        launch.timeout = 90s;
        thread_ = std::thread([this, launch] { ended_ = RunProcess(launch); });
        uint32_t pid = 0;
        WaitFor(
            [&] {
                const std::string text = ReadFile(dir_ + "/player.pid");
                pid = text.empty() ? 0 : static_cast<uint32_t>(std::stoul(text));
                return pid != 0;
            },
            30s);
        return pid;
    }

    // Ends the process and waits for its end.
    void Stop()
    {
        if (thread_.joinable()) {
            WriteFile(dir_ + "/stop", "");
            thread_.join();
            EXPECT_EQ(ended_.status, 0) << "the player: " << ended_.err;
        }
    }

private:
    std::string dir_;
    std::thread thread_;
    ProcessResult ended_;
};

// The "[app]" lines, each without its " at=" (and CR), with the positions beside.
struct Events {
    std::vector<std::string> lines;
    std::vector<uint64_t> at;
};

Events AppEvents(const std::string& err)
{
    static const std::regex line(R"(^(\[app\] [^\r\n]*) at=(\d+)\r$)");
    Events events;
    for (const std::string& text : Lines(err)) {
        std::smatch m;
        if (std::regex_match(text, m, line)) {
            events.lines.push_back(m[1].str());
            events.at.push_back(std::stoull(m[2].str()));
        }
    }
    return events;
}

bool HasEvent(const std::string& err, const std::string& event)
{
    const Events events = AppEvents(err);
    return std::find(events.lines.begin(), events.lines.end(), event) != events.lines.end();
}

// The engine's pattern bytes from `offset` in what it handed out.
std::string Pattern(uint64_t offset, size_t count)
{
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(PatternByte(offset + i));
    return bytes;
}

bool AllZero(const std::string& bytes, size_t from, size_t to)
{
    return bytes.find_first_not_of('\0', from) >= to;
}

// The stream is digital silence but for `blocks`, whole and in order: where each starts, in bytes
// (none where a block is missing).
std::vector<size_t> FindBlocks(const std::string& stream, const std::vector<std::string>& blocks)
{
    std::vector<size_t> starts;
    size_t from = 0;
    for (const std::string& block : blocks) {
        const size_t start = stream.find(block.substr(0, 64), from);
        if (start == std::string::npos || stream.compare(start, block.size(), block) != 0) {
            ADD_FAILURE() << "block " << starts.size() << " (" << block.size() << " bytes) is not whole in the stream after byte " << from;
            return starts;
        }
        EXPECT_TRUE(AllZero(stream, from, start)) << "not silence between bytes " << from << " and " << start;
        starts.push_back(start);
        from = start + block.size();
    }
    EXPECT_TRUE(AllZero(stream, from, stream.size())) << "not silence after byte " << from;
    return starts;
}

// The session watch was let go last: the sink unregistered, then the manager released.
void ExpectWatchLetGo(const std::vector<std::string>& record)
{
    ASSERT_GE(record.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(record.end() - 2, record.end()),
              (std::vector<std::string>{"UnregisterSessionNotification", "Release session-manager 0"}))
        << RecordText(record);
}

// ---- Following a program by name ---------------------------------------------------------------

// The app is started before its program runs; a process of it appears, plays a second and ends, and
// a new one appears and plays a second: one stream with the first's packets, silence, the second's
// packets, each where its target line says, and the events in order with both pids.
TEST(WineApp, NameFollowsEachNewProcessOfTheProgramInOneStream)
{
    constexpr size_t kBurst = kSecondBytes; // each capture's packets: 1 s
    AppRun run("session program " + kPlayer + " active\npace realtime\nbuffer 2000\nquiet\npacket 480 x 100\n",
               {"APP_PLAYER"});
    Player firstPlayer, secondPlayer;
    uint32_t firstPid = 0, secondPid = 0;
    run.launch.whileRunning = [&](pid_t pid, const std::function<std::string()>& err, const std::function<size_t()>& out) {
        const auto eventAt = [&](const std::string& event) {
            const Events events = AppEvents(err());
            for (size_t i = 0; i < events.lines.size(); ++i) {
                if (events.lines[i] == event) return events.at[i];
            }
            return uint64_t{0};
        };
        // Each player plays its whole burst before it ends; the stop comes once the second has gone.
        const auto play = [&](Player& player, uint32_t* playerPid) {
            *playerPid = player.Start();
            const std::string target = "[app] target pid=" + std::to_string(*playerPid) + " program=" + kPlayer;
            if (*playerPid == 0 || !WaitFor([&] { return HasEvent(err(), target); }, 30s)) return false;
            const uint64_t at = eventAt(target);
            WaitFor([&] { return out() >= at * 8 + kBurst; }, 30s);
            player.Stop();
            return WaitFor([&] { return HasEvent(err(), "[app] gone pid=" + std::to_string(*playerPid) + " program=" + kPlayer); }, 30s);
        };
        if (WaitFor([&] { return HasEvent(err(), "[app] waiting program=APP_PLAYER"); }, 30s) &&
            play(firstPlayer, &firstPid)) {
            std::this_thread::sleep_for(500ms); // the program runs no process a while
            play(secondPlayer, &secondPid);
        }
        kill(pid, SIGINT);
    };
    const ProcessResult r = run.Run();
    ASSERT_NE(firstPid, 0u) << r.err;
    ASSERT_NE(secondPid, 0u) << r.err;
    EXPECT_NE(firstPid, secondPid);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("[err]"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kFormat), r.err.find("\r\n") + 2) << "FORMAT follows the [com] line: " << r.err;

    const Events events = AppEvents(r.err);
    const std::string first = " pid=" + std::to_string(firstPid) + " program=" + kPlayer;
    const std::string second = " pid=" + std::to_string(secondPid) + " program=" + kPlayer;
    ASSERT_EQ(events.lines, (std::vector<std::string>{"[app] waiting program=APP_PLAYER", "[app] target" + first,
                                                      "[app] gone" + first, "[app] waiting program=APP_PLAYER",
                                                      "[app] target" + second, "[app] gone" + second,
                                                      "[app] waiting program=APP_PLAYER"}))
        << r.err;
    const std::vector<uint64_t>& at = events.at;
    EXPECT_EQ(at[0], 0u);
    // Each process was gone after its burst, and the next looked for after the gone.
    EXPECT_GE(at[2], at[1] + kBurst / 8);
    EXPECT_GE(at[3], at[2]);
    EXPECT_GT(at[4], at[3]);
    EXPECT_GE(at[5], at[4] + kBurst / 8);
    EXPECT_GE(at[6], at[5]);
    EXPECT_LE(at[6] * 8, r.out.size());

    // Each capture's packets carry on the engine's pattern where the last one ended.
    const std::vector<size_t> starts = FindBlocks(r.out, {Pattern(0, kBurst), Pattern(kBurst, kBurst)});
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0], at[1] * 8);
    EXPECT_EQ(starts[1], at[4] * 8);

    // Told on the engine's own thread of each process; registered once, unregistered at the end.
    const std::string record = RecordText(run.record);
    EXPECT_TRUE(HasLine(run.record, "OnSessionCreated pid=" + std::to_string(firstPid))) << record;
    EXPECT_TRUE(HasLine(run.record, "OnSessionCreated pid=" + std::to_string(secondPid))) << record;
    EXPECT_TRUE(HasLine(run.record, "session expired pid=" + std::to_string(firstPid))) << record;
    EXPECT_EQ(std::count(run.record.begin(), run.record.end(), "RegisterSessionNotification"), 1) << record;
    ExpectWatchLetGo(run.record);
    run.ExpectNothingKept();
}

// With --once the run ends by itself, with status 0, when the first process it followed has ended.
TEST(WineApp, OnceEndsTheRunWhenTheFirstProcessHasGone)
{
    AppRun run("session program " + kPlayer + " active\npace realtime\nbuffer 2000\nquiet\npacket 480 x 50\n",
               {"app_player", "--once"});
    Player player;
    uint32_t pid = 0;
    run.launch.whileRunning = [&](pid_t, const std::function<std::string()>& err, const std::function<size_t()>&) {
        if (WaitFor([&] { return HasEvent(err(), "[app] waiting program=app_player"); }, 30s)) {
            pid = player.Start();
            WaitFor([&] { return HasEvent(err(), "[app] target pid=" + std::to_string(pid) + " program=" + kPlayer); }, 30s);
        }
        player.Stop();
    };
    const ProcessResult r = run.Run();
    ASSERT_NE(pid, 0u) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.timedOut);
    const std::string followed = " pid=" + std::to_string(pid) + " program=" + kPlayer;
    EXPECT_EQ(AppEvents(r.err).lines, (std::vector<std::string>{"[app] waiting program=app_player",
                                                                "[app] target" + followed, "[app] gone" + followed}))
        << r.err;
    ExpectWatchLetGo(run.record);
    run.ExpectNothingKept();
}

// The first look at the sessions fails: the run ends at once, the call's line after the format line.
TEST(WineApp, FirstLookupFailingEndsTheRunWithItsLine)
{
    AppRun run("sessionfail IAudioSessionEnumerator::GetCount 0x80070005\n", {"app_player"});
    const ProcessResult r = run.Run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kCom + kFormat + "[err] IAudioSessionEnumerator::GetCount: 0x80070005\r\n");
}

// ---- The clock over quiet ------------------------------------------------------------------------

// A pid target plays 2 s, nothing for 3 s (Windows hands out no packets then), and 2 s again: the
// quiet becomes silence in place, and the stream keeps time with the clock from the format line.
TEST(WineApp, QuietOfAPidTargetBecomesSilenceOnTheClock)
{
    constexpr size_t kBurst = 2 * kSecondBytes;
    Player player;
    const uint32_t pid = player.Start();
    ASSERT_NE(pid, 0u) << "the player did not start";
    AppRun run("pace realtime\nbuffer 2000\nquiet\npacket 480 x 200\npause 3000\npacket 480 x 200\n",
               {std::to_string(pid)});
    std::chrono::steady_clock::time_point formatSeen{}, stopSent{};
    run.launch.whileRunning = [&](pid_t app, const std::function<std::string()>& err, const std::function<size_t()>& out) {
        if (WaitFor([&] { return err().find(kFormat) != std::string::npos; }, 30s)) {
            formatSeen = std::chrono::steady_clock::now();
            // Past the second burst: 7 s of it, and half a second of silence after.
            WaitFor([&] { return out() >= 15 * kSecondBytes / 2; }, 60s);
        }
        stopSent = std::chrono::steady_clock::now();
        kill(app, SIGINT);
    };
    const ProcessResult r = run.Run();
    ASSERT_NE(formatSeen, std::chrono::steady_clock::time_point{}) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("[err]"), std::string::npos) << r.err;
    const Events events = AppEvents(r.err);
    EXPECT_EQ(events.lines, (std::vector<std::string>{"[app] target pid=" + std::to_string(pid) + " program=" + kPlayer}))
        << r.err;
    EXPECT_EQ(events.at, (std::vector<uint64_t>{0}));

    const std::vector<size_t> starts = FindBlocks(r.out, {Pattern(0, kBurst), Pattern(kBurst, kBurst)});
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0], 0u);
    const double quiet = static_cast<double>(starts[1] - kBurst) / kSecondBytes;
    const double length = static_cast<double>(r.out.size()) / kSecondBytes;
    const double clock = std::chrono::duration<double>(stopSent - formatSeen).count();
    std::printf("silence in the quiet: %.3f s; stream %.3f s, format line to the stop %.3f s\n", quiet, length, clock);
    EXPECT_NEAR(quiet, 3.0, 0.5);
    EXPECT_NEAR(length, clock, 0.5);
}

// The reader stops reading during a quiet, so harkwire-app's writes wait on a full pipe while the
// next burst starts; then it reads at twice real time, so the burst's backlog drains slowly, behind
// the clock. A drain that long is not quiet: the burst must come whole, with no silence inside it
// (bench/app_keep_time_wine.py once saw silence inside a burst under heavy load).
TEST(WineApp, BurstDrainedThroughASlowReaderGetsNoSilenceInside)
{
    constexpr size_t kFirst = kSecondBytes / 2, kSecond = 3 * kSecondBytes;
    Player player;
    const uint32_t pid = player.Start();
    ASSERT_NE(pid, 0u) << "the player did not start";
    AppRun run("pace realtime\nbuffer 5000\nquiet\npacket 480 x 50\npause 1000\npacket 480 x 300\n", {});
    // 0.6 s of the stream at once, 2 s of nothing, then 3,840 bytes every 5 ms.
    const std::string reader = "import sys, time\n"
                               "r, w = sys.stdin.buffer, sys.stdout.buffer\n"
                               "w.write(r.read(230400)); w.flush(); time.sleep(2)\n"
                               "while True:\n"
                               "    b = r.read1(3840)\n"
                               "    if not b: break\n"
                               "    w.write(b); w.flush(); time.sleep(0.005)\n";
    run.launch.argv = {"/bin/sh", "-c", "\"$0\" \"$1\" \"$2\" --once | /usr/bin/python3 -c \"$3\"", HARKWIRE_WINE, AppExe(),
                       std::to_string(pid), reader};
    run.launch.whileRunning = [&](pid_t, const std::function<std::string()>&, const std::function<size_t()>& out) {
        // Past the second burst's end on the clock (4.5 s), and some silence after it.
        WaitFor([&] { return out() >= 5 * kSecondBytes; }, 60s);
        player.Stop();
    };
    const ProcessResult r = run.Run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("[err]"), std::string::npos) << r.err;
    EXPECT_TRUE(HasLine(run.record, "delivered .* lost=0")) << RecordText(run.record);
    const std::vector<size_t> starts = FindBlocks(r.out, {Pattern(0, kFirst), Pattern(kFirst, kSecond)});
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0], 0u);
}

// ---- The reader going away while the app is away ------------------------------------------------

class WineAppReaderGone : public ::testing::TestWithParam<const char*> {};

// Nothing of the program ever runs: the stream is silence, written every 50 ms, and the write after
// the reader (a Windows program on a Windows pipe, pipe_reader.exe) has closed its end fails, which
// ends the run with status 0 and the session watch let go.
TEST_P(WineAppReaderGone, EndsTheRunWithStatusZero)
{
    AppRun run("session program " + kPlayer + " active\n", {});
    run.launch.argv = {HARKWIRE_WINE, std::string(HARKWIRE_ENGINE_APP) + "/pipe_reader.exe", GetParam(),
                       std::to_string(kSecondBytes / 2), "15000", WinCommandPath(AppExe()), "never_plays"};
    const ProcessResult r = run.Run();
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    const std::regex line("read=" + std::to_string(kSecondBytes / 2) + R"( status=(\d+) ms=(\d+)\r?\n)");
    ASSERT_TRUE(std::regex_match(r.out, m, line)) << "harkwire-app.exe still ran 15 s after its reader had gone: " << r.out;
    EXPECT_EQ(m[1].str(), "0");
    // A write every 50 ms: some 100-300 ms is usual here, Wine's process end included; 5 s is the
    // watchdog.
    std::printf("reader gone to the end: %s ms\n", m[2].str().c_str());
    EXPECT_LT(std::stoi(m[2].str()), 5000);
    const Events events = AppEvents(r.err);
    EXPECT_EQ(events.lines, (std::vector<std::string>{"[app] waiting program=never_plays"})) << r.err;
    EXPECT_EQ(r.err.find("[err]"), std::string::npos) << r.err;
    ExpectWatchLetGo(run.record);
    run.ExpectNothingKept();
}

INSTANTIATE_TEST_SUITE_P(Pipes, WineAppReaderGone, ::testing::Values("anonymous", "named"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// ---- Failures of the start and of the command line ------------------------------------------------

struct StartFailure {
    const char* name;
    const char* call; // the engine's, and the name on the [err] line
};

void PrintTo(const StartFailure& c, std::ostream* os)
{
    *os << c.name;
}

class WineAppStartFailures : public ::testing::TestWithParam<StartFailure> {};

// A session watch that cannot be set up ends the run before the format line, with the call's line.
TEST_P(WineAppStartFailures, EndBeforeTheFormatLineNamingTheCall)
{
    AppRun run(std::string("sessionfail ") + GetParam().call + " 0x80070005\n", {"app_player"});
    const ProcessResult r = run.Run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kCom + "[err] " + std::string(GetParam().call) + ": 0x80070005\r\n");
}

INSTANTIATE_TEST_SUITE_P(Table, WineAppStartFailures,
                         ::testing::Values(StartFailure{"Endpoints", "EnumAudioEndpoints"},
                                           StartFailure{"DeviceCount", "IMMDeviceCollection::GetCount"},
                                           StartFailure{"Activate", "Activate"},
                                           StartFailure{"SessionEnumerator", "GetSessionEnumerator"},
                                           StartFailure{"Register", "RegisterSessionNotification"}),
                         [](const ::testing::TestParamInfo<StartFailure>& info) { return std::string(info.param.name); });

struct BadArguments {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const BadArguments& c, std::ostream* os)
{
    *os << c.name;
}

class WineAppArguments : public ::testing::TestWithParam<BadArguments> {};

// The usage line alone, before COM: nothing is started.
TEST_P(WineAppArguments, UsageLineAndStatusOne)
{
    AppRun run("", GetParam().args);
    const ProcessResult r = run.Run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kAppUsage);
    EXPECT_TRUE(run.record.empty()) << RecordText(run.record);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WineAppArguments,
    ::testing::Values(BadArguments{"None", {}}, BadArguments{"EmptyTarget", {""}}, BadArguments{"PidZero", {"0"}},
                      BadArguments{"PidPast32Bits", {"4294967296"}}, BadArguments{"UnknownWord", {"app", "loud"}},
                      BadArguments{"ModeTwice", {"app", "include", "Exclude"}},
                      BadArguments{"OnceTwice", {"1234", "--once", "--once"}},
                      BadArguments{"OnceInCapitals", {"app", "--ONCE"}}, BadArguments{"EmptyMode", {"app", ""}},
                      BadArguments{"AsSourceWithoutLabel", {"app", "--as-source"}},
                      BadArguments{"AsSourceEmptyLabel", {"app", "--as-source", ""}}),
    [](const ::testing::TestParamInfo<BadArguments>& info) { return std::string(info.param.name); });

// Windows has no capture device for a program to add: the option is refused with its reason, and
// no stream starts.
TEST(WineAppSource, IsRefusedWithAnErrLineAndStatusOne)
{
    AppRun run("", {"app", "--as-source", "Call sound"});
    const ProcessResult r = run.Run();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string last = "[err] --as-source: a capture device is offered on Linux only (PulseAudio or PipeWire)\r\n";
    ASSERT_GE(r.err.size(), last.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << r.err;
    EXPECT_EQ(r.err.find(kFormat), std::string::npos) << r.err;
}

} // namespace
