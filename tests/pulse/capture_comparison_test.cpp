// The continuity tests' comparison, on captures made here from the played signal as a PipeWire
// graph hands it to two readers in cycles of 2,048 frames: each reader may miss whole cycles, and
// the server may play whole cycles of silence for a player that missed its turn. Faults put into
// harkwire's capture must be caught both where the reference witnesses them and where it lost
// that stretch itself; the server's own doings must not be taken for harkwire's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/pulse/capture_comparison.h"

namespace {

constexpr size_t kCycle = 2048;
constexpr size_t kSignalFrames = 120 * kCycle; // 5.12 s
constexpr size_t kLead = 5 * kCycle + 300;    // silence before the signal, off the cycles' grid

// As played: an exponential sweep on each channel (200 Hz to 2 kHz left, back right), or a steady
// 441 Hz tone on both, at 0.3 of full level; the first frame is 0, as sox makes it.
Frames Played(bool tone)
{
    Frames played(kSignalFrames * 2);
    const double seconds = static_cast<double>(kSignalFrames) / 48000.0;
    auto sweep = [&](double from, double to, double t) {
        const double k = std::log(to / from) / seconds;
        return 2.0 * M_PI * from * (std::exp(k * t) - 1.0) / k;
    };
    for (size_t i = 0; i < kSignalFrames; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        played[2 * i] = static_cast<float>(0.3 * std::sin(tone ? 2.0 * M_PI * 441.0 * t : sweep(200, 2000, t)));
        played[2 * i + 1] = static_cast<float>(0.3 * std::sin(tone ? 2.0 * M_PI * 441.0 * t : sweep(2000, 200, t)));
    }
    return played;
}

// The stream as the graph carries it: cycles of the played signal, each either the next kCycle
// played frames or (a player that missed its turn) a cycle of silence.
struct Stream {
    std::vector<long> cycles; // a played cycle's index, or -1 for silence
};

Stream Whole()
{
    Stream stream;
    for (size_t c = 0; c < kSignalFrames / kCycle; ++c) {
        stream.cycles.push_back(static_cast<long>(c));
    }
    return stream;
}

// A reader's capture: lead silence, the stream's cycles less those in `missed` (stream positions),
// then a tail of silence.
Frames Read(const Frames& played, const Stream& stream, const std::vector<size_t>& missed = {})
{
    Frames capture(kLead * 2, 0.0f);
    for (size_t at = 0; at < stream.cycles.size(); ++at) {
        if (std::find(missed.begin(), missed.end(), at) != missed.end()) {
            continue;
        }
        const long cycle = stream.cycles[at];
        if (cycle < 0) {
            capture.insert(capture.end(), kCycle * 2, 0.0f);
        } else {
            const auto first = played.begin() + static_cast<long>(cycle * kCycle * 2);
            capture.insert(capture.end(), first, first + kCycle * 2);
        }
    }
    capture.insert(capture.end(), 1000 * 2, 0.0f);
    return capture;
}

// Frame of harkwire's capture at which stream cycle `at` starts, with nothing missed before it.
size_t CycleStart(size_t at)
{
    return kLead + at * kCycle;
}

// Whether the comparison would fail the continuity test: harkwire lost more than the reference
// did, a stretch of its own is not what was played, or the two never agree again.
bool Caught(const Comparison& compared)
{
    size_t referenceLost = 0;
    for (const size_t frames : compared.onlyHarkwireSound) {
        referenceLost += frames;
    }
    return !compared.aligned || compared.lost > referenceLost || !compared.faults.empty();
}

std::string Show(const Comparison& compared)
{
    std::string text = "aligned " + std::to_string(compared.aligned) + ", lost " + std::to_string(compared.lost) +
                       ", the reference lost";
    for (const size_t frames : compared.onlyHarkwireSound) {
        text += " " + std::to_string(frames);
    }
    for (const std::string& fault : compared.faults) {
        text += "\n  " + fault;
    }
    return text + "\n  at the parting: " + compared.parting;
}

struct Case {
    const char* name;
    bool tone;
    std::vector<long> serverSilence;   // stream cycles the server played as silence, before these
    std::vector<size_t> referenceMissed; // stream cycles the reference missed
    std::vector<size_t> harkwireMissed;  // stream cycles harkwire missed
    // A change to harkwire's capture after reading (a fault of its own); null for none.
    std::function<void(Frames& harkwire)> fault;
    bool caught;
    // Played cycles the server dropped (sent late by the player, after the server had played
    // silence in their place), before any silence is put in.
    std::vector<long> serverDropped = {};
};

void PrintTo(const Case& test, std::ostream* out)
{
    *out << test.name;
}

// Harkwire's frames [from, from + count) replaced by `count` frames starting at `source`.
void CopyFrames(Frames& harkwire, size_t from, const Frames& source, size_t count)
{
    Frames copy(source.begin(), source.begin() + static_cast<long>(count * 2));
    std::copy(copy.begin(), copy.end(), harkwire.begin() + static_cast<long>(from * 2));
}

void Repeat(Frames& harkwire, size_t at)
{
    const auto first = harkwire.begin() + static_cast<long>(CycleStart(at) * 2);
    Frames cycle(first, first + kCycle * 2);
    harkwire.insert(first + kCycle * 2, cycle.begin(), cycle.end());
}

void Swap(Frames& harkwire, size_t at)
{
    for (size_t i = CycleStart(at); i < CycleStart(at) + kCycle; ++i) {
        std::swap(harkwire[2 * i], harkwire[2 * i + 1]);
    }
}

// The cycle at `at` holds its played frames one frame late: the frame before the cycle is
// repeated and its last frame is gone.
void ShiftByOne(Frames& harkwire, size_t at)
{
    const size_t start = CycleStart(at);
    const Frames before(harkwire.begin() + static_cast<long>((start - 1) * 2), harkwire.begin() + static_cast<long>((start + kCycle - 1) * 2));
    CopyFrames(harkwire, start, before, kCycle);
}

const Case kCases[] = {
    {"Whole", false, {}, {}, {}, nullptr, false},
    {"ReferenceMissedCycles", false, {}, {7, 8, 30}, {}, nullptr, false},
    {"BothMissedCyclesNeverTheSame", false, {}, {7, 30}, {19}, nullptr, false},
    // Three cycles of silence from the server, missed by the reference with the sound cycle after
    // them (seen under load: harkwire's capture had played frames 1..241343, 6,144 frames of
    // silence, then 241344 on; pw-record's lacked played frames 241344..243391).
    {"ServerSilenceTheReferenceMissed", false, {20, 20, 20}, {20, 21, 22, 23}, {}, nullptr, false},
    {"ToneServerSilenceTheReferenceMissed", true, {20, 20, 20, 44}, {20, 21, 22, 23, 46, 47}, {}, nullptr, false},
    // Seen under heavy load: pw-record lost 57,344 played frames at once, beside 40,960 frames of
    // the server's silence that harkwire has; harkwire's stretch there is longer than two seconds.
    {"ReferenceMissedALongStretchBesideServerSilence", false, std::vector<long>(20, 50),
     [] {
         std::vector<size_t> missed;
         for (size_t at = 30; at < 79; ++at) {
             missed.push_back(at);
         }
         missed.push_back(100); // and one cycle on its own, as pw-record loses several a run
         return missed;
     }(),
     {}, nullptr, false},
    {"ServerSilenceBothHave", true, {12}, {}, {}, nullptr, false},
    // Seen under load, harkwire's trace showing each of them delivered by the server as a buffer of
    // zeros: four cycles of silence in harkwire's capture, two in the reference's (and in a second
    // pw-record's), the played signal going on where it left off in all three.
    {"ToneReferenceGotFewerOfTheServersSilentCycles", true, {40, 40, 40, 40}, {41, 42}, {}, nullptr, false},
    {"ToneReferenceMissedCycles", true, {}, {9, 10, 33}, {}, nullptr, false},

    {"LostCycle", false, {}, {}, {25}, nullptr, true},
    {"LostCycleWhereTheReferenceLostTheStretch", false, {}, {24, 25, 26}, {25}, nullptr, true},
    {"RepeatedCycle", false, {}, {}, {}, [](Frames& h) { Repeat(h, 25); }, true},
    {"RepeatedCycleWhereTheReferenceLostIt", false, {}, {25, 26}, {}, [](Frames& h) { Repeat(h, 25); }, true},
    {"ToneRepeatedCycleWhereTheReferenceLostIt", true, {}, {25, 26}, {}, [](Frames& h) { Repeat(h, 25); }, true},
    {"SwappedChannels", false, {}, {}, {}, [](Frames& h) { Swap(h, 25); }, true},
    {"SwappedChannelsWhereTheReferenceLostThem", false, {}, {25}, {}, [](Frames& h) { Swap(h, 25); }, true},
    {"CycleShiftedByOneFrame", false, {}, {}, {}, [](Frames& h) { ShiftByOne(h, 25); }, true},
    {"CycleShiftedByOneFrameWhereTheReferenceLostIt", false, {}, {25}, {}, [](Frames& h) { ShiftByOne(h, 25); }, true},
    {"ToneCycleShiftedByOneFrameWhereTheReferenceLostIt", true, {}, {24, 25}, {}, [](Frames& h) { ShiftByOne(h, 25); }, true},
    // Seen with the timeline's old drift correction under heavy load: 4 frames cut at a time, out
    // of sound and out of the server's silence, where the reference had lost the stretch.
    {"FourFramesCutWhereTheReferenceLostThem", false, {}, {25, 26}, {},
     [](Frames& h) { h.erase(h.begin() + static_cast<long>((CycleStart(25) + 700) * 2), h.begin() + static_cast<long>((CycleStart(25) + 704) * 2)); },
     true},
    {"LongServerSilenceCutByFourFramesWhereTheReferenceLostIt", false, std::vector<long>(20, 40),
     [] {
         std::vector<size_t> missed = {10, 90};
         for (size_t at = 39; at < 62; ++at) {
             missed.push_back(at);
         }
         return missed;
     }(),
     {}, [](Frames& h) { h.erase(h.begin() + static_cast<long>(CycleStart(45) * 2), h.begin() + static_cast<long>((CycleStart(45) + 4) * 2)); },
     true},
    // Silence harkwire made up, on the cycles' grid but no whole cycle, where the reference lost
    // the stretch: the played signal goes on across it, yet it was never played.
    {"SilenceNoWholeCycleWhereTheReferenceLostIt", false, {}, {25}, {},
     [](Frames& h) { h.insert(h.begin() + static_cast<long>(CycleStart(25) * 2), 700 * 2, 0.0f); }, true},

    // The server played two cycles of silence for a starved player and dropped the cycle the
    // player then sent late; both captures hold that silence, and the reference missed the sound
    // cycle after it. Seen under load: harkwire held played frames up to 765631, 4,096 frames of
    // silence, then 767680 on; pw-record the same silence, then 769728 on.
    {"ServerDroppedACycleBesideItsSilenceAndTheReferenceMissedTheNext", false, {30, 30}, {32}, {}, nullptr, false, {30}},
    {"ToneServerDroppedACycleBesideItsSilenceAndTheReferenceMissedTheNext", true, {30, 30}, {32}, {}, nullptr, false, {30}},
    // A cycle of zeros harkwire made up next to the same silence of the server's: the played
    // signal goes on later after it, but the reference holds the server's silence there, shorter.
    // (The reference's loss further on shows the cycle's length, so the made-up run is whole cycles.)
    {"MadeUpCycleBesideServerSilence", false, {30, 30}, {60}, {},
     [](Frames& h) { h.insert(h.begin() + static_cast<long>(CycleStart(32) * 2), kCycle * 2, 0.0f); }, true, {30}},
    // As above where the reference also missed the sound cycle after the silence: harkwire's run
    // of silence is longer than the reference's by the cycle it made up.
    {"MadeUpCycleBesideServerSilenceWhereTheReferenceMissedTheNext", false, {30}, {31}, {},
     [](Frames& h) { h.insert(h.begin() + static_cast<long>(CycleStart(31) * 2), kCycle * 2, 0.0f); }, true, {30}},
    // Harkwire lost the sound cycle after the server's silence, which the reference holds.
    {"LostCycleBesideServerSilence", false, {30, 30}, {}, {32}, nullptr, true, {30}},
};

class Comparing : public testing::TestWithParam<Case> {};

TEST_P(Comparing, CatchesHarkwiresFaultsAndNotTheServers)
{
    const Case& test = GetParam();
    const Frames played = Played(test.tone);
    Stream stream = Whole();
    for (const long dropped : test.serverDropped) {
        stream.cycles.erase(std::find(stream.cycles.begin(), stream.cycles.end(), dropped));
    }
    for (const long before : test.serverSilence) {
        stream.cycles.insert(stream.cycles.begin() + before, -1);
    }
    Frames harkwire = Read(played, stream, test.harkwireMissed);
    if (test.fault) {
        test.fault(harkwire);
    }
    const Frames reference = Read(played, stream, test.referenceMissed);
    const Comparison compared = Compare(harkwire, reference, played);
    EXPECT_EQ(Caught(compared), test.caught) << Show(compared);
}

INSTANTIATE_TEST_SUITE_P(Captures, Comparing, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A failure says where the parting is and what each side holds there, in played frames.
TEST(ComparingParting, SaysWhatEachSideHolds)
{
    const Frames played = Played(false);
    Frames harkwire = Read(played, Whole());
    Swap(harkwire, 25);
    const Comparison compared = Compare(harkwire, Read(played, Whole(), {25, 26}), played);
    ASSERT_EQ(compared.faults.size(), 1u) << Show(compared);
    // Harkwire's frames from its first sound: cycle 25 starts at 25 * 2048 = 51200, which holds
    // played frame 51200 (frame 0 is the signal's first, silent one, so the first sound is frame 1).
    EXPECT_NE(compared.faults[0].find("51199..53246: played frames 51200..53247 with the channels swapped"), std::string::npos)
        << compared.faults[0];
    EXPECT_NE(compared.parting.find("the reference's frames"), std::string::npos) << compared.parting;
}

TEST(ComparingParting, SaysWhatEachSideHoldsWhereHarkwireLostSound)
{
    const Frames played = Played(false);
    const Comparison compared = Compare(Read(played, Whole(), {25}), Read(played, Whole()), played);
    EXPECT_EQ(compared.lost, kCycle);
    EXPECT_EQ(compared.firstLost, 25 * kCycle - 1);
    EXPECT_NE(compared.lostThere.find("50943..51198: played frames 50944..51199; 51199..55294: played frames 53248..57343 | "
                                      "the reference's frames 50943..55294: played frames 50944..55295"),
              std::string::npos)
        << compared.lostThere;
}

} // namespace
