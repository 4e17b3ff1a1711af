// The capture's timeline: every delivered frame comes out once, in order and sample-exact; taps are
// summed frame by frame; a late tap holds the output back instead of being padded; silence comes
// only from the clock while nothing plays; a paused tap is let go and rejoins; a faster clock's
// backlog is taken back a few frames at a time.
#include <gtest/gtest.h>

#include <vector>

#include "platform/engines/loopback/timeline.h"

namespace {

// Frames whose left sample is `first + i` and right sample its negation: any shift, loss or
// channel swap shows in the value.
std::vector<float> Ramp(float first, size_t frames)
{
    std::vector<float> samples;
    for (size_t i = 0; i < frames; ++i) {
        samples.push_back(first + static_cast<float>(i));
        samples.push_back(-(first + static_cast<float>(i)));
    }
    return samples;
}

// Takes everything ready at `clock`, packet by packet; `silent` counts frames of packets in which no
// tap played.
std::vector<float> Drain(Timeline& timeline, uint64_t clock, size_t* silent = nullptr)
{
    std::vector<float> all;
    for (size_t ready; (ready = timeline.Ready(clock)) > 0;) {
        std::vector<float> out(ready * kMixChannels, 123.0f);
        if (!timeline.Mix(out.data(), ready) && silent != nullptr) {
            *silent += ready;
        }
        all.insert(all.end(), out.begin(), out.end());
    }
    return all;
}

TEST(Timeline, OneTapComesOutWholeAndInOrderWhateverTheDeliverySizes)
{
    Timeline timeline;
    const uint64_t tap = timeline.AddTap();
    std::vector<float> in, out;
    uint64_t clock = 0;
    const size_t sizes[] = {1, 480, 1024, 7, 4800, 4801, 333, 9000};
    float next = 0;
    for (int round = 0; round < 400; ++round) {
        const size_t count = sizes[round % 8];
        const std::vector<float> piece = Ramp(next, count);
        next += static_cast<float>(count);
        in.insert(in.end(), piece.begin(), piece.end());
        timeline.Push(tap, piece.data(), count);
        clock += count;
        const std::vector<float> drained = Drain(timeline, clock);
        out.insert(out.end(), drained.begin(), drained.end());
    }
    ASSERT_EQ(out.size(), in.size());
    EXPECT_EQ(out, in);
    EXPECT_EQ(timeline.Written(), in.size() / kMixChannels);
}

TEST(Timeline, ALateTapHoldsTheOutputBackInsteadOfBeingPadded)
{
    Timeline timeline;
    const uint64_t tap = timeline.AddTap();
    const std::vector<float> first = Ramp(0, 480), second = Ramp(480, 480);
    timeline.Push(tap, first.data(), 480);
    EXPECT_EQ(Drain(timeline, 480), first);
    // 200 ms pass with nothing delivered: within the allowance, the capture waits.
    EXPECT_EQ(timeline.Ready(480 + 9600), 0u);
    timeline.Push(tap, second.data(), 480);
    size_t silent = 0;
    EXPECT_EQ(Drain(timeline, 480 + 9600, &silent), second) << "the late frames follow on at once, no gap";
    EXPECT_EQ(silent, 0u);
}

TEST(Timeline, TwoTapsAreSummedFrameByFrameAsFarAsBothHaveDelivered)
{
    Timeline timeline;
    const uint64_t a = timeline.AddTap(), b = timeline.AddTap();
    const std::vector<float> ra = Ramp(0, 960), rb = Ramp(1000, 480);
    timeline.Push(a, ra.data(), 960);
    timeline.Push(b, rb.data(), 480);
    const std::vector<float> out = Drain(timeline, 960);
    ASSERT_EQ(out.size(), 480 * kMixChannels) << "b has delivered 480 frames, so only 480 are ready";
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(out[i], ra[i] + rb[i]) << i;
    }
    timeline.Push(b, rb.data(), 480);
    const std::vector<float> rest = Drain(timeline, 960);
    ASSERT_EQ(rest.size(), 480 * kMixChannels);
    EXPECT_EQ(rest[0], ra[960] + rb[0]);
}

