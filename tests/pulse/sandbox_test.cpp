// Players in sandboxes with a PID namespace of their own, made as Flatpak makes them (bwrap
// --unshare-pid): a sandboxed player tells the server the pid it has inside (2), which out here is
// some other process. Each stream must still belong to the process the system sees: include by the
// sandbox's pid or by the app's captures it, exclude by either leaves it out while players outside
// come through, and a second sandbox stays separate. Two sandboxes running the same program cannot
// be told apart through PulseAudio (include takes neither, exclude leaves out both); natively on
// PipeWire the kernel's pid for each client tells them apart. harkwire run inside the sandbox
// beside the player, given the pid it sees there, captures that player.
//
// Judged as a listener would: each wanted tone there at its level and 30 dB or more over each
// unwanted one; with nothing wanted, every tone 30 dB or more under its level; no stretch of
// digital silence inside what played.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "platform/engines/loopback/process_tree.h"
#include "tests/pulse/capture_fixture.h"
#include "tests/support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A process below a sandbox as the host sees it.
struct Below {
    pid_t host = -1;
    pid_t inner = -1;   // its pid in its innermost namespace (the last of NSpid)
    std::string binary; // the base name of its executable
};

// Every process descended from `root`, read from /proc now.
std::vector<Below> Descendants(pid_t root)
{
    std::map<pid_t, std::vector<pid_t>> children;
    if (DIR* proc = opendir("/proc")) {
        while (const dirent* entry = readdir(proc)) {
            const pid_t pid = std::atoi(entry->d_name);
            pid_t parent = -1;
            unsigned long long start = 0;
            if (pid > 0 && ReadProcessStat(pid, &parent, &start)) {
                children[parent].push_back(pid);
            }
        }
        closedir(proc);
    }
    std::vector<Below> found;
    std::vector<pid_t> pending = children[root];
    while (!pending.empty()) {
        const pid_t pid = pending.back();
        pending.pop_back();
        Below below;
        below.host = pid;
        std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("NSpid:", 0) == 0) {
                std::istringstream pids(line.substr(6));
                for (pid_t each; pids >> each;) {
                    below.inner = each;
                }
            }
        }
        char exe[4096];
        const ssize_t length = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
        if (length > 0) {
            const std::string path(exe, static_cast<size_t>(length));
            below.binary = path.substr(path.rfind('/') + 1);
        }
        found.push_back(below);
        pending.insert(pending.end(), children[pid].begin(), children[pid].end());
    }
    return found;
}

// The host pid of the process below `root` that runs `binary` (any binary but bwrap's when empty),
// the one with the lowest pid inside; -1 if none shows within a few seconds.
pid_t HostPidBelow(pid_t root, const std::string& binary = "")
{
    pid_t host = -1;
    WaitFor([&] {
        pid_t inner = -1;
        for (const Below& below : Descendants(root)) {
            const bool fits = binary.empty() ? !below.binary.empty() && below.binary != "bwrap" : below.binary == binary;
            if (fits && (inner < 0 || below.inner < inner)) {
                host = below.host;
                inner = below.inner;
            }
        }
        return host > 0;
    }, milliseconds(5000));
    return host;
}

constexpr double kA = 440, kOther = 2500, kOutside = 1000;

enum class Scene {
    Apart,       // A (440 Hz) in a sandbox, B (tone_player, 2500 Hz) in another, O (1000 Hz) outside
    SameProgram, // A, C (A's program, 2500 Hz) in another sandbox, O outside
    Inside,      // A's player and harkwire in one sandbox, O outside
};

enum class Target {
    Sandbox,  // the host pid of A's bwrap
    App,      // the host pid of the app in A's sandbox
    SeenInside, // the pid harkwire sees A's player as, inside their sandbox
};

struct Case {
    const char* name;
    Scene scene;
    const char* mode;
    Target target;
    std::vector<double> heard;             // what comes out where the server knows players only by their word
    std::vector<double> heardByKernelPid;  // natively on PipeWire, with native players
};

