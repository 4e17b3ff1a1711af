// The program as the Debian package installs it: the .deb that package.make made, unpacked with
// dpkg -x into a throwaway root, run from there with the system's libraries, as after `apt install`.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "tests/pulse/audio_server.h"
#include "tests/pulse/tone_measures.h"
#include "tests/support/process.h"

namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

// Unpacks the one .deb that package.make left; the installed program's path, or "" with `why` set.
std::string Install(const std::string& root, std::string* why)
{
    std::vector<fs::path> debs;
    for (const fs::directory_entry& entry : fs::directory_iterator(HARKWIRE_PACKAGES)) {
        if (entry.path().extension() == ".deb") {
            debs.push_back(entry.path());
        }
    }
    if (debs.size() != 1) {
        *why = std::to_string(debs.size()) + " .deb files in " HARKWIRE_PACKAGES " (package.make makes one)";
        return "";
    }
    ProcessSpec unpack;
    unpack.argv = {"/usr/bin/dpkg", "-x", debs[0].string(), root};
    const ProcessResult result = RunProcess(unpack);
    const std::string program = root + "/usr/bin/harkwire";
    if (result.status != 0 || access(program.c_str(), X_OK) != 0) {
        *why = "dpkg -x " + debs[0].string() + ": status " + std::to_string(result.status) + " " + result.err;
        return "";
    }
    return program;
}

class Installed : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root_ = MakeTempDir("package-root");
        program_ = Install(root_, &why_);
    }
    static void TearDownTestSuite()
    {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    void SetUp() override { ASSERT_FALSE(program_.empty()) << why_; }

    static std::string root_, program_, why_;
};
std::string Installed::root_, Installed::program_, Installed::why_;

TEST_F(Installed, UsageLineAndStatusOneWithoutAPid)
{
    ProcessSpec launch;
    launch.argv = {program_};
    const ProcessResult result = RunProcess(launch);
    EXPECT_EQ(result.err, "Usage: harkwire.exe <PID> [include|exclude]\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 1);
}

// harkwire-list as installed: its usage, and with no sound server to reach, the one line that says
// so (a private runtime folder with no server in it, and no PulseAudio server named).
TEST_F(Installed, ListUsageAndNoServer)
{
    const std::string list = root_ + "/usr/bin/harkwire-list";
    ProcessSpec help;
    help.argv = {list, "--help"};
    const ProcessResult helped = RunProcess(help);
    EXPECT_EQ(helped.out, "Usage: harkwire-list.exe [--json]\n");
    EXPECT_EQ(helped.err, "");
    EXPECT_EQ(helped.status, 0);

    const std::string empty = MakeTempDir("package-no-server");
    ProcessSpec launch;
    launch.argv = {list};
    launch.env = {{"XDG_RUNTIME_DIR", empty}, {"PULSE_SERVER", "unix:" + empty + "/none"},
                  {"PIPEWIRE_REMOTE", empty + "/none"}};
    const ProcessResult result = RunProcess(launch);
    fs::remove_all(empty);
    EXPECT_EQ(result.err, "[err] EnumAudioEndpoints: 0x88890010\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 1);
}

// The peak over both channels of `bytes` from `from` seconds on.
float Peak(const std::string& bytes, double from)
{
    float peak = 0;
    for (size_t i = static_cast<size_t>(from * kRate) * 8; i + 4 <= bytes.size(); i += 4) {
        float sample;
        std::memcpy(&sample, bytes.data() + i, sizeof sample);
        peak = std::max(peak, std::fabs(sample));
    }
    return peak;
}

// Two players on a private server (HARKWIRE_TEST_SERVER: pulseaudio or pipewire); the installed
// program, with the client library of that server forced, captures the first one's tone at its
// full level and not the other's.
TEST_F(Installed, CapturesOneProcessTreeThroughItsServersLibrary)
{
    const ServerKind kind = KindFromEnvironment();
    AudioServer server(kind, MakeTempDir("package-server"));
    ASSERT_TRUE(server.Start()) << server.Why();
    std::vector<pid_t> children;
    if (const pid_t reader = server.StartShortBlockReader(); reader > 0) {
        children.push_back(reader);
    }
    const pid_t wanted = Spawn({HARKWIRE_TONE_PLAYER, "440", "4"});
    children.push_back(wanted);
    children.push_back(Spawn({HARKWIRE_TONE_PLAYER, "1000", "4"}));
    std::this_thread::sleep_for(milliseconds(150));

    ProcessSpec launch;
    launch.argv = {program_, std::to_string(wanted), "include"};
    launch.env = {{"HARKWIRE_AUDIO", kind == ServerKind::PulseAudio ? "pulse" : "pipewire"}};
    launch.timeout = milliseconds(20000);
    bool sawFormat = false;
    launch.whileRunning = [&](pid_t pid, const std::function<std::string()>& err, const std::function<size_t()>&) {
        sawFormat = WaitFor([&] { return err().find("FORMAT 48000 2 32\n") != std::string::npos; }, milliseconds(8000));
        std::this_thread::sleep_for(milliseconds(sawFormat ? 2000 : 0));
        kill(pid, SIGINT);
    };
    const ProcessResult result = RunProcess(launch);
    for (pid_t child : children) {
        kill(child, SIGTERM);
        Reap(child);
    }

    ASSERT_TRUE(sawFormat) << result.err;
    EXPECT_EQ(result.status, 0) << result.err;
    // The server may hold back up to a quarter of a second (PipeWire's graph cycles on a busy
    // machine); past the first 0.3 s at least 1.2 s must be there.
    ASSERT_GE(result.out.size(), static_cast<size_t>(1.5 * kRate) * 8) << result.err;
    const std::vector<float> left = Left(result.out, 0.3, 60.0);
    const double tone = PowerDb(left, 440), other = PowerDb(left, 1000);
    EXPECT_GE(tone - other, 30.0) << "440 Hz at " << tone << " dB, 1000 Hz at " << other << " dB";
    EXPECT_NEAR(Peak(result.out, 0.3), 0.3f, 0.03f) << "the player's tone alone, at its full level";
}

} // namespace
