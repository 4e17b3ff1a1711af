// harkwire-app --as-source against a real server: the device as the server lists it (a source, not
// a monitor, described by its label, never the default, gone at a stop), what a killed run left,
// two devices at once, and what a reader of the device gets (parec through a PulseAudio server,
// pw-record natively): the target's tones in place or everything but them, across a restart of the
// target, with the player's own output untouched.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>
#include <unistd.h>

#include "tests/pulse/capture_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A real-time wait for the program's own progress, never a measure: ten times what a run takes.
constexpr milliseconds kWatchdog{20000};

// The players' tones: the target's differs on each channel, and so does the other player's.
constexpr double kTargetLeft = 440, kTargetRight = 660;
constexpr double kOtherLeft = 1000, kOtherRight = 1500;

std::vector<float> Channel(const std::string& bytes, int channel, double from, double to)
{
    std::vector<float> samples;
    const size_t frames = bytes.size() / 8;
    const size_t first = static_cast<size_t>(std::max(0.0, from) * kRate);
    const size_t last = std::min(frames, static_cast<size_t>(to * kRate));
    for (size_t i = first; i < last; ++i) {
        float value = 0;
        std::memcpy(&value, bytes.data() + i * 8 + channel * 4, 4);
        samples.push_back(value);
    }
    return samples;
}

// The name the device gets for the labels these tests use (letters, digits, spaces, dashes and
// apostrophes).
std::string NameFor(const std::string& label)
{
    std::string name = "harkwire.";
    for (char c : label) {
        name += c == ' ' || c == '\'' ? '_' : c;
    }
    return name;
}

struct ListedSource {
    std::string name, description;
    bool monitor = false;
};

// A program that records the device as a user's would, from its start until Stop, with the time its
// first bytes came.
class DeviceReader {
public:
    // `ofSink`: `device` is a sink, recorded as its user hears it (through a PulseAudio server, name
    // its monitor).
    DeviceReader(const std::string& device, bool native, bool ofSink = false)
    {
        const std::vector<std::string> argv =
            native ? std::vector<std::string>{"pw-record", "--target", device, "-P",
                                              ofSink ? "{ stream.capture.sink = true }" : "{ }", "--rate", "48000",
                                              "--channels", "2", "--format", "f32", "--latency", "10ms", "-"}
                   : std::vector<std::string>{"parec", "-d", device, "--format=float32le", "--rate=48000",
                                              "--channels=2", "--latency-msec=10"};
        int fd = -1;
        pid_ = Spawn(argv, &fd);
        thread_ = std::thread([this, fd] {
            char buffer[65536];
            ssize_t got;
            while ((got = read(fd, buffer, sizeof buffer)) > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (bytes_.empty()) {
                    firstAt_ = Clock::now();
                }
                bytes_.append(buffer, static_cast<size_t>(got));
            }
            close(fd);
        });
    }
    ~DeviceReader() { Stop(); }

    size_t Size()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_.size();
    }
    // Ends the reader and returns whole frames of what it got.
    std::string Stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGINT);
            Reap(pid_);
            pid_ = -1;
            thread_.join();
        }
        return bytes_.substr(0, bytes_.size() / 8 * 8);
    }
    Clock::time_point FirstAt() const { return firstAt_; }

private:
    pid_t pid_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::string bytes_;
    Clock::time_point firstAt_{};
};

