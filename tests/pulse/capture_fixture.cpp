/*
 * Sets up and runs the real-server tests' processes: a private audio server with a single
 * short-block reader for each suite, players started and stopped around each test, and harkwire
 * captures stopped by a signal. RunCapture drives a capture through RunProcess's whileRunning hook
 * on another thread. That hook waits for the FORMAT line on standard error, optionally waits for a
 * tone in the output gathered by onOut, then samples output pace and resident size until the run
 * ends and signals the tool. The helpers around it read /proc for resident memory and for the
 * child bwrap started, count streams from pactl, and judge a finished capture with tone_measures.
 */
#include "tests/pulse/capture_fixture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Reads the VmRSS line of /proc/<pid>/status and parses the number after its six-character prefix,
// in kB; returns -1 when no such line is read, as for a process already gone.
long RssKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

} // namespace

ServerKind Kind() { return KindFromEnvironment(); }

std::vector<std::string> Sandboxed(std::vector<std::string> argv)
{
    static const std::vector<std::string> kSandbox = {"/usr/bin/bwrap", "--die-with-parent", "--unshare-pid", "--dev-bind",
                                                      "/", "/", "--proc", "/proc"};
    argv.insert(argv.begin(), kSandbox.begin(), kSandbox.end());
    return argv;
}

pid_t SandboxedProgram(pid_t bwrap)
{
    pid_t program = -1;
    // The children file of bwrap's main thread lists its direct children; the first pid read from
    // it is taken.
    const std::string children = "/proc/" + std::to_string(bwrap) + "/task/" + std::to_string(bwrap) + "/children";
    WaitFor([&] {
        std::ifstream(children) >> program;
        return program > 0;
    }, milliseconds(5000));
    return program;
}

void ExpectToneAlone(const Capture& capture, double wanted, double other, const std::string& what, double from)
{
    ASSERT_TRUE(capture.sawFormat) << capture.result.err;
    EXPECT_EQ(capture.result.status, 0) << capture.result.err;
    // The onset search sees only the left channel from `from` on, so its result is shifted back by
    // `from`; a negative result means no tone.
    const double onset = from + OnsetSeconds(Left(capture.result.out, from, 1e9), wanted);
    ASSERT_GE(onset, from) << "the wanted tone is not in the capture after " << from << " s ("
                           << capture.result.out.size() / 8 << " frames)";
    const std::vector<float> window = Left(capture.result.out, onset, onset + 10.0);
    // 30,000 left-channel samples is 0.625 s at 48 kHz, too short a stretch to measure power and
    // peak.
    ASSERT_GT(window.size(), 30000u) << "the tone came " << onset << " s into the capture";
    const double tone = PowerDb(window, wanted), unwanted = PowerDb(window, other);
    std::printf("%s: from %.2f s, %.0f Hz %.1f dB over %.0f Hz, peak %.3f\n", what.c_str(), onset, wanted,
                tone - unwanted, other, Peak(window));
    EXPECT_GE(tone - unwanted, 30.0);
    EXPECT_NEAR(Peak(window), 0.3, 0.03) << "the wanted tone alone, at full level";
    // Nothing lost inside what played (the server's own losses stay under 0.15 s, see sandbox_test).
    const auto last = std::find_if(window.rbegin(), window.rend(), [](float x) { return x != 0.0f; }).base();
    EXPECT_LT(LongestSilenceSeconds(std::vector<float>(window.begin(), last)), 0.15);
}

size_t StreamCount(const AudioServer& server)
{
    const ProcessResult listed = server.Pactl({"list", "short", "sink-inputs"});
    // pactl prints one line for each sink input, so newlines count streams.
    return static_cast<size_t>(std::count(listed.out.begin(), listed.out.end(), '\n'));
}

std::string Player() { return HARKWIRE_TONE_PLAYER; }