TEST(Timeline, SilenceComesFromTheClockOnlyWhileNothingPlays)
{
    Timeline timeline;
    size_t silent = 0;
    // No tap: the clock's time is written as silence, and no more than that.
    const std::vector<float> before = Drain(timeline, 1000, &silent);
    EXPECT_EQ(silent, 1000u);
    EXPECT_EQ(before, std::vector<float>(1000 * kMixChannels, 0.0f));
    EXPECT_EQ(timeline.Ready(1000), 0u);
    // A tap that has not delivered yet does not hold the clock back.
    const uint64_t tap = timeline.AddTap();
    Drain(timeline, 1500, &silent);
    EXPECT_EQ(silent, 1500u);
    // Once it plays, only its deliveries make packets, however far the clock runs.
    const std::vector<float> ramp = Ramp(1, 480);
    timeline.Push(tap, ramp.data(), 480);
    silent = 0;
    EXPECT_EQ(Drain(timeline, 3000, &silent), ramp);
    EXPECT_EQ(silent, 0u);
    // It leaves: the clock fills the time since, as silence.
    timeline.RemoveTap(tap);
    Drain(timeline, 3000, &silent);
    EXPECT_EQ(silent, 3000u - 1980u);
    EXPECT_EQ(timeline.Written(), 3000u);
}

TEST(Timeline, APausedTapIsLetGoAndRejoinsAtItsNextDelivery)
{
    Timeline timeline;
    const uint64_t a = timeline.AddTap(), b = timeline.AddTap();
    const std::vector<float> ra = Ramp(0, 48000), rb = Ramp(5, 480);
    timeline.Push(a, ra.data(), 480);
    timeline.Push(b, rb.data(), 480);
    Drain(timeline, 480);
    timeline.Push(a, ra.data() + 480 * kMixChannels, 47520);
    // b sends nothing more: a waits for it for the allowance, then goes on alone.
    EXPECT_EQ(timeline.Ready(480 + kMinAllowanceFrames), 0u);
    const uint64_t later = 480 + 2 * static_cast<uint64_t>(kMinAllowanceFrames) + 1;
    const std::vector<float> alone = Drain(timeline, later);
    ASSERT_EQ(alone.size(), 47520 * kMixChannels);
    EXPECT_EQ(alone, std::vector<float>(ra.begin() + 480 * kMixChannels, ra.end())) << "a's frames, none lost";
    // b comes back long after it was let go: a pause, so the allowance stays.
    timeline.Ready(later + 3 * static_cast<uint64_t>(kMinAllowanceFrames));
    timeline.Push(b, rb.data(), 480);
    EXPECT_EQ(timeline.Allowance(), kMinAllowanceFrames);
}

TEST(Timeline, ATapTheServerCallsQuietHoldsNothingBackUntilItDeliversAgain)
{
    Timeline timeline;
    const uint64_t tap = timeline.AddTap();
    const std::vector<float> ramp = Ramp(1, 480);
    timeline.Push(tap, ramp.data(), 480);
    Drain(timeline, 480);
    EXPECT_EQ(timeline.Ready(960), 0u) << "playing and late: the capture waits";
    timeline.Quiet(tap);
    size_t silent = 0;
    Drain(timeline, 960, &silent);
    EXPECT_EQ(silent, 480u) << "paused: the clock's silence, at once";
    timeline.Push(tap, ramp.data(), 480);
    EXPECT_EQ(Drain(timeline, 960), ramp) << "it plays again from its next delivery";
    EXPECT_EQ(timeline.Allowance(), kMinAllowanceFrames) << "a pause the server told of is no stall";
}