class AppSource : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        static int count = 0;
        ++count;
        const std::string tag = std::to_string(getpid()) + "-" + std::to_string(count);
        program_ = "hwsrc-" + tag;
        other_ = "hwsrc-other-" + tag;
        label_ = "Call sound " + tag;
        for (const std::string& name : {program_, other_}) {
            std::error_code failed;
            std::filesystem::copy_file(Player(), server_->Dir() + "/" + name,
                                       std::filesystem::copy_options::overwrite_existing, failed);
            ASSERT_FALSE(failed) << failed.message();
        }
    }

    std::string Copy(const std::string& name) const { return server_->Dir() + "/" + name; }
    bool Native() const { return Kind() == ServerKind::PipeWireNative; }
    static std::string Tones(double left, double right)
    {
        return std::to_string(static_cast<int>(left)) + "/" + std::to_string(static_cast<int>(right));
    }

    // harkwire-app started beside the test (for two at once), its standard error in `log`.
    pid_t Start(const std::vector<std::string>& args, const std::string& log)
    {
        std::vector<std::string> argv = {"env"};
        for (const auto& entry : ToolEnvironment(Kind())) {
            argv.push_back(entry.first + "=" + entry.second);
        }
        argv.push_back(HARKWIRE_APP_BINARY);
        argv.insert(argv.end(), args.begin(), args.end());
        return Spawn(argv, nullptr, log);
    }

    std::vector<ListedSource> Sources() const
    {
        std::vector<ListedSource> sources;
        const ProcessResult listed = server_->Pactl({"list", "sources"});
        static const std::regex field(R"(^\s*(Name|Description|Monitor of Sink): (.*)$)");
        std::istringstream lines(listed.out);
        std::string line;
        while (std::getline(lines, line)) {
            std::smatch match;
            if (line.rfind("Source #", 0) == 0) {
                sources.emplace_back();
            } else if (!sources.empty() && std::regex_match(line, match, field)) {
                if (match[1] == "Name") {
                    sources.back().name = match[2];
                } else if (match[1] == "Description") {
                    sources.back().description = match[2];
                } else {
                    sources.back().monitor = match[2] != "n/a";
                }
            }
        }
        return sources;
    }

    size_t Listed(const std::string& name) const
    {
        size_t count = 0;
        for (const ListedSource& source : Sources()) {
            count += source.name == name ? 1 : 0;
        }
        return count;
    }

    std::string DefaultSource() const { return server_->Pactl({"get-default-source"}).out; }

    // The node of that name in pw-dump: its media class and description; empty when none.
    std::pair<std::string, std::string> DumpedNode(const std::string& name) const
    {
        ProcessSpec dump;
        dump.argv = {"/usr/bin/pw-dump"};
        dump.env = server_->Env();
        dump.timeout = milliseconds(10000);
        const nlohmann::json objects = nlohmann::json::parse(RunProcess(dump).out, nullptr, false);
        for (const auto& object : objects.is_array() ? objects : nlohmann::json::array()) {
            const auto props = object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
            if (props.value("node.name", "") == name) {
                return {props.value("media.class", ""), props.value("node.description", "")};
            }
        }
        return {};
    }

    std::string program_, other_, label_;
};

TEST_F(AppSource, ListedAsAnInputDescribedByItsLabelNeverTheDefaultAndGoneAtTheStop)
{
    // An apostrophe shows the label as given natively; a PulseAudio server's module arguments hold
    // it as its typographic kin.
    const std::string label = label_ + " Bob's";
    const std::string name = NameFor(label);
    const std::string described = Native() ? label : label_ + " Bob\u2019s";
    const std::string before = DefaultSource();
    ASSERT_FALSE(before.empty());
    std::string during;
    Clock::time_point stopped;
    const ProcessResult run = RunApp({program_, "--as-source", label}, [&](pid_t app, const std::function<std::string()>& err) {
        ASSERT_TRUE(WaitForText(err, "[app] source name=" + name)) << err();
        bool found = false;
        for (const ListedSource& source : Sources()) {
            if (source.name == name) {
                found = true;
                EXPECT_EQ(source.description, described);
                EXPECT_FALSE(source.monitor) << "a monitor is hidden from browsers";
            }
        }
        EXPECT_TRUE(found) << server_->Pactl({"list", "sources", "short"}).out;
        if (Kind() != ServerKind::PulseAudio) {
            const auto node = DumpedNode(name);
            EXPECT_EQ(node.first, "Audio/Source");
            if (Native()) {
                EXPECT_EQ(node.second, label);
            }
        }
        // A reader on it, as a call would have, changes nothing either.
        DeviceReader reader(name, Native());
        EXPECT_TRUE(WaitFor([&] { return reader.Size() > 0; }, kWatchdog)) << "the device gave its reader nothing";
        during = DefaultSource();
        reader.Stop();
        stopped = Clock::now();
        kill(app, SIGINT);
    });
    const double stopSeconds = std::chrono::duration<double>(run.endedAt - stopped).count();
    std::printf("stop to exit: %.0f ms\n", stopSeconds * 1000);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(during, before);
    // Gone by the time the program has ended: it waits for the server to say so.
    EXPECT_EQ(Listed(name), 0u) << server_->Pactl({"list", "sources", "short"}).out;
    EXPECT_EQ(DefaultSource(), before);
    EXPECT_LT(stopSeconds, 10.0) << "watchdog: a stop takes well under a second";
}

