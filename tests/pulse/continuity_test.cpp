// Nothing is missing: a 20 s tone and a 20 s stereo sweep, played through the private server while
// one core is kept busy, come out of harkwire whole. The server's own recording client captures
// the same stream beside it, and harkwire must do no worse. Inside the span in which the stream
// played: no run of exact digital silence of 1 ms or more; the tone's waveform runs on without a
// break (a frame lost or added anywhere shows as a jump of phase); the span is as long as what was
// played (the stream starts with a lead of silence, so both captures are on it before the signal
// starts); the level is the one played; and in every 50 ms window
// both channels have the frequencies the signal has at one moment, a moment that never goes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "tests/pulse/audio_server.h"
#include "tests/pulse/capture_comparison.h"
#include "tests/support/process.h"

namespace {

using std::chrono::milliseconds;

constexpr double kRate = 48000.0;
constexpr double kSeconds = 20.0;
constexpr size_t kPlayedFrames = 960000; // kSeconds x kRate
constexpr size_t kWindow = 2400; // 50 ms
// The stream plays this long before the signal starts, so that harkwire's tap and the reference
// are both on it (a tap is put on a stream once the stream exists) before the first frame counts.
constexpr double kLeadSeconds = 1.5;

struct Played {
    const char* name;
    const char* synth;                // sox synth arguments, one sine a channel
    double leftFrom, leftTo;          // an exponential sweep, or a steady tone when equal
    double rightFrom, rightTo;
};

const Played kSignals[] = {
    // 441 Hz: no drop shorter than a third of a second leaves its phase where it was.
    {"Tone", "sine 441 sine 441", 441, 441, 441, 441},
    {"StereoSweep", "sine 200-2000 sine 2000-200", 200, 2000, 2000, 200},
};

// The frequency an exponential sweep from `from` to `to` over kSeconds has at `t` seconds.
double SweepAt(double from, double to, double t)
{
    return from * std::pow(to / from, t / kSeconds);
}

// Zero crossings over the window, read as a frequency (accurate to a few per cent for one sine).
double CrossingFrequency(const std::vector<float>& samples, size_t first, size_t count)
{
    size_t crossings = 0;
    for (size_t i = first + 1; i < first + count; ++i) {
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    }
    return static_cast<double>(crossings) / 2.0 / (static_cast<double>(count) / kRate);
}

struct Verdict {
    size_t first = 0, last = 0;      // frames that are not silence, first and last
    size_t silentRuns = 0;           // runs of 1 ms or more of exact silence between them
    size_t silentFrames = 0;
    size_t longestRun = 0;
    size_t breaks = 0;               // steady tone only: frames where its waveform jumps (not into silence)
    size_t firstBreak = 0;
    size_t offTrack = 0, windows = 0; // 50 ms windows whose frequency left the signal's
    std::string firstOffTrack;
    double rms = 0;
};

Verdict Judge(const std::string& bytes, const Played& played)
{
    Verdict verdict;
    const size_t frames = bytes.size() / 8;
    std::vector<float> left(frames), right(frames);
    for (size_t i = 0; i < frames; ++i) {
        std::memcpy(&left[i], bytes.data() + i * 8, 4);
        std::memcpy(&right[i], bytes.data() + i * 8 + 4, 4);
    }
    auto silent = [&](size_t i) { return left[i] == 0.0f && right[i] == 0.0f; };
    while (verdict.first < frames && silent(verdict.first)) {
        ++verdict.first;
    }
    verdict.last = frames;
    while (verdict.last > verdict.first && silent(verdict.last - 1)) {
        --verdict.last;
    }
    double energy = 0;
    for (size_t i = verdict.first, run = 0; i < verdict.last; ++i) {
        energy += static_cast<double>(left[i]) * left[i] + static_cast<double>(right[i]) * right[i];
        run = silent(i) ? run + 1 : 0;
        verdict.longestRun = std::max(verdict.longestRun, run);
        if (run == kOneMs) {
            ++verdict.silentRuns;
            verdict.silentFrames += kOneMs;
        } else if (run > kOneMs) {
            ++verdict.silentFrames;
        }
    }
    if (played.leftFrom == played.leftTo) {
        // A sine obeys x[n+1] = 2 cos(w) x[n] - x[n-1] to within the server's rounding. The edges of
        // a run of silence are judged with the silence, not here.
        const double twoCos = 2.0 * std::cos(2.0 * M_PI * played.leftFrom / kRate);
        for (size_t i = verdict.first + 1; i + 1 < verdict.last; ++i) {
            const bool edge = silent(i - 1) || silent(i) || silent(i + 1);
            if (!edge && std::fabs(twoCos * left[i] - left[i - 1] - left[i + 1]) > 0.01 && verdict.breaks++ == 0) {
                verdict.firstBreak = i + 1 - verdict.first;
            }
        }
    }
    const size_t span = verdict.last - verdict.first;
    // The level of the sound: the server's runs of silence (a starved player) are not the signal's.
    const size_t sound = span - std::min(span, verdict.silentFrames);
    verdict.rms = sound > 0 ? std::sqrt(energy / (2.0 * static_cast<double>(sound))) : 0;
    // Each 50 ms window read on its own, so that the judgement needs no alignment with the player
    // (the server's own client starts in mid-stream): the left channel's frequency says how far
    // into the signal the window is; the right channel must have the frequency it had then, and
    // the signal must not go back in time. Windows holding a run of silence are judged above.
    double lastAt = -1.0;
    for (size_t start = verdict.first; start + kWindow <= verdict.last; start += kWindow) {
        size_t zeros = 0;
        for (size_t i = start; i < start + kWindow; ++i) {
            zeros += silent(i);
        }
        if (zeros >= kOneMs) {
            continue;
        }
        const double gotLeft = CrossingFrequency(left, start, kWindow);
        const double gotRight = CrossingFrequency(right, start, kWindow);
        const bool steady = played.leftFrom == played.leftTo;
        const double at = steady ? 0.0
                                 : kSeconds * std::log(gotLeft / played.leftFrom) / std::log(played.leftTo / played.leftFrom);
        const double wantLeft = steady ? played.leftFrom : gotLeft;
        const double wantRight = SweepAt(played.rightFrom, played.rightTo, std::clamp(at, 0.0, kSeconds));
        ++verdict.windows;
        const bool off = std::fabs(gotLeft / wantLeft - 1.0) > 0.05 || std::fabs(gotRight / wantRight - 1.0) > 0.08 ||
                         at < -0.5 || at > kSeconds + 0.5 || at < lastAt - 1.0;
        lastAt = std::max(lastAt, at);
        if (off && verdict.offTrack++ == 0) {
            verdict.firstOffTrack = std::to_string(static_cast<double>(start - verdict.first) / kRate) + " s in: " +
                                    std::to_string(gotLeft) + " / " + std::to_string(gotRight) + " Hz, wanted " +
                                    std::to_string(wantLeft) + " / " + std::to_string(wantRight);
        }
    }
    return verdict;
}

// How many of the machine's cores are idle, measured over `span`.
double IdleCores(milliseconds span)
{
    auto read = [](double* idle, double* total) {
        std::istringstream line(ReadFile("/proc/stat").substr(0, 256));
        std::string cpu;
        line >> cpu;
        *idle = *total = 0;
        double ticks = 0;
        for (int field = 0; field < 8 && line >> ticks; ++field) {
            *total += ticks;
            *idle += (field == 3 || field == 4) ? ticks : 0; // idle, iowait
        }
    };
    double idle0, total0, idle1, total1;
    read(&idle0, &total0);
    std::this_thread::sleep_for(span);
    read(&idle1, &total1);
    const double cores = static_cast<double>(std::thread::hardware_concurrency());
    return total1 > total0 ? cores * (idle1 - idle0) / (total1 - total0) : cores;
}

// A loop that keeps one core busy for as long as it lives, so long as that leaves the machine half a
// core idle: none when scripts/under-load.sh runs one already, nor beside any other work that keeps a
// core busy (one core busy, not two). With every core of a virtual machine busy, its host was seen to
// hold a core still for up to 100 ms at a time (36 ticks of steal a minute with two loops on two
// cores, 1 with one), and a real-time thread woken onto that core waits that long: the graph's
// cycles go on without it.
struct BusyCore {
    double idle = std::getenv("HARKWIRE_BUSY_LOOP") != nullptr ? 0.0 : IdleCores(milliseconds(500));
    pid_t pid = idle < 1.5 ? 0 : Spawn({"/bin/sh", "-c", "while :; do :; done"});
    ~BusyCore()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            Reap(pid);
        }
    }
};