// A loaded machine once held a tap's deliveries back 1.1 s: the tap was let go after the allowance,
// the clock wrote a second of silence nobody played, and the late frames came after it. A tap whose
// server says it plays is waited for; only the server's word (or the far longer bound) lets it go.
TEST(Timeline, ATapTheServerSaysPlaysIsWaitedForPastTheAllowance)
{
    Timeline timeline;
    const uint64_t tap = timeline.AddTap();
    const std::vector<float> ramp = Ramp(0, 4800);
    timeline.Push(tap, ramp.data(), 480);
    timeline.Plays(tap);
    Drain(timeline, 480);
    const uint64_t late = 480 + 3 * static_cast<uint64_t>(kMinAllowanceFrames);
    size_t silent = 0;
    EXPECT_TRUE(Drain(timeline, late, &silent).empty()) << "late, not paused: the capture waits";
    timeline.Push(tap, ramp.data() + 480 * kMixChannels, 4320);
    const std::vector<float> out = Drain(timeline, late, &silent);
    EXPECT_EQ(out, std::vector<float>(ramp.begin() + 480 * kMixChannels, ramp.end())) << "on without a gap";
    EXPECT_EQ(silent, 0u);

    // Past the far longer bound it is let go: the clock's silence, the others go on.
    const uint64_t stuck = late + kMaxAllowanceFrames + 1;
    EXPECT_TRUE(Drain(timeline, late + kMaxAllowanceFrames).empty());
    Drain(timeline, stuck, &silent);
    EXPECT_EQ(silent, stuck - 4800);

    // Paused by its player: the server's word lets it go at once.
    timeline.Push(tap, ramp.data(), 480);
    timeline.Plays(tap);
    EXPECT_EQ(Drain(timeline, stuck + 480), std::vector<float>(ramp.begin(), ramp.begin() + 480 * kMixChannels));
    timeline.Quiet(tap);
    silent = 0;
    Drain(timeline, stuck + 960, &silent);
    EXPECT_EQ(silent, 480u);
}

TEST(Timeline, ATapBackSoonAfterBeingLetGoWidensTheAllowance)
{
    Timeline timeline;
    const uint64_t tap = timeline.AddTap();
    const std::vector<float> ramp = Ramp(0, 480);
    timeline.Push(tap, ramp.data(), 480);
    Drain(timeline, 480);
    const uint64_t let = 480 + kMinAllowanceFrames + 1;
    timeline.Ready(480);
    Drain(timeline, let); // let go: the clock's silence is written
    timeline.Push(tap, ramp.data(), 480);
    EXPECT_EQ(timeline.Allowance(), 2 * kMinAllowanceFrames);
    // Its frames still come out, after the silence, none dropped.
    size_t silent = 0;
    const std::vector<float> out = Drain(timeline, let, &silent);
    ASSERT_GE(out.size(), ramp.size());
    EXPECT_EQ(std::vector<float>(out.end() - static_cast<std::ptrdiff_t>(ramp.size()), out.end()), ramp);
}

TEST(Timeline, AFasterClocksBacklogIsTakenBackAFewFramesAtATime)
{
    Timeline timeline;
    const uint64_t fast = timeline.AddTap(), slow = timeline.AddTap();
    // One sink runs 0.6 % fast (483 frames to the other's 480): 300 frames a second pile up.
    const std::vector<float> one(483 * kMixChannels, 1.0f), other(480 * kMixChannels, 0.5f);
    uint64_t clock = 0;
    for (int packet = 0; packet < 6000; ++packet) { // 60 s
        timeline.Push(fast, one.data(), 483);
        timeline.Push(slow, other.data(), 480);
        clock += 480;
        for (size_t ready; (ready = timeline.Ready(clock)) > 0;) {
            std::vector<float> out(ready * kMixChannels);
            ASSERT_TRUE(timeline.Mix(out.data(), ready));
            for (float x : out) {
                ASSERT_EQ(x, 1.5f) << "both streams in every frame: no hole in either";
            }
        }
    }
    EXPECT_EQ(timeline.Written(), clock) << "the slower clock sets the pace";
    // What the fast tap still holds comes out once the slow one leaves: a standing margin and at
    // most a second's drift, not the 18,000 frames that 60 s would have piled up.
    timeline.RemoveTap(slow);
    size_t backlog = 0;
    for (size_t ready; (ready = timeline.Ready(clock)) > 0;) {
        std::vector<float> out(ready * kMixChannels);
        timeline.Mix(out.data(), ready);
        backlog += ready;
    }
    EXPECT_LE(backlog, kStandingFrames + 600u);
}