TEST_F(AppSource, ClosingThePipeOnStandardOutputStopsItAsASignalWould)
{
    // How a program that started it on a pipe ends it without a signal: standard output carries no
    // samples, but its reader going away is a stop.
    const std::string name = NameFor(label_);
    ProcessSpec launch;
    launch.argv = {HARKWIRE_APP_BINARY, program_, "--as-source", label_};
    launch.env = ToolEnvironment(Kind());
    launch.timeout = milliseconds(60000);
    launch.closeOutAfter = 0;
    SetToolSanitizerOptions(launch);
    const ProcessResult run = RunProcess(launch);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Contains(run.err, "[app] source name=" + name)) << run.err;
    EXPECT_EQ(Listed(name), 0u);
}

TEST_F(AppSource, AKilledRunsDeviceIsRemovedAtTheNextStartWithALine)
{
    const std::string name = NameFor(label_);
    pid_t killed = 0;
    const ProcessResult first = RunApp({program_, "--as-source", label_}, [&](pid_t app, const std::function<std::string()>& err) {
        ASSERT_TRUE(WaitForText(err, "[app] source name=" + name)) << err();
        killed = app;
        kill(app, SIGKILL);
    });
    ASSERT_EQ(first.signal, SIGKILL);
    // A PulseAudio server's module outlives its client; natively the node goes with it.
    const bool leftOver = Listed(name) > 0;
    EXPECT_EQ(leftOver, !Native()) << server_->Pactl({"list", "sources", "short"}).out;

    size_t listedWhileRunning = 0;
    const ProcessResult second = RunApp({program_, "--as-source", label_}, [&](pid_t app, const std::function<std::string()>& err) {
        ASSERT_TRUE(WaitForText(err, "[app] source name=" + name)) << err();
        listedWhileRunning = Listed(name);
        kill(app, SIGINT);
    });
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(Contains(second.err, "[app] removed source name=" + name + " left by pid=" + std::to_string(killed) + "\n"),
              leftOver)
        << second.err;
    EXPECT_EQ(listedWhileRunning, 1u);
    EXPECT_EQ(Listed(name), 0u);
}

TEST_F(AppSource, TwoRunsWithDifferentLabelsCarryEachItsOwnTarget)
{
    const std::string secondLabel = label_ + " two";
    const std::string logs[] = {server_->Dir() + "/" + program_ + ".err", server_->Dir() + "/" + other_ + ".err"};
    const pid_t apps[] = {Start({program_, "--as-source", label_}, logs[0]), Start({other_, "--as-source", secondLabel}, logs[1])};
    const std::string names[] = {NameFor(label_), NameFor(secondLabel)};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(WaitForText([&] { return ReadFile(logs[i]); }, "[app] waiting")) << ReadFile(logs[i]);
    }
    EXPECT_EQ(Listed(names[0]), 1u);
    EXPECT_EQ(Listed(names[1]), 1u);
    Play({Copy(program_), Tones(kTargetLeft, kTargetRight), "30", "0", "400"});
    Play({Copy(other_), Tones(kOtherLeft, kOtherRight), "30", "0", "400"});
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(WaitForText([&] { return ReadFile(logs[i]); }, "[app] target")) << ReadFile(logs[i]);
    }
    DeviceReader first(names[0], Native());
    DeviceReader second(names[1], Native());
    ASSERT_TRUE(WaitFor([&] { return first.Size() >= 16 * 48000 && second.Size() >= 16 * 48000; }, kWatchdog));
    const std::string heard[] = {first.Stop(), second.Stop()};
    for (pid_t app : apps) {
        kill(app, SIGINT);
        EXPECT_EQ(Reap(app), 0);
    }
    const double wanted[] = {kTargetLeft, kOtherLeft};
    for (int i = 0; i < 2; ++i) {
        const std::vector<float> left = Channel(heard[i], 0, 0.5, 1e9);
        std::printf("%s: %.0f Hz %.1f dB, %.0f Hz %.1f dB\n", names[i].c_str(), wanted[i], PowerDb(left, wanted[i]),
                    wanted[1 - i], PowerDb(left, wanted[1 - i]));
        EXPECT_GT(PowerDb(left, wanted[i]), PowerDb(left, wanted[1 - i]) + 30) << names[i];
    }
    EXPECT_EQ(Listed(names[0]) + Listed(names[1]), 0u);
}

