// harkwire-app --as-source as a browser meets it: headless Chromium, with its real devices, lists
// the shared app's device, opens it as a microphone with its processing off and two channels, and
// measures it in an AudioWorklet (source_page.html, source_meter.js), while an include and an exclude
// run of one program side by side each offer a device. One Chromium start for every check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/pulse/browser_page.h"
#include "tests/pulse/capture_fixture.h"

namespace {

using std::chrono::milliseconds;
using Json = nlohmann::json;

// Real-time waits for the programs' own progress, never measures: ten times what a step takes.
constexpr milliseconds kWatchdog{20000};
constexpr milliseconds kBrowserWatchdog{60000}; // Chromium's start and the page's load: about 3 s
constexpr double kWindowSeconds = 2.0;
// The target plays its own tone on each channel, the other program one tone on both.
constexpr double kTargetLeftHz = 440, kTargetRightHz = 660, kOtherHz = 1000;
// The players' amplitude, 0.3, is -10.5 dB: a tone at a tenth of it is there, and one 30 dB under
// the tone that is there is not (as harkwire's own tests judge).
constexpr double kThereDb = -30.5;
constexpr double kMarginDb = 30;
// Silence: nothing within 50 dB of the players' level.
constexpr double kSilentDb = -60;
// A hole in what played: a run of exact digital silence longer than 5 ms.
constexpr double kHoleFrames = 0.005 * 48000;
// A hole the reference device has too, starting within this of the device's, is the machine's or
// the browser's (the device's own sound comes up to a few tens of milliseconds after the sink's).
constexpr double kSameMomentFrames = 0.050 * 48000;

const std::string kIncludeLabel = "Shared app (include)";
const std::string kExcludeLabel = "Shared app (exclude)";
// The sink's monitor made an ordinary source by the server's own module-remap-source: the browser
// opens it beside the devices, and the holes of what played come out in it as the browser heard them.
const std::string kReferenceLabel = "Reference";


// What the page measured on one device's channel; levels by frequency in dB against full scale.
struct ChannelMeasure {
    std::map<double, double> levels;
    double holeFrames = 0;
    double holeStart = 0; // frames into the window
    std::vector<std::pair<double, double>> holes; // (start, frames) of each of 1 ms or more
};

// One device in one measuring window, as the page posted it.
struct DeviceMeasure {
    bool live = false;
    ChannelMeasure channels[2];
};

bool ReadDevice(const Json& result, const std::string& label, DeviceMeasure* device)
{
    if (!result.contains("devices") || !result["devices"].contains(label)) {
        return false;
    }
    const Json& measured = result["devices"][label];
    device->live = measured.value("trackState", "") == "live" && !measured.value("trackMuted", true);
    if (!measured.contains("channels") || measured["channels"].size() != 2) {
        return false;
    }
    for (size_t c = 0; c < 2; ++c) {
        const Json& channel = measured["channels"][c];
        for (double hz : {kTargetLeftHz, kTargetRightHz, kOtherHz}) {
            device->channels[c].levels[hz] = channel["levels"].value(std::to_string(static_cast<int>(hz)), -300.0);
        }
        device->channels[c].holeFrames = channel.value("longestHoleFrames", 0.0);
        device->channels[c].holeStart = channel.value("longestHoleStart", 0.0);
        for (const Json& hole : channel.value("holes", Json::array())) {
            device->channels[c].holes.emplace_back(hole[0].get<double>(), hole[1].get<double>());
        }
    }
    return true;
}

std::string Describe(const std::string& window, const std::string& label, const DeviceMeasure& device)
{
    std::string text;
    for (size_t c = 0; c < 2; ++c) {
        char line[256];
        const ChannelMeasure& channel = device.channels[c];
        std::snprintf(line, sizeof line,
                      "%s, '%s' %s: 440 Hz %.1f dB, 660 Hz %.1f dB, 1000 Hz %.1f dB; longest hole %.1f ms at %.1f ms, %zu of 1 ms or more\n",
                      window.c_str(), label.c_str(), c == 0 ? "left" : "right", channel.levels.at(kTargetLeftHz),
                      channel.levels.at(kTargetRightHz), channel.levels.at(kOtherHz), channel.holeFrames / 48.0,
                      channel.holeStart / 48.0, channel.holes.size());
        text += line;
    }
    return text;
}

// What a window should hold on one device: per channel, the tone that is there (0: silence) and
// the tones that are not.
struct Expected {
    double there[2];
    std::vector<double> absent[2];
};

const Expected kTargetInPlace = {{kTargetLeftHz, kTargetRightHz}, {{kTargetRightHz, kOtherHz}, {kTargetLeftHz, kOtherHz}}};
const Expected kAllButTarget = {{kOtherHz, kOtherHz}, {{kTargetLeftHz, kTargetRightHz}, {kTargetLeftHz, kTargetRightHz}}};
const Expected kSilence = {{0, 0}, {{kTargetLeftHz, kTargetRightHz, kOtherHz}, {kTargetLeftHz, kTargetRightHz, kOtherHz}}};

void Judge(const std::string& window, const std::string& label, const DeviceMeasure& device, const Expected& expected,
           const DeviceMeasure& reference)
{
    std::printf("%s", Describe(window, label, device).c_str());
    const std::string described = window + ", '" + label + "'";
    EXPECT_TRUE(device.live) << window << ": '" << label << "' is no longer a live track";
    for (size_t c = 0; c < 2; ++c) {
        const ChannelMeasure& channel = device.channels[c];
        const double there = expected.there[c];
        if (there > 0) {
            EXPECT_GT(channel.levels.at(there), kThereDb) << there << " Hz missing: " << described;
            if (channel.levels.at(there) <= kThereDb) {
                continue; // with no tone there, none is under it
            }
        }
        for (double hz : expected.absent[c]) {
            const double ceiling = there > 0 ? channel.levels.at(there) - kMarginDb : kSilentDb;
            EXPECT_LT(channel.levels.at(hz), ceiling) << hz << " Hz should not be there: " << described;
        }
        // PipeWire's PulseAudio server loses stretches of a monitored stream for any client (see the
        // continuity tests), so harkwire's capture through it has holes of the server's own.
        // A hole of the machine's (the reference has it at the same moment) may come out longer in
        // the device by its margin: natively the ring's, up to 40 ms; through a pipe, a fragment.
        if (there > 0 && (ToolCapturesNatively(Kind()) || Kind() == ServerKind::PulseAudio)) {
            const double margin = (Kind() == ServerKind::PipeWireNative ? 0.045 : 0.010) * 48000;
            for (const auto& [start, frames] : channel.holes) {
                double allowed = kHoleFrames;
                for (const auto& [heardStart, heardFrames] : reference.channels[c].holes) {
                    if (std::abs(start - heardStart) <= kSameMomentFrames) {
                        allowed = std::max(allowed, heardFrames + margin);
                    }
                }
                EXPECT_LT(frames, allowed) << described << ": a hole of " << frames / 48.0 << " ms at " << start / 48.0
                                           << " ms, " << (allowed > kHoleFrames ? "longer than the reference's then"
                                                                                : "none in the reference then");
            }
        }
    }
}

class BrowserSource : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        program_ = "hwshare-" + std::to_string(getpid());
        copy_ = server_->Dir() + "/" + program_;
        std::error_code failed;
        std::filesystem::copy_file(Player(), copy_, std::filesystem::copy_options::overwrite_existing, failed);
        ASSERT_FALSE(failed) << failed.message();
    }

    // harkwire-app offering `program_` in `mode` as the device `label` while `whileRunning` runs;
    // stopped with SIGINT after it.
    ProcessResult Share(const std::string& mode, const std::string& label,
                        const std::function<void(const std::function<std::string()>&)>& whileRunning)
    {
        ProcessSpec launch;
        launch.argv = {HARKWIRE_APP_BINARY, program_, mode, "--as-source", label};
        launch.env = ToolEnvironment(Kind());
        launch.timeout = milliseconds(180000);
        SetToolSanitizerOptions(launch);
        launch.whileRunning = [&](pid_t pid, const std::function<std::string()>& errSoFar,
                                const std::function<size_t()>&) {
            whileRunning(errSoFar);
            kill(pid, SIGINT);
        };
        return RunProcess(launch);
    }

    // The page's measure of every open device over `seconds`, or a failed assertion.
    Json Measure(BrowserPage& page, double seconds)
    {
        const Json step = {{"op", "measure"}, {"seconds", seconds}, {"frequencies", {kTargetLeftHz, kTargetRightHz, kOtherHz}}};
        const Json result = Json::parse(page.Step(step.dump(), milliseconds(static_cast<long>(10000 * (seconds + 1)))), nullptr, false);
        EXPECT_FALSE(result.is_discarded()) << page.Why();
        EXPECT_FALSE(result.contains("error")) << result.dump();
        return result;
    }

    // Judges `result` for both devices.
    void JudgeBoth(const std::string& window, const Json& result, const Expected& include, const Expected& exclude)
    {
        DeviceMeasure reference;
        ASSERT_TRUE(ReadDevice(result, kReferenceLabel, &reference)) << window << ": " << result.dump();
        std::printf("%s", Describe(window, kReferenceLabel, reference).c_str());
        for (const auto& [label, expected] : {std::pair{kIncludeLabel, include}, std::pair{kExcludeLabel, exclude}}) {
            DeviceMeasure device;
            ASSERT_TRUE(ReadDevice(result, label, &device)) << window << ": " << result.dump();
            Judge(window, label, device, expected, reference);
        }
    }

    std::string program_;
    std::string copy_;
};