// Seen under heavy load: the capture side held 20 ms and more of a lone tap for over a second,
// and the drift correction cut 4 frames at a time out of the stream. A backlog every tap shares
// is the capture running late; all of it comes out.
TEST(Timeline, ABacklogAllTapsShareIsNeverCut)
{
    for (const size_t taps : {1u, 2u}) {
        Timeline timeline;
        std::vector<uint64_t> ids;
        for (size_t i = 0; i < taps; ++i) {
            ids.push_back(timeline.AddTap());
        }
        std::vector<float> in, out;
        uint64_t clock = 0;
        float next = 0;
        for (int cycle = 0; cycle < 1500; ++cycle) { // 64 s of 2,048-frame cycles
            const std::vector<float> piece = Ramp(next, 2048);
            next += 2048;
            in.insert(in.end(), piece.begin(), piece.end());
            for (const uint64_t id : ids) {
                timeline.Push(id, piece.data(), 2048);
            }
            clock += 2048;
            // The capture side takes one cycle's worth a cycle, starting three cycles late.
            for (size_t taken = 0, ready; cycle >= 3 && taken < 2048 && (ready = timeline.Ready(clock)) > 0;) {
                const size_t take = std::min(ready, 2048 - taken);
                std::vector<float> mixed(take * kMixChannels);
                ASSERT_TRUE(timeline.Mix(mixed.data(), take));
                out.insert(out.end(), mixed.begin(), mixed.end());
                taken += take;
            }
        }
        const std::vector<float> rest = Drain(timeline, clock);
        out.insert(out.end(), rest.begin(), rest.end());
        for (float& sample : out) {
            sample /= static_cast<float>(taps);
        }
        ASSERT_EQ(out.size(), in.size()) << taps << " taps";
        EXPECT_EQ(out, in) << taps << " taps";
    }
}

TEST(Timeline, AnEndedTapsLastFramesStillComeOutBeforeItLeaves)
{
    Timeline timeline;
    const uint64_t a = timeline.AddTap(), b = timeline.AddTap();
    const std::vector<float> ra = Ramp(0, 960), rb = Ramp(2000, 480);
    timeline.Push(a, ra.data(), 960);
    timeline.Push(b, rb.data(), 480);
    timeline.RemoveTap(a); // its stream ended with 960 frames still queued
    timeline.Push(a, ra.data(), 960); // nothing more is taken from it
    std::vector<float> out = Drain(timeline, 960);
    timeline.Push(b, rb.data(), 480); // b still plays: a's rest comes out beside it
    const std::vector<float> rest = Drain(timeline, 960);
    out.insert(out.end(), rest.begin(), rest.end());
    ASSERT_EQ(out.size(), 960 * kMixChannels);
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(out[i], ra[i] + rb[i % rb.size()]) << i;
    }
    EXPECT_EQ(timeline.TapCount(), 1u) << "gone once its frames are out";
}

TEST(Timeline, RemovedAndUnknownTapsAreIgnored)
{
    Timeline timeline;
    const uint64_t tap = timeline.AddTap();
    timeline.RemoveTap(tap);
    const std::vector<float> ramp = Ramp(1, 480);
    timeline.Push(tap, ramp.data(), 480);
    timeline.Push(9999, ramp.data(), 480);
    size_t silent = 0;
    Drain(timeline, 480, &silent);
    EXPECT_EQ(silent, 480u);
    EXPECT_EQ(timeline.TapCount(), 0u);
}

} // namespace