const Case kCases[] = {
    {"IncludeBySandboxPid", Scene::Apart, "include", Target::Sandbox, {kA}, {kA}},
    {"IncludeByAppPid", Scene::Apart, "include", Target::App, {kA}, {kA}},
    {"ExcludeBySandboxPid", Scene::Apart, "exclude", Target::Sandbox, {kOutside, kOther}, {kOutside, kOther}},
    {"ExcludeByAppPid", Scene::Apart, "exclude", Target::App, {kOutside, kOther}, {kOutside, kOther}},
    {"SameProgramIncludeBySandboxPid", Scene::SameProgram, "include", Target::Sandbox, {}, {kA}},
    {"SameProgramIncludeByAppPid", Scene::SameProgram, "include", Target::App, {}, {kA}},
    {"SameProgramExcludeBySandboxPid", Scene::SameProgram, "exclude", Target::Sandbox, {kOutside}, {kOutside, kOther}},
    {"SameProgramExcludeByAppPid", Scene::SameProgram, "exclude", Target::App, {kOutside}, {kOutside, kOther}},
    {"IncludeFromInside", Scene::Inside, "include", Target::SeenInside, {kA}, {kA}},
    {"ExcludeFromInside", Scene::Inside, "exclude", Target::SeenInside, {kOutside}, {kOutside}},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Sandboxes : public ServerTest, public testing::WithParamInterface<Case> {
protected:
    static void SetUpTestSuite()
    {
        ServerTest::SetUpTestSuite();
        // The sandboxed players run copies of their programs under names of this run's own: through
        // PulseAudio a sandboxed player is known by its pid inside (2) and its binary, which would
        // fit the sandboxes of any other test run on this machine that plays with the same program.
        // A binary fits a process by its short name too, the name's first 15 characters (comm): the
        // run's pid is within them.
        const std::string tag = std::to_string(getpid());
        filePlayer_ = server_->Dir() + "/paplay-sb" + tag; // a copy of pacat, playing files as paplay does
        tonePlayer_ = server_->Dir() + "/tone-sb" + tag;
        std::error_code failed;
        std::filesystem::copy_file("/usr/bin/pacat", filePlayer_, failed);
        made_ = !failed;
        std::filesystem::copy_file(Player(), tonePlayer_, failed);
        made_ = made_ && !failed;
        for (double hz : {kA, kOther}) {
            const std::string synth = "sox -n -r 48000 -c 2 -b 32 -e floating-point " + ToneFile(hz) + " synth 120 sine " +
                                      std::to_string(hz) + " vol 0.3";
            made_ = made_ && std::system(synth.c_str()) == 0;
        }
    }
    void SetUp() override
    {
        ServerTest::SetUp();
        ASSERT_TRUE(made_) << "could not make the players' copies or the tone files";
    }
    static std::string ToneFile(double hz) { return server_->Dir() + "/tone-" + std::to_string(static_cast<int>(hz)) + ".wav"; }
    // A's program: the server's own player of a file, natively on PipeWire its own client's (known
    // by the pid the kernel gives the server, so its name is no matter).
    static std::vector<std::string> FilePlayer(double hz)
    {
        return {server_->NativePlayers() ? "pw-play" : filePlayer_, ToneFile(hz)};
    }
    static std::string Joined(const std::vector<std::string>& argv)
    {
        std::string line;
        for (const std::string& arg : argv) {
            line += (line.empty() ? "" : " ") + arg;
        }
        return line;
    }

    static bool made_;
    static std::string filePlayer_, tonePlayer_;
};
bool Sandboxes::made_ = true;
std::string Sandboxes::filePlayer_, Sandboxes::tonePlayer_;

TEST_P(Sandboxes, EachStreamBelongsToTheProcessTheSystemSees)
{
    const Case& c = GetParam();
    // The streams of the test before are gone before these start, so that the count below is ours.
    ASSERT_TRUE(WaitFor([&] { return StreamCount(*server_) == 0; }, milliseconds(5000))) << "streams left over";
    // Every player plays until the test stops it, however long a busy machine takes to get to the capture.
    Play({Player(), std::to_string(kOutside), "120"});
    std::vector<double> played = {kOutside, kA};
    pid_t sandbox = -1;
    if (c.scene != Scene::Inside) {
        sandbox = Play(Sandboxed(FilePlayer(kA)));
        Play(Sandboxed(c.scene == Scene::Apart ? std::vector<std::string>{tonePlayer_, std::to_string(kOther), "120"}
                                               : FilePlayer(kOther)));
        played.push_back(kOther);
    }
    const size_t streams = played.size();
    // Every stream plays before the capture starts, but for the one that starts beside harkwire.
    const size_t before = c.scene == Scene::Inside ? streams - 1 : streams;
    ASSERT_TRUE(WaitFor([&] { return StreamCount(*server_) >= before; }, milliseconds(5000)))
        << StreamCount(*server_) << " of " << before << " streams";

    CaptureRun run;
    run.seconds = 2.5;
    if (c.scene == Scene::Inside) {
        // The sandboxed app runs harkwire on its player, by the pid it sees; the stop signal goes to
        // harkwire, by its pid out here.
        run.argv = Sandboxed({"/bin/sh", "-c", Joined(FilePlayer(kA)) + " & exec " HARKWIRE_BINARY " \"$!\" " + c.mode});
        const std::string tool = std::string(HARKWIRE_BINARY).substr(std::string(HARKWIRE_BINARY).rfind('/') + 1);
        run.toStop = [tool](pid_t started) { return HostPidBelow(started, tool); };
    } else {
        const pid_t target = c.target == Target::Sandbox ? sandbox : HostPidBelow(sandbox);
        ASSERT_GT(target, 0) << "no app in the sandbox";
        run.argv = {HARKWIRE_BINARY, std::to_string(target), c.mode};
    }
    // The judged window starts once every stream plays, and the server has had time to deliver.
    double allPlaying = -1;
    run.afterFormat = [&] {
        const auto start = Clock::now();
        if (WaitFor([&] { return StreamCount(*server_) >= streams; }, milliseconds(5000))) {
            allPlaying = std::chrono::duration<double>(Clock::now() - start).count();
        }
    };
    const bool byKernelPid = ToolCapturesNatively(Kind()) && server_->NativePlayers();
    const std::vector<double>& heard = byKernelPid ? c.heardByKernelPid : c.heard;
    // A tone that must come out is waited for, however long a busy machine takes, and judged over
    // the 2.5 s after it came.
    run.untilTone = heard.empty() ? 0.0 : heard.front();
    const Capture capture = RunCapture(run);
    ASSERT_TRUE(capture.sawFormat) << capture.result.err;
    ASSERT_GE(allPlaying, 0.0) << "not every stream showed on the server";
    EXPECT_EQ(capture.result.status, 0) << capture.result.err;
    double from = std::max(0.4, allPlaying + 0.3);
    if (!heard.empty()) {
        const double onset = OnsetSeconds(Left(capture.result.out, 0.0, 1e9), heard.front());
        ASSERT_GE(onset, 0.0) << heard.front() << " Hz never came";
        from = std::max(from, onset);
    }
    const std::vector<float> window = Left(capture.result.out, from, from + 60.0);
    ASSERT_GT(window.size(), 30000u) << "the capture holds too little after every stream started";

    // Each tone's level against that of a tone played at full level over the whole window.
    const double reference = ReferenceDb(window.size());
    std::map<double, double> level;
    std::string levels;
    for (double hz : played) {
        level[hz] = PowerDb(window, hz) - reference;
        char text[64];
        std::snprintf(text, sizeof text, "%s%.0f Hz %.1f dB", levels.empty() ? "" : ", ", hz, level[hz]);
        levels += text;
        RecordProperty(std::to_string(static_cast<int>(hz)) + "_Hz_dB", std::to_string(level[hz]));
    }
    std::printf("%s, %s: %s (wanted:", c.name, c.mode, levels.c_str());
    for (double hz : heard) {
        std::printf(" %.0f", hz);
    }
    std::printf(")\n");

    for (double hz : played) {
        const bool wanted = std::find(heard.begin(), heard.end(), hz) != heard.end();
        if (!wanted) {
            // Unwanted: under every wanted tone by 30 dB, or, with nothing wanted, under full level.
            EXPECT_LE(level[hz], -30.0) << hz << " Hz came through: " << levels;
            for (double other : heard) {
                EXPECT_GE(level[other] - level[hz], 30.0) << other << " Hz over " << hz << " Hz: " << levels;
            }
        } else {
            // Wanted: there for the window, at the level played (10 dB leaves room for a late start).
            EXPECT_GE(level[hz], -10.0) << hz << " Hz missing: " << levels;
        }
    }
    if (!heard.empty()) {
        // Inside what played (first to last sound in the window), no stretch of digital silence: a
        // stream lost and taken again would leave one. PipeWire's PulseAudio server itself was seen
        // to lose up to 0.1 s of a monitored stream now and then; a listener hears a gap beyond that.
        const auto first = std::find_if(window.begin(), window.end(), [](float x) { return x != 0.0f; });
        const auto last = std::find_if(window.rbegin(), window.rend(), [](float x) { return x != 0.0f; }).base();
        const double gap = first < last ? LongestSilenceSeconds(std::vector<float>(first, last)) : 0.0;
        EXPECT_LT(gap, 0.15) << "digital silence inside what played";
    }
}

INSTANTIATE_TEST_SUITE_P(Players, Sandboxes, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