TEST_F(AppSource, ASecondRunWithTheSameLabelIsRefusedAndTheFirstGoesOn)
{
    const std::string name = NameFor(label_);
    const std::string log = server_->Dir() + "/" + program_ + ".first.err";
    const pid_t first = Start({program_, "--as-source", label_}, log);
    ASSERT_TRUE(WaitForText([&] { return ReadFile(log); }, "[app] source name=" + name)) << ReadFile(log);
    const ProcessResult second = RunApp({other_, "--as-source", label_}, [](pid_t, const std::function<std::string()>&) {});
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_TRUE(Contains(second.err, "[err] --as-source: ")) << second.err;
    EXPECT_FALSE(Contains(second.err, "FORMAT")) << second.err;
    EXPECT_EQ(Listed(name), 1u) << "the first run's device stays";
    kill(first, SIGINT);
    EXPECT_EQ(Reap(first), 0) << ReadFile(log);
    EXPECT_EQ(Listed(name), 0u);
}

struct ContentCase {
    const char* name;
    bool exclude;
};

class AppSourceContent : public AppSource, public testing::WithParamInterface<ContentCase> {};

TEST_P(AppSourceContent, TheDeviceHoldsWhatTheModeTakesInPlaceAndThePlayersKeepTheirOutput)
{
    const ContentCase& c = GetParam();
    const std::string name = NameFor(label_);
    // The sink the players play to, recorded as its user hears it: its monitor through a PulseAudio
    // server, the sink itself for pw-record.
    const std::string sinkMonitor = Kind() == ServerKind::PulseAudio ? "null.monitor"
                                    : Native()                       ? "test_sink"
                                                                     : "test_sink.monitor";
    std::string device, own;
    double added = 0;
    double targetAt = 0; // seconds into the device's reading
    std::vector<std::string> args = {program_, c.exclude ? "exclude" : "include", "--as-source", label_};
    const ProcessResult run = RunApp(args, [&](pid_t app, const std::function<std::string()>& err) {
        ASSERT_TRUE(WaitForText(err, "[app] source name=" + name)) << err();
        // Each player keeps 400 ms at the server: one that a busy machine holds up for longer than
        // its buffer is played as silence, a hole that every recording of it has.
        Play({Player(), Tones(kOtherLeft, kOtherRight), "30", "0", "400"});
        DeviceReader reader(name, Native());
        DeviceReader output(sinkMonitor, Native(), true);
        // The target's tones start after a lead of silence, so that the capture runs by then: the
        // onsets in the device and in the output give the latency the device adds.
        Play({Copy(program_), Tones(kTargetLeft, kTargetRight), "30", "1.5", "400"});
        ASSERT_TRUE(WaitForText(err, "[app] target")) << err();
        // Exclude changes its capture here, which the stream has as a gap: what is judged comes after.
        targetAt = static_cast<double>(reader.Size() / 8) / kRate;
        ASSERT_TRUE(WaitFor([&] { return reader.Size() >= 8 * 48000 * 3 && output.Size() >= 8 * 48000 * 3; }, kWatchdog));
        std::this_thread::sleep_for(milliseconds(1000));
        device = reader.Stop();
        own = output.Stop();
        const double inDevice = OnsetSeconds(Channel(device, 0, 0, 1e9), c.exclude ? kOtherLeft : kTargetLeft);
        const double inOutput = OnsetSeconds(Channel(own, 0, 0, 1e9), c.exclude ? kOtherLeft : kTargetLeft);
        const auto at = [](const DeviceReader& r, double onset) {
            return std::chrono::duration<double>(r.FirstAt().time_since_epoch()).count() + onset;
        };
        if (!c.exclude && inDevice >= 0 && inOutput >= 0) {
            added = at(reader, inDevice) - at(output, inOutput);
        }
        kill(app, SIGINT);
    });
    ASSERT_EQ(run.status, 0) << run.err;
    if (const char* keep = std::getenv("HARKWIRE_KEEP_CAPTURE")) { // for a look with sox or a script
        WriteFile(std::string(keep) + "/" + c.name + ".device.f32", device);
        WriteFile(std::string(keep) + "/" + c.name + ".output.f32", own);
    }
    if (!c.exclude) {
        // Rough: each reader's own start-up is in it. A figure, not a bound (bench/ measures it).
        std::printf("the device's sound came %.0f ms after the output's\n", added * 1000);
    }
    const double keptLeft = c.exclude ? kOtherLeft : kTargetLeft, keptRight = c.exclude ? kOtherRight : kTargetRight;
    // From the kept tone's start on, where every player plays.
    const double onset = OnsetSeconds(Channel(device, 0, 0, 1e9), keptLeft);
    ASSERT_GE(onset, 0) << "the kept tone never came; " << run.err;
    const double from = std::max(onset, targetAt) + 0.3;
    const std::vector<float> left = Channel(device, 0, from, 1e9), right = Channel(device, 1, from, 1e9);
    ASSERT_GT(left.size(), 48000u);
    const double leftOutLeft = c.exclude ? kTargetLeft : kOtherLeft, leftOutRight = c.exclude ? kTargetRight : kOtherRight;
    std::printf("left: %.0f Hz %.1f dB, %.0f Hz %.1f dB; right: %.0f Hz %.1f dB, %.0f Hz %.1f dB\n", keptLeft,
                PowerDb(left, keptLeft), leftOutLeft, PowerDb(left, leftOutLeft), keptRight, PowerDb(right, keptRight),
                leftOutRight, PowerDb(right, leftOutRight));
    EXPECT_GT(PowerDb(left, keptLeft), ReferenceDb(left.size()) - 20);
    EXPECT_GT(PowerDb(right, keptRight), ReferenceDb(right.size()) - 20);
    EXPECT_GT(PowerDb(left, keptLeft), PowerDb(left, leftOutLeft) + 30);
    EXPECT_GT(PowerDb(right, keptRight), PowerDb(right, leftOutRight) + 30);
    // In place: each channel's tone on its own channel only.
    EXPECT_GT(PowerDb(left, keptLeft), PowerDb(left, keptRight) + 30);
    EXPECT_GT(PowerDb(right, keptRight), PowerDb(right, keptLeft) + 30);
    // Nothing missing inside what played (PipeWire's PulseAudio server loses stretches of a
    // monitored stream for any client, so there the holes would be its own). A graph that skips
    // cycles on a loaded machine leaves a hole in the server's own recording of the output too:
    // that is the machine's, seen a fragment (10 ms) wider or narrower in the device, and natively
    // the device's ring may add to it up to its slack (40 ms). A loaded run showed a starved player's
    // hole of 250 ms in the output's recording and 253.5 ms in the device.
    const double deviceHole = LongestSilenceSeconds(left);
    const double outputHole = LongestSilenceSeconds(Channel(own, 0, 2.0, 1e9));
    std::printf("longest silence inside: device %.1f ms, the output's own recording %.1f ms\n", deviceHole * 1000,
                outputHole * 1000);
    if (Kind() != ServerKind::PipeWire) {
        EXPECT_LT(deviceHole, std::max(0.005, outputHole + (Native() ? 0.045 : 0.010)));
    }
    // The user still hears both players where they played.
    const std::vector<float> heard = Channel(own, 0, 2.0, 1e9);
    EXPECT_GT(PowerDb(heard, kTargetLeft), ReferenceDb(heard.size()) - 20) << "the target's own output";
    EXPECT_GT(PowerDb(heard, kOtherLeft), ReferenceDb(heard.size()) - 20) << "the other player's output";
}

