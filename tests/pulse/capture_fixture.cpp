#include "tests/pulse/capture_fixture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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

std::string Player() { return HARKWIRE_TONE_PLAYER; }

std::vector<float> Left(const std::string& bytes, double from, double to)
{
    const size_t frames = bytes.size() / 8;
    const size_t first = std::min(frames, static_cast<size_t>(from * kRate));
    const size_t last = std::min(frames, static_cast<size_t>(to * kRate));
    std::vector<float> left;
    for (size_t i = first; i < last; ++i) {
        float value;
        std::memcpy(&value, bytes.data() + i * 8, sizeof value);
        left.push_back(value);
    }
    return left;
}

double PowerDb(const std::vector<float>& samples, double frequency)
{
    const double coefficient = 2.0 * std::cos(2.0 * M_PI * frequency / kRate);
    double total = 0;
    for (size_t start = 0; start + kBlock <= samples.size(); start += kBlock) {
        double s1 = 0, s2 = 0;
        for (size_t i = 0; i < kBlock; ++i) {
            const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / (kBlock - 1));
            const double s0 = samples[start + i] * hann + coefficient * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        total += s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    }
    return total > 1e-30 ? 10.0 * std::log10(total) : -300.0;
}

double ReferenceDb(size_t samples)
{
    const double perBlock = 0.3 * static_cast<double>(kBlock) / 4.0; // amplitude x N/2 x Hann's gain 1/2
    return 10.0 * std::log10(static_cast<double>(samples / kBlock) * perBlock * perBlock);
}

float Peak(const std::vector<float>& samples)
{
    float peak = 0;
    for (float x : samples) {
        peak = std::max(peak, std::fabs(x));
    }
    return peak;
}

double OnsetSeconds(const std::vector<float>& samples, double frequency)
{
    const double threshold = ReferenceDb(kBlock) - 20.0;
    for (size_t start = 0; start + kBlock <= samples.size(); start += kPacketFrames) {
        const std::vector<float> block(samples.begin() + static_cast<long>(start),
                                       samples.begin() + static_cast<long>(start + kBlock));
        if (PowerDb(block, frequency) >= threshold) {
            return static_cast<double>(start) / kRate;
        }
    }
    return -1;
}

double LongestSilenceSeconds(const std::vector<float>& samples)
{
    size_t longest = 0, run = 0;
    for (float x : samples) {
        run = x == 0.0f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return static_cast<double>(longest) / kRate;
}

Capture RunCapture(const CaptureRun& run)
{
    Capture capture;
    ProcessSpec launch;
    launch.argv = run.argv;
    launch.env = ToolEnvironment(Kind());
    launch.timeout = milliseconds(20000);
    launch.whileRunning = [&](pid_t pid, const std::function<std::string()>& err, const std::function<size_t()>& outBytes) {
        capture.sawFormat = WaitFor([&] { return err().find("FORMAT 48000 2 32\n") != std::string::npos; }, milliseconds(8000));
        const auto formatSeen = Clock::now();
        const pid_t tool = run.toStop ? run.toStop(pid) : pid;
        if (!capture.sawFormat || tool <= 0) {
            kill(pid, SIGKILL);
            return;
        }
        if (run.afterFormat) {
            run.afterFormat();
        }
        std::this_thread::sleep_for(milliseconds(300));
        capture.rssStartKb = RssKb(tool);
        const auto end = formatSeen + milliseconds(static_cast<long>(run.seconds * 1000));
        while (Clock::now() < end) {
            const double frames = static_cast<double>(outBytes()) / 8.0;
            const double elapsed = std::chrono::duration<double>(Clock::now() - formatSeen).count();
            if (elapsed >= run.seconds - 0.5) { // late in the run, where a drift has added up
                capture.clockOffsetFrames = std::max(capture.clockOffsetFrames, frames - kRate * elapsed);
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
        capture.rssEndKb = RssKb(tool);
        kill(tool, run.stopSignal);
    };
    capture.result = RunProcess(launch);
    return capture;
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
    if (ready_ && Kind() == ServerKind::PulseAudio) {
        // The null sink renders in blocks of up to 2 s while no reader asks for less; a
        // low-latency reader for the whole suite spares each capture the wait for the block's end.
        keeper_ = Spawn({"parec", "--latency-msec=5", "--format=u8", "--rate=8000", "--channels=1", "-d", "null.monitor"});
        std::this_thread::sleep_for(milliseconds(2200));
    }
}

void ServerTest::TearDownTestSuite()
{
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
        kill(pid, SIGTERM);
        Reap(pid);
    }
    players_.clear();
}