// The server's reference client on the one stream that plays, reading it the way harkwire does, so
// that what the server does to its readers shows in both: parec on the stream's monitor, or, where
// harkwire captures natively, pw-record on the player's node, which is named after `player`.
pid_t StartReference(const AudioServer& server, const std::string& player, int* out)
{
    std::vector<std::string> argv;
    if (ToolCapturesNatively(server.Kind())) {
        WaitFor([&] { return system(("pw-cli ls Node 2>/dev/null | grep -q '\"" + player + "\"'").c_str()) == 0; },
                milliseconds(5000));
        argv = {"pw-record", "--target", player, "--format", "f32", "--rate", "48000", "--channels", "2", "-"};
    } else {
        ProcessResult listed;
        WaitFor([&] { return !(listed = server.Pactl({"list", "short", "sink-inputs"})).out.empty(); }, milliseconds(5000));
        argv = {"parec", "--latency-msec=10", "--format=float32le", "--rate=48000", "--channels=2", "--raw",
                "--monitor-stream=" + listed.out.substr(0, listed.out.find('\t'))};
    }
    return Spawn(argv, out);
}

class Continuity : public testing::TestWithParam<Played> {
protected:
    static void SetUpTestSuite()
    {
        server_ = new AudioServer(KindFromEnvironment(), MakeTempDir("continuity-server"));
        ready_ = server_->Start();
    }
    static void TearDownTestSuite() { delete server_; }
    void SetUp() override
    {
        ASSERT_TRUE(ready_) << "the test's audio server did not start: " << server_->Why();
        server_->Export();
    }