INSTANTIATE_TEST_SUITE_P(Modes, AppSourceContent,
                         testing::Values(ContentCase{"Include", false}, ContentCase{"Exclude", true}),
                         [](const testing::TestParamInfo<ContentCase>& info) { return std::string(info.param.name); });

TEST_F(AppSource, ARestartedTargetComesBackIntoTheDeviceItsReaderKeptOpen)
{
    const std::string name = NameFor(label_);
    std::string heard;
    double readFor = 0;
    const ProcessResult run = RunApp({program_, "--as-source", label_}, [&](pid_t app, const std::function<std::string()>& err) {
        ASSERT_TRUE(WaitForText(err, "[app] waiting")) << err();
        DeviceReader reader(name, Native());
        ASSERT_TRUE(WaitFor([&] { return reader.Size() > 0; }, kWatchdog));
        const auto from = Clock::now();
        // Tones of 2 s: under ThreadSanitizer with a core busy a capture's start cost 0.6 s of one.
        Reap(Spawn({Copy(program_), Tones(kTargetLeft, kTargetRight), "2.0", "0", "400"}));
        ASSERT_TRUE(WaitForText(err, "[app] gone")) << err();
        std::this_thread::sleep_for(milliseconds(600));
        Reap(Spawn({Copy(program_), Tones(kOtherLeft, kOtherRight), "2.0", "0", "400"}));
        ASSERT_TRUE(WaitForText(err, "[app] gone", 2)) << err();
        std::this_thread::sleep_for(milliseconds(300));
        heard = reader.Stop();
        readFor = std::chrono::duration<double>(Clock::now() - from).count();
        kill(app, SIGINT);
    });
    ASSERT_EQ(run.status, 0) << run.err;
    // The reader got the stream all along: as long as it read, less its own start.
    const double frames = static_cast<double>(heard.size() / 8);
    EXPECT_GT(frames, (readFor - 0.5) * kRate) << "read for " << readFor << " s";

    // Two runs of sound, silence between them.
    const std::vector<float> left = Channel(heard, 0, 0, 1e9);
    std::vector<std::pair<size_t, size_t>> runs;
    size_t last = 0;
    for (size_t i = 0; i < left.size(); ++i) {
        if (std::fabs(left[i]) < 0.01f) {
            continue;
        }
        if (runs.empty() || i - last > static_cast<size_t>(0.2 * kRate)) {
            runs.push_back({i, i});
        }
        runs.back().second = last = i;
    }
    ASSERT_EQ(runs.size(), 2u) << run.err;
    const std::vector<float> one = Channel(heard, 0, runs[0].first / kRate, runs[0].second / kRate);
    const std::vector<float> two = Channel(heard, 0, runs[1].first / kRate, runs[1].second / kRate);
    EXPECT_GT(PowerDb(one, kTargetLeft), PowerDb(one, kOtherLeft) + 30);
    EXPECT_GT(PowerDb(two, kOtherLeft), PowerDb(two, kTargetLeft) + 30);
    EXPECT_GT(static_cast<double>(runs[1].first - runs[0].second), 0.4 * kRate) << "silence between the runs";
    // What a start costs of the first sound is a figure (bench/app_restart.py); under ThreadSanitizer
    // with a core busy it was up to 1.02 s: a quarter of the tone is what must be left.
    EXPECT_GT(static_cast<double>(runs[0].second - runs[0].first), 0.5 * kRate);
    EXPECT_GT(static_cast<double>(runs[1].second - runs[1].first), 0.5 * kRate);
}

TEST_F(AppSource, AServerThatRefusesTheDeviceGetsAnErrLineAndStatus1)
{
    if (Kind() != ServerKind::PulseAudio) {
        GTEST_SKIP() << "a PulseAudio server started to refuse module loading stands for every server here";
    }
    AudioServer locked(ServerKind::PulseAudio, MakeTempDir("pulse-locked"));
    locked.RefuseModuleLoading();
    ASSERT_TRUE(locked.Start()) << locked.Why();
    ProcessSpec launch;
    launch.argv = {HARKWIRE_APP_BINARY, program_, "--as-source", label_};
    launch.env = locked.Env();
    launch.timeout = milliseconds(20000);
    SetToolSanitizerOptions(launch);
    const ProcessResult run = RunProcess(launch);
    server_->Export(); // the locked server exported its own environment
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(Contains(run.err, "[err] --as-source: the server did not load module-pipe-source")) << run.err;
    EXPECT_EQ(run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1).rfind("[err]", 0), 0u) << "the last line";
    EXPECT_FALSE(Contains(run.err, "FORMAT")) << "nothing is started";
    EXPECT_TRUE(run.out.empty());
}

} // namespace