Capture RunCapture(const CaptureRun& run)
{
    Capture capture;
    ProcessSpec launch;
    launch.argv = run.argv;
    launch.env = ToolEnvironment(Kind());
    for (const auto& [name, value] : run.env) {
        launch.env[name] = value;
    }
    // Example: untilTone with the default 20 s watchdog gives a 40 s timeout; without untilTone,
    // 20 s.
    launch.timeout = milliseconds(20000 + static_cast<long>((run.untilTone > 0 ? run.toneWatchdogSeconds : 0) * 1000));
    // A copy of what came so far, for the tone's search while it runs.
    std::mutex outMutex;
    std::string outSoFar;
    if (run.untilTone > 0) {
        // Output is only copied when a tone must be searched for, as the copy grows with the whole
        // run.
        launch.onOut = [&](const char* bytes, size_t count) {
            std::lock_guard<std::mutex> lock(outMutex);
            outSoFar.append(bytes, count);
        };
    }
    // Whether the tone is in what came, from `from` seconds of output on.
    auto toneAt = [&](double from) {
        std::lock_guard<std::mutex> lock(outMutex);
        return OnsetSeconds(Left(outSoFar, from, 1e9), run.untilTone) >= 0;
    };
    launch.whileRunning = [&](pid_t pid, const std::function<std::string()>& err, const std::function<size_t()>& outBytes) {
        capture.sawFormat = WaitFor([&] { return err().find("FORMAT 48000 2 32\n") != std::string::npos; }, milliseconds(8000));
        const auto formatSeen = Clock::now();
        // With no format line, or no process to stop, the run is killed outright and every measure
        // keeps its default.
        const pid_t tool = run.toStop ? run.toStop(pid) : pid;
        if (!capture.sawFormat || tool <= 0) {
            kill(pid, SIGKILL);
            return;
        }
        if (run.afterFormat) {
            run.afterFormat();
        }
        std::this_thread::sleep_for(milliseconds(300));
        auto start = formatSeen;
        if (run.untilTone > 0) {
            // Example, with kRate at 48,000: once 1,152,000 bytes (3.0 s) have been searched
            // without the tone, the next search starts one block before 3.0 s, so a tone
            // straddling the boundary still lies whole in one search.
            double searched = 0; // seconds of output already searched, less a block's overlap
            const bool came = WaitFor([&] {
                const double had = static_cast<double>(outBytes()) / 8.0 / kRate;
                if (toneAt(searched)) {
                    return true;
                }
                searched = std::max(0.0, had - static_cast<double>(kBlock) / kRate);
                return false;
            }, milliseconds(static_cast<long>(run.toneWatchdogSeconds * 1000)));
            // The measured span starts now even when the watchdog ran out without the tone.
            start = Clock::now();
            if (came) {
                capture.toneSeenAfter = std::chrono::duration<double>(start - formatSeen).count();
            }
        }
        // Once the tone has come (with untilTone), harkwire's set-up is done: what it maps or
        // allocates for the stream is in the first size, not in the growth.
        capture.rssStartKb = RssKb(tool);
        const auto end = start + milliseconds(static_cast<long>(run.seconds * 1000));
        if (run.afterTone) {
            run.afterTone();
        }
        double mostAhead = -1e18, leastAhead = 1e18;
        while (Clock::now() < end) {
            const double frames = static_cast<double>(outBytes()) / 8.0;
            const double elapsed = std::chrono::duration<double>(Clock::now() - formatSeen).count();
            // Frames ahead of the clock since the FORMAT line. Example: 96,000 frames read 1.9 s
            // after it is 96,000 - 91,200 = 4,800 frames ahead.
            const double ahead = frames - kRate * elapsed;
            mostAhead = std::max(mostAhead, ahead);
            leastAhead = std::min(leastAhead, ahead);
            if (end - Clock::now() <= milliseconds(500)) { // late in the run, where a drift has added up
                capture.clockOffsetFrames = std::max(capture.clockOffsetFrames, ahead);
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
        // The spread between the most and least ahead is the backlog that built up and later
        // cleared; a steady offset cancels out.
        capture.heldFrames = std::max(0.0, mostAhead - leastAhead);
        capture.rssEndKb = RssKb(tool);
        kill(tool, run.stopSignal);
    };
    capture.result = RunProcess(launch);
    return capture;
}

std::vector<pid_t> ListedPids(const std::string& json)
{
    std::vector<pid_t> pids;
    // Parsing with exceptions off yields a discarded value on bad input, which is not an array, so
    // no pids come back. A row without "pid" still throws from at().
    const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    for (const nlohmann::json& row : parsed.is_array() ? parsed : nlohmann::json::array()) {
        pids.push_back(row.at("pid").get<pid_t>());
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

bool Contains(const std::string& haystack, const std::string& text, size_t count)
{
    size_t found = 0;
    // Searching on from at + 1 counts overlapping occurrences: "aa" is found three times in
    // "aaaa".
    for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1)) {
        ++found;
    }
    return found >= count;
}

bool WaitForText(const std::function<std::string()>& errSoFar, const std::string& text, size_t count)
{
    return WaitFor([&] { return Contains(errSoFar(), text, count); }, milliseconds(20000));
}

ProcessResult RunApp(const std::vector<std::string>& args,
                     const std::function<void(pid_t, const std::function<std::string()>&)>& whileRunning)
{
    ProcessSpec launch;
    launch.argv = {HARKWIRE_APP_BINARY};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = ToolEnvironment(Kind());
    launch.timeout = milliseconds(60000);
    SetToolSanitizerOptions(launch);
    launch.whileRunning = [&](pid_t pid, const std::function<std::string()>& errSoFar, const std::function<size_t()>&) {
        whileRunning(pid, errSoFar);
    };
    return RunProcess(launch);
}

Capture RunCapture(pid_t target, const char* mode, double seconds, int stopSignal, std::function<void()> afterFormat)
{
    CaptureRun run;
    run.argv = {HARKWIRE_BINARY, std::to_string(target), mode};
    run.seconds = seconds;
    run.stopSignal = stopSignal;
    run.afterFormat = std::move(afterFormat);
    return RunCapture(run);
}

AudioServer* ServerTest::server_ = nullptr;
bool ServerTest::ready_ = false;
pid_t ServerTest::keeper_ = -1;

void ServerTest::SetUpTestSuite()
{
    server_ = new AudioServer(Kind(), MakeTempDir("pulse-server"));
    ready_ = server_->Start();
    if (ready_) {
        // Started once, so every test of the suite shares the reader.
        keeper_ = server_->StartShortBlockReader(); // one for the whole suite
    }
}

void ServerTest::TearDownTestSuite()
{
    // The reader is stopped and reaped before the server is deleted.
    if (keeper_ > 0) {
        kill(keeper_, SIGTERM);
        Reap(keeper_);
        keeper_ = -1;
    }
    delete server_;
    server_ = nullptr;
    ready_ = false;
}

void ServerTest::SetUp()
{
    ASSERT_TRUE(ready_) << server_->Why();
    // Exported for each test, as every test needs the server's settings in its environment.
    server_->Export();
}

void ServerTest::TearDown() { StopPlayers(); }

pid_t ServerTest::Play(const std::vector<std::string>& argv)
{
    const pid_t pid = Spawn(argv);
    players_.push_back(pid);
    return pid;
}

void ServerTest::StopPlayers()
{
    for (pid_t pid : players_) {
        // Each player is reaped after SIGTERM so that none outlasts the test or stays a zombie.
        kill(pid, SIGTERM);
        Reap(pid);
    }
    players_.clear();
}
