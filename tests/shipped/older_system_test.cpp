// The shipped programs on an older system: Debian 11 (glibc 2.31), its root made by
// scripts/older-root.sh. Everything runs inside that root (bwrap, its files as /, this system's
// kernel and PID numbers): Debian 11's own PulseAudio 14.2 server with a null sink, two of its own
// players (paplay under names of the run's own, so that harkwire-app can tell them apart), and the
// shipped harkwire-list, harkwire and harkwire-app, which load Debian 11's libpulse. As on Debian 12:
// the list shows both players, and each capture holds the wanted tone at its level, the other at
// least 30 dB under it.
#include <gtest/gtest.h>


#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "tests/pulse/capture_fixture.h"
#include "tests/support/process.h"

namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

// Inside the root: the run's folder (the server's socket and runtime folder, the tones, the players)
// and the shipped build's folder.
constexpr char kRun[] = "/run/harkwire-older";
constexpr char kShipped[] = "/run/harkwire-shipped";

ProcessResult RunToEnd(std::vector<std::string> argv)
{
    ProcessSpec launch;
    launch.argv = std::move(argv);
    return RunProcess(launch);
}

class OlderSystem : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(fs::exists(fs::path(HARKWIRE_OLDER_ROOT) / "usr/bin/pulseaudio"))
            << "no Debian 11 root at " << HARKWIRE_OLDER_ROOT << ": bash scripts/older-root.sh makes it";
        for (const char* program : {"harkwire", "harkwire-list", "harkwire-app"}) {
            ASSERT_TRUE(fs::exists(fs::path(HARKWIRE_SHIPPED_BUILD) / program))
                << "no " << program << " in " << HARKWIRE_SHIPPED_BUILD
                << ": cmake --preset shipped && cmake --build --preset shipped";
        }
        char dir[] = "/tmp/harkwire-older-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = new std::string(dir);
        fs::create_directories(*dir_ + "/runtime");
        // The players: the root's paplay (pacat plays when its name holds "play") under names of
        // this run's own; each plays a tone of 0.3, the level the measures expect, until stopped.
        for (const char* tone : {"440", "1000"}) {
            fs::copy_file(fs::path(HARKWIRE_OLDER_ROOT) / "usr/bin/pacat", *dir_ + "/older-play-" + tone);
            const ProcessResult made = RunToEnd({"/usr/bin/sox", "-n", "-r", "48000", "-c", "2", "-b", "16", *dir_ + "/" + tone + ".wav",
                                            "synth", "120", "sine", tone, "vol", "0.3"});
            ASSERT_EQ(made.status, 0) << made.err;
        }
        server_ = Spawn(Inside({"pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1",
                                "--use-pid-file=no", "--disable-shm=yes", "--load=module-null-sink sink_name=null",
                                std::string("--load=module-native-protocol-unix auth-anonymous=1 socket=") + kRun +
                                    "/native"}),
                        nullptr, *dir_ + "/pulseaudio.log");
        ASSERT_GT(server_, 0);
        ASSERT_TRUE(WaitFor([] { return RunToEnd(Inside({"pactl", "info"})).status == 0; }, milliseconds(20000)))
            << "Debian 11's pulseaudio does not answer; its log is " << *dir_ << "/pulseaudio.log";
    }

    static void TearDownTestSuite()
    {
        if (server_ > 0) {
            kill(server_, SIGTERM);
            Reap(server_);
        }
        if (dir_ != nullptr) {
            std::error_code ignored;
            fs::remove_all(*dir_, ignored);
            delete dir_;
            dir_ = nullptr;
        }
    }

    void TearDown() override
    {
        for (const pid_t player : players_) {
            kill(player, SIGTERM);
            Reap(player);
        }
    }

    // `argv` run inside the root: the root read-only, this run's folder and the shipped programs
    // bound in, the server reached through this run's socket.
    static std::vector<std::string> Inside(const std::vector<std::string>& argv)
    {
        std::vector<std::string> sandbox = {
            "/usr/bin/bwrap", "--die-with-parent", "--ro-bind", HARKWIRE_OLDER_ROOT, "/", "--dev", "/dev", "--proc",
            "/proc", "--tmpfs", "/tmp", "--tmpfs", "/run", "--bind", *dir_, kRun, "--ro-bind", HARKWIRE_SHIPPED_BUILD,
            kShipped, "--setenv", "HOME", kRun, "--setenv", "XDG_RUNTIME_DIR", std::string(kRun) + "/runtime",
            "--setenv", "PULSE_SERVER", std::string("unix:") + kRun + "/native", "--unsetenv", "PULSE_RUNTIME_PATH",
            "--unsetenv", "HARKWIRE_AUDIO", "--unsetenv", "PIPEWIRE_REMOTE", "--"};
        sandbox.insert(sandbox.end(), argv.begin(), argv.end());
        return sandbox;
    }

    // Starts the player of `tone` in the root; its pid as the root's processes see it (the player,
    // not the bwrap around it).
    pid_t Play(const std::string& tone)
    {
        const pid_t bwrap = Spawn(Inside({std::string(kRun) + "/older-play-" + tone, std::string(kRun) + "/" + tone + ".wav"}));
        players_.push_back(bwrap);
        return SandboxedProgram(bwrap);
    }

    static size_t Streams()
    {
        const ProcessResult listed = RunToEnd(Inside({"pactl", "list", "short", "sink-inputs"}));
        return static_cast<size_t>(std::count(listed.out.begin(), listed.out.end(), '\n'));
    }

    static std::string* dir_;
    static pid_t server_;
    std::vector<pid_t> players_;
};

