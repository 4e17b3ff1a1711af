// What the real-server tests share: a private server for each suite, players stopped after each
// test, and harkwire run for a while and stopped by a signal (what came out is judged with
// tone_measures.h).
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/pulse/audio_server.h"
#include "tests/pulse/tone_measures.h"
#include "tests/support/process.h"

// The kind HARKWIRE_TEST_SERVER names.
ServerKind Kind();
// The tests' own PulseAudio playback client (tone_player.cpp).
std::string Player();

struct Capture {
    ProcessResult result;
    bool sawFormat = false;
    // Best of the samples of frames read minus 48,000 x seconds since the FORMAT line.
    double clockOffsetFrames = -1e18;
    long rssStartKb = 0, rssEndKb = 0;
    // Between the two resident sizes: how far the output fell behind its own pace at most, in
    // frames (the most the frames read were ahead of the clock, less the least). Audio that a busy
    // machine held up in harkwire, or in the reader, for that long.
    double heldFrames = 0;
    // With CaptureRun::untilTone: seconds from the FORMAT line to when the tone was seen on standard
    // output; -1 if it never came before the watchdog.
    double toneSeenAfter = -1;
};

struct CaptureRun {
    // harkwire's command line, or one that runs it (a sandbox around it).
    std::vector<std::string> argv;
    double seconds = 2.0;       // how long it runs after its FORMAT line
    // When set, a tone (Hz) that plays already: harkwire runs until it has come, however long a busy
    // machine takes (up to toneWatchdogSeconds), and `seconds` more after that.
    double untilTone = 0;
    double toneWatchdogSeconds = 20.0;
    // Called once the tone has come (with untilTone), within the `seconds` after it.
    std::function<void()> afterTone;
    int stopSignal = SIGINT;
    std::function<void()> afterFormat;
    // The process the stop signal goes to, given the pid started; that pid itself when empty.
    std::function<pid_t(pid_t started)> toStop;
    // Set on top of ToolEnvironment(Kind()).
    std::map<std::string, std::string> env;
};

// Runs `run.argv` with ToolEnvironment(Kind()) and `run.env` until `run.seconds` after harkwire's
// FORMAT line (or after the tone `run.untilTone` came), then sends the stop signal.
Capture RunCapture(const CaptureRun& run);
// harkwire on `target` in `mode`.
Capture RunCapture(pid_t target, const char* mode, double seconds, int stopSignal = SIGINT,
                   std::function<void()> afterFormat = nullptr);

// True once `text` occurs `count` times or more in `haystack`.
bool Contains(const std::string& haystack, const std::string& text, size_t count = 1);
// True once `text` occurs `count` times in what `errSoFar` returns, within 20 s.
bool WaitForText(const std::function<std::string()>& errSoFar, const std::string& text, size_t count = 1);
// The pids of harkwire-list --json's rows, in order; none where `json` is not a list of rows.
std::vector<pid_t> ListedPids(const std::string& json);
// harkwire-app with `args` and ToolEnvironment(Kind()), to its end; `whileRunning` stops it.
ProcessResult RunApp(const std::vector<std::string>& args,
                     const std::function<void(pid_t, const std::function<std::string()>&)>& whileRunning);

// `argv` in a sandbox as Flatpak runs an app: a PID namespace of its own (the app is its pid 2,
// under bwrap's pid 1), the rest of the system shared.
std::vector<std::string> Sandboxed(std::vector<std::string> argv);
// The program a bwrap started without a PID namespace of its own (its one child), once it runs; -1
// if none shows.
pid_t SandboxedProgram(pid_t bwrap);
// Judges a capture run with untilTone = `wanted` from the tone's first sound on (after `from`
// seconds of the stream), wherever a busy machine put it: `wanted` at the players' full level,
// `other` at least 30 dB under it, and no run of digital silence inside what played. Prints the
// figures under `what`.
void ExpectToneAlone(const Capture& capture, double wanted, double other, const std::string& what, double from = 0.0);
// The playback streams `server` has now.
size_t StreamCount(const AudioServer& server);

// One private server for each suite that derives from this, shared by its tests; the players a test
// starts with Play are stopped after it.
class ServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;
    pid_t Play(const std::vector<std::string>& argv);
    // Stops (SIGTERM) and reaps every player started so far.
    void StopPlayers();

    static AudioServer* server_;
    static bool ready_;
    static pid_t keeper_;
    std::vector<pid_t> players_;
};