TEST_F(BrowserSource, ChromiumHearsTheAppInPlaceAndAllButItAcrossTheAppsRestart)
{
    const std::string tones = std::to_string(static_cast<int>(kTargetLeftHz)) + "/" + std::to_string(static_cast<int>(kTargetRightHz));
    Play({Player(), std::to_string(static_cast<int>(kOtherHz)), "120"});
    pid_t target = Play({copy_, tones, "120"});
    const std::string monitor = Kind() == ServerKind::PulseAudio ? "null.monitor" : "test_sink.monitor";

    const ProcessResult included = Share("include", kIncludeLabel, [&](const std::function<std::string()>& includeErr) {
        const ProcessResult excluded = Share("exclude", kExcludeLabel, [&](const std::function<std::string()>& excludeErr) {
            for (const auto& err : {includeErr, excludeErr}) {
                ASSERT_TRUE(WaitForText(err, "[app] source name=")) << err();
                ASSERT_TRUE(WaitForText(err, "[app] target")) << err();
            }
            const ProcessResult remapped = server_->Pactl({"load-module", "module-remap-source", "master=" + monitor,
                                                           "source_name=hw_reference",
                                                           "source_properties=device.description=" + kReferenceLabel});
            ASSERT_EQ(remapped.status, 0) << remapped.err << remapped.out;
            BrowserPage page(HARKWIRE_BROWSER_PAGE_DIR, server_->Dir());
            ASSERT_TRUE(page.Start("source_page.html", kBrowserWatchdog)) << page.Why();
            const Json open = {{"op", "open"}, {"labels", {kIncludeLabel, kExcludeLabel, kReferenceLabel}}, {"watchdogMs", kWatchdog.count()}};
            const Json opened = Json::parse(page.Step(open.dump(), kBrowserWatchdog), nullptr, false);
            ASSERT_FALSE(opened.is_discarded()) << page.Why();
            ASSERT_FALSE(opened.contains("error")) << opened.dump();
            std::printf("Chromium lists %s\n", opened["inputs"].dump().c_str());
            // Chromium reads every PulseAudio device at the server's default rate (44.1 kHz on a
            // plain PulseAudio server) and resamples; the channels are the device's.
            for (const std::string& label : {kIncludeLabel, kExcludeLabel}) {
                const Json& settings = opened["settings"][label];
                std::printf("'%s' opened: %s\n", label.c_str(), settings.dump().c_str());
                EXPECT_EQ(settings.value("channelCount", 0), 2) << settings.dump();
            }

            // While the target plays: its tones in place on one device, the other program's on the
            // other; and the target's own output still carries its tones.
            std::this_thread::sleep_for(milliseconds(500));
            ProcessSpec record;
            record.argv = {"/usr/bin/parec", "-d", monitor, "--raw", "--format=float32le", "--rate=48000", "--channels=2", "--latency-msec=20"};
            record.timeout = milliseconds(static_cast<long>(10000 * (kWindowSeconds + 1)));
            Json first;
            record.whileRunning = [&](pid_t parec, const std::function<std::string()>&, const std::function<size_t()>&) {
                first = Measure(page, kWindowSeconds);
                kill(parec, SIGTERM);
            };
            const ProcessResult played = RunProcess(record);
            JudgeBoth("while the target plays", first, kTargetInPlace, kAllButTarget);
            const double recorded = static_cast<double>(played.out.size() / 8) / 48000;
            ASSERT_GT(recorded, 1.0) << played.err;
            const std::vector<float> left = Channel(played.out, 0, 0.2, recorded);
            const std::vector<float> right = Channel(played.out, 1, 0.2, recorded);
            std::printf("the sink's monitor: left 440 Hz %.1f dB, 660 Hz %.1f dB; right 440 Hz %.1f dB, 660 Hz %.1f dB "
                        "(a steady tone: %.1f dB)\n", PowerDb(left, kTargetLeftHz), PowerDb(left, kTargetRightHz),
                        PowerDb(right, kTargetLeftHz), PowerDb(right, kTargetRightHz), ReferenceDb(left.size()));
            EXPECT_GT(PowerDb(left, kTargetLeftHz), ReferenceDb(left.size()) - 20) << "the target's output lost its tone";
            EXPECT_GT(PowerDb(right, kTargetRightHz), ReferenceDb(right.size()) - 20) << "the target's output lost its tone";
            EXPECT_LT(PowerDb(left, kTargetRightHz), PowerDb(left, kTargetLeftHz) - kMarginDb) << "its channels swapped";

            // The target ends: the open include device carries silence, the exclude device the rest.
            kill(target, SIGTERM);
            Reap(target);
            players_.erase(std::find(players_.begin(), players_.end(), target)); // its pid may be reused
            for (const auto& err : {includeErr, excludeErr}) {
                ASSERT_TRUE(WaitForText(err, "[app] gone")) << err();
            }
            std::this_thread::sleep_for(milliseconds(300));
            JudgeBoth("between the target's runs", Measure(page, 1.0), kSilence, kAllButTarget);

            // Started again, it comes back into the same open device, and stays out of the other.
            target = Play({copy_, tones, "120"});
            for (const auto& err : {includeErr, excludeErr}) {
                ASSERT_TRUE(WaitForText(err, "[app] target", 2)) << err();
            }
            std::this_thread::sleep_for(milliseconds(500));
            JudgeBoth("after the target's restart", Measure(page, kWindowSeconds), kTargetInPlace, kAllButTarget);
            page.Stop();
        });
        EXPECT_EQ(excluded.status, 0) << excluded.err;
    });
    EXPECT_EQ(included.status, 0) << included.err;
}

} // namespace