std::string* OlderSystem::dir_ = nullptr;
pid_t OlderSystem::server_ = -1;

TEST_F(OlderSystem, TheShippedProgramsListAndCaptureThroughItsPulseAudio)
{
    const pid_t low = Play("440");
    const pid_t high = Play("1000");
    ASSERT_GT(low, 0);
    ASSERT_GT(high, 0);
    ASSERT_TRUE(WaitFor([] { return Streams() >= 2; }, milliseconds(10000))) << "the players' streams never came";

    // harkwire-list: one row for each player, by its pid.
    ProcessResult listed;
    std::vector<pid_t> rows;
    WaitFor([&] {
        listed = RunToEnd(Inside({std::string(kShipped) + "/harkwire-list", "--json"}));
        rows = ListedPids(listed.out);
        return rows.size() >= 2;
    }, milliseconds(5000));
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::vector<pid_t> players = {low, high};
    std::sort(players.begin(), players.end());
    EXPECT_EQ(rows, players) << listed.out;

    // harkwire by the player's pid, from the wanted tone's first sound on.
    for (const auto& [mode, wanted, other] : {std::tuple{"include", 440.0, 1000.0}, std::tuple{"exclude", 1000.0, 440.0}}) {
        SCOPED_TRACE(mode);
        CaptureRun run;
        run.argv = Inside({std::string(kShipped) + "/harkwire", std::to_string(low), mode});
        run.untilTone = wanted;
        run.seconds = 3.0;
        run.toStop = SandboxedProgram;
        ExpectToneAlone(RunCapture(run), wanted, other, std::string("Debian 11, harkwire, ") + mode);
    }
    // harkwire-app by the player's name, from its target line on: until it has found the program,
    // include holds silence and exclude everything.
    for (const auto& [mode, wanted, other] : {std::tuple{"include", 1000.0, 440.0}, std::tuple{"exclude", 440.0, 1000.0}}) {
        SCOPED_TRACE(mode);
        Capture capture;
        ProcessSpec launch;
        launch.argv = Inside({std::string(kShipped) + "/harkwire-app", "older-play-1000", mode});
        launch.timeout = milliseconds(60000);
        launch.whileRunning = [&](pid_t started, const std::function<std::string()>& err,
                                  const std::function<size_t()>& outBytes) {
            const pid_t app = SandboxedProgram(started);
            // The target line comes after the FORMAT line: seen, the capture has started.
            capture.sawFormat = WaitFor([&] { return err().find("[app] target pid=") != std::string::npos; },
                                        milliseconds(20000));
            const size_t atTarget = outBytes();
            WaitFor([&] { return outBytes() >= atTarget + 3 * 48000 * 8; }, milliseconds(20000));
            kill(app, SIGINT);
        };
        capture.result = RunProcess(launch);
        const std::smatch found = [&] {
            std::smatch match;
            std::regex_search(capture.result.err, match, std::regex(R"(\[app\] target pid=[0-9]+ program=older-play-1000 at=([0-9]+))"));
            return match;
        }();
        ASSERT_FALSE(found.empty()) << capture.result.err;
        ExpectToneAlone(capture, wanted, other, std::string("Debian 11, harkwire-app by name, ") + mode,
                        std::stod(found[1]) / 48000.0 + 0.2);
    }
}

} // namespace