    static AudioServer* server_;
    static bool ready_;
};
AudioServer* Continuity::server_ = nullptr;
bool Continuity::ready_ = false;

TEST_P(Continuity, EveryFramePlayedComesOutOnceWithABusyCore)
{
    const Played& played = GetParam();
    const std::string file = server_->Dir() + "/" + played.name + ".wav";
    const std::string synth = std::string("sox -n -r 48000 -c 2 -b 32 -e floating-point ") + file + " synth " +
                              std::to_string(kSeconds) + " " + played.synth + " vol 0.3 pad " + std::to_string(kLeadSeconds);
    ASSERT_EQ(std::system(synth.c_str()), 0) << synth;
    // The signal as played, without its lead, as raw frames: what each capture is read against.
    const std::string raw = server_->Dir() + "/" + played.name + ".f32";
    const std::string trim = "sox " + file + " -t f32 " + raw + " trim " +
                             std::to_string(static_cast<size_t>(kLeadSeconds * kRate)) + "s";
    ASSERT_EQ(std::system(trim.c_str()), 0) << trim;
    const std::string playedBytes = ReadFile(raw);
    Frames playedFrames(playedBytes.size() / sizeof(float));
    std::memcpy(playedFrames.data(), playedBytes.data(), playedFrames.size() * sizeof(float));
    ASSERT_EQ(playedFrames.size(), kPlayedFrames * 2) << trim;

    BusyCore busy;
    ASSERT_GE(busy.pid, 0) << "the busy loop could not start";
    std::printf("%.2f cores idle: %s\n", busy.idle, busy.pid > 0 ? "the test keeps one busy" : "busy enough already");
    // The player starts once the capture runs, so the whole of it falls inside the capture.
    const std::string go = server_->Dir() + "/go-" + played.name;
    // Through PipeWire's PulseAudio server the player keeps 200 ms in hand: with paplay's own default
    // a busy core starved its stream now and then, and the server then handed each reader that
    // stream differently (both captures were seen with their two channels a cycle apart, at
    // different places), so no reader could witness another's losses. It is the capture that is judged here.
    const std::string player = server_->NativePlayers() ? "pw-play" : "paplay";
    const std::string options = server_->Kind() == ServerKind::PipeWire ? " --latency-msec=200" : "";
    const pid_t target = Spawn({"/bin/sh", "-c", "while [ ! -e " + go + " ]; do sleep 0.01; done; exec " + player +
                                                     options + " " + file});
    ASSERT_GT(target, 0);

    ProcessSpec launch;
    launch.argv = {HARKWIRE_BINARY, std::to_string(target), "include"};
    launch.env = ToolEnvironment(server_->Kind());
    // Its record of cycles its data thread ran late, printed if the capture is found wanting.
    const std::string trace = server_->Dir() + "/trace-" + played.name;
    launch.env["HARKWIRE_START_TRACE"] = trace;
    launch.timeout = milliseconds(90000); // a watchdog: the capture itself lasts about 21 s
    SetToolSanitizerOptions(launch);
    bool sawFormat = false;
    int playerStatus = -1;
    // The server's own recording client captures the same stream beside harkwire: what the server
    // itself put into the stream (PipeWire fills a stream that misses its turn under load with
    // silence) is in its capture too, and is not harkwire's to answer for.
    std::atomic<int> referenceOut{-1};
    std::atomic<bool> playerDone{false};
    pid_t reference = -1;
    launch.whileRunning = [&](pid_t pid, const std::function<std::string()>& err, const std::function<size_t()>&) {
        sawFormat = WaitFor([&] { return err().find("FORMAT 48000 2 32\n") != std::string::npos; }, milliseconds(15000));
        WriteFile(go, "");
        if (sawFormat) {
            int fd = -1;
            reference = StartReference(*server_, player, &fd);
            referenceOut = fd;
            playerStatus = Reap(target);
            std::this_thread::sleep_for(milliseconds(500)); // what the server still had in hand
        }
        playerDone = true;
        kill(pid, SIGINT);
        if (reference > 0) {
            kill(reference, SIGINT);
        }
    };
    std::string referenceBytes;
    std::thread referenceReader([&] {
        // The reference's pipe is there once the player has started; read it to its end.
        WaitFor([&] { return referenceOut >= 0 || playerDone; }, milliseconds(60000));
        char buffer[65536];
        for (ssize_t got; referenceOut >= 0 && (got = read(referenceOut, buffer, sizeof buffer)) > 0;) {
            referenceBytes.append(buffer, static_cast<size_t>(got));
        }
    });
    const ProcessResult result = RunProcess(launch);
    if (reference > 0) {
        Reap(reference);
    }
    referenceReader.join();
    if (referenceOut >= 0) {
        close(referenceOut);
    }
    if (playerStatus < 0) {
        kill(target, SIGKILL);
        Reap(target);
    }
    ASSERT_TRUE(sawFormat) << result.err;
    ASSERT_EQ(playerStatus, 0) << player << " failed";
    EXPECT_EQ(result.status, 0) << result.err;

    if (const char* keep = std::getenv("HARKWIRE_KEEP_CAPTURE")) { // for a look with sox or a script
        const char* kind = std::getenv("HARKWIRE_TEST_SERVER");
        const std::string name = std::string(keep) + "/" + (kind != nullptr ? kind : "pulseaudio") + "-" + played.name;
        WriteFile(name + ".f32", result.out);
        WriteFile(name + ".reference.f32", referenceBytes);
        WriteFile(name + ".played.f32", playedBytes);
    }
    const Verdict verdict = Judge(result.out, played);
    const Verdict server = Judge(referenceBytes, played);
    std::printf("%s: harkwire %zu silent runs (%zu ms), %zu breaks, %zu frames; the server's own client %zu (%zu ms), "
                "%zu, %zu\n",
                played.name, verdict.silentRuns, verdict.silentFrames / 48, verdict.breaks, verdict.last - verdict.first,
                server.silentRuns, server.silentFrames / 48, server.breaks, server.last - server.first);
    const size_t span = verdict.last - verdict.first;
    RecordProperty("silent_runs", static_cast<int>(verdict.silentRuns));
    RecordProperty("span_frames", static_cast<int>(span));
    // Both are on the stream before the signal starts: what the server did to the stream is in the
    // reference's capture too, and harkwire may show no more of it.
    const size_t serverSpan = server.last - server.first;
    auto frames = [](const std::string& bytes) {
        Frames samples(bytes.size() / sizeof(float));
        std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
        return samples;
    };
    // Frames are counted from each capture's first sound; a steady tone repeats itself every
    // 16,000 frames, so where one is in it is known only to that.
    const Comparison compared = Compare(frames(result.out), frames(referenceBytes), playedFrames);
    ASSERT_TRUE(compared.aligned) << "harkwire's capture and the server's own client's part " << compared.at
                                  << " frames in and do not agree again: " << compared.parting;
    // Only sound counts here: harkwire's silence where the reference has sound would otherwise
    // excuse the very sound it replaced. The walk starts and ends at the first and last sound of
    // each capture, so a loss of the reference's in the signal's first or last cycles is not seen
    // there; harkwire's at the start is (one run, two cycles at the first sound, against the
    // reference's one in mid-stream and one at an edge). What the reference lost in all is the
    // played signal less its sound.
    size_t referenceLost = 0;
    for (const size_t frames : compared.onlyHarkwireSound) {
        referenceLost += frames;
    }
    const size_t serverSound = serverSpan - std::min(serverSpan, server.silentFrames);
    referenceLost = std::max(referenceLost, kPlayedFrames - 1 - std::min(kPlayedFrames - 1, serverSound));
    EXPECT_LE(compared.lost, referenceLost) << "frames of sound the server's own client has and harkwire does not, first "
                                            << compared.firstLost << " frames in; frames of sound that client lost in all: "
                                            << referenceLost << "; there: " << compared.lostThere;
    // Where the reference lost a stretch, harkwire's must be what was played there; silence only
    // harkwire has must be whole cycles of the server's (a player that missed its turn), which the
    // reference missed. On a server that works in no such cycles (PulseAudio) there is none.
    for (const std::string& fault : compared.faults) {
        ADD_FAILURE() << fault;
    }
    if (!compared.faults.empty()) {
        std::printf("%s, harkwire %zu ms of silence inside the stream, longest run %zu frames; the server's own client %zu "
                    "ms. At the first: %s\n",
                    played.name, verdict.silentFrames / kOneMs, verdict.longestRun, server.silentFrames / kOneMs,
                    compared.parting.c_str());
    }
    EXPECT_LE(verdict.breaks, server.breaks) << "the waveform jumps " << verdict.breaks << " times, first "
                                             << verdict.firstBreak << " frames in; in the server's own client's capture "
                                             << server.breaks << " times";
    // The sine's first frame is 0: the played sound spans kPlayedFrames - 1 frames. Silence the
    // server put into the stream (judged above) makes it longer; nothing else may.
    EXPECT_LE(span, kPlayedFrames - 1 + kOneMs + verdict.silentFrames) << "frames added";
    // Sound (the span less the server's runs of silence) is compared: pw-play was seen to end a
    // stream 1,856 frames short, in both captures.
    const size_t sound = span - verdict.silentFrames;
    EXPECT_GE(sound + kOneMs, std::min(kPlayedFrames - 1, serverSound))
        << "frames lost: " << sound << " of " << kPlayedFrames - 1 << " frames of sound, the server's own client "
        << serverSound;
    EXPECT_NEAR(20.0 * std::log10(verdict.rms / (0.3 / std::sqrt(2.0))), 0.0, 1.0) << "the level of what was played";
    EXPECT_GE(verdict.windows, 300u) << "too few windows without silence to judge the signal";
    EXPECT_LE(verdict.offTrack, server.offTrack) << verdict.offTrack << " of " << verdict.windows
                                                 << " windows off the signal, first " << verdict.firstOffTrack
                                                 << "; the server's own client " << server.offTrack << " of "
                                                 << server.windows << ", first " << server.firstOffTrack;
    if (HasFailure()) {
        std::istringstream lines(ReadFile(trace));
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" late: ") != std::string::npos) {
                std::printf("harkwire's trace: %s\n", line.c_str());
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Played, Continuity, testing::ValuesIn(kSignals),
                         [](const testing::TestParamInfo<Played>& info) { return std::string(info.param.name); });

} // namespace
