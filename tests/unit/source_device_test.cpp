// harkwire-app's capture device, the parts that need no server: the name and module arguments it is
// offered under, the FIFO feed (over a real pipe, its reader played by the test) and the ring
// between the follow loop and the graph.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/engines/device/fifo_feed.h"
#include "platform/engines/device/sample_ring.h"
#include "platform/engines/device/source_naming.h"

namespace {

struct NameCase {
    const char* name;
    std::string label;
    std::string expected;
};

class SourceNames : public testing::TestWithParam<NameCase> {};

TEST_P(SourceNames, KeepWhatAPulseAudioNameHoldsAndMakeTheRestUnderscores)
{
    EXPECT_EQ(SourceNodeName(GetParam().label), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SourceNames,
    testing::Values(NameCase{"Plain", "Call sound", "harkwire.Call_sound"},
                    NameCase{"Punctuation", "OBS: desktop-1.2 (x)", "harkwire.OBS__desktop-1.2__x_"},
                    NameCase{"NotAscii", "M\xC3\xBCsik", "harkwire.M__sik"},
                    NameCase{"Long", std::string(100, 'a'), "harkwire." + std::string(64, 'a')}),
    [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

TEST(SourceArguments, QuotesAndBackslashesBecomeTheirTypographicKin)
{
    EXPECT_EQ(ArgumentSafeLabel("Bob's \"x\" a\\b"), "Bob\u2019s \u201Dx\u201D a\u29F5b");
    EXPECT_EQ(ArgumentSafeLabel("Caf\xC3\xA9 = 1"), "Caf\xC3\xA9 = 1");
}

TEST(SourceArguments, TheOwnerIsReadBackFromTheModuleItLoaded)
{
    const std::string arguments = PipeSourceArguments("harkwire.Call", "Call's", "/run/user/0/x.fifo", 4321);
    EXPECT_NE(arguments.find("device.description='Call\u2019s'"), std::string::npos) << arguments;
    uint32_t pid = 0;
    std::string name;
    ASSERT_TRUE(ReadPipeSourceOwner(arguments, &pid, &name)) << arguments;
    EXPECT_EQ(pid, 4321u);
    EXPECT_EQ(name, "harkwire.Call");
}

TEST(SourceArguments, AModuleNotMarkedAsOursIsNotRead)
{
    const char* const others[] = {
        "source_name=mic file=/tmp/f format=s16le",                             // someone else's pipe source
        "source_name=x source_properties=\"harkwire.pid=0\"",                   // no process
        "source_name=x source_properties=\"harkwire.pid=12x\"",                 // not a number
        "source_name=x source_properties=\"harkwire.pid=99999999999\"",         // beyond 32 bits
        "source_properties=\"harkwire.pid=12\"",                                 // no name to report
    };
    for (const char* other : others) {
        uint32_t pid = 0;
        std::string name;
        EXPECT_FALSE(ReadPipeSourceOwner(other, &pid, &name)) << other;
    }
}

// A pipe whose reading end the test holds as the server's pipe source would.
class FifoFeedTest : public testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        source_ = dup(fds[0]);
        feed_ = std::make_unique<FifoFeed>(fds[1], fds[0]);
    }
    void TearDown() override
    {
        feed_.reset();
        close(source_);
    }

    // A step of 5 ms of frames, each sample its frame's number; `recorded` as the server says.
    void WriteStep(bool recorded)
    {
        std::vector<float> frames(2 * kStep);
        for (size_t i = 0; i < kStep; ++i) {
            frames[2 * i] = frames[2 * i + 1] = static_cast<float>(next_++);
        }
        ASSERT_TRUE(feed_->Write(frames.data(), frames.size() * sizeof(float), recorded));
    }
    // What the source reads now, as frame numbers (left channel; the right is checked equal).
    std::vector<float> SourceReads()
    {
        std::vector<float> got;
        float buffer[2048];
        ssize_t bytes;
        while ((bytes = read(source_, buffer, sizeof buffer)) > 0) {
            EXPECT_EQ(bytes % FifoFeed::kFrameBytes, 0) << "whole frames only";
            for (ssize_t i = 0; i + 1 < bytes / 4; i += 2) {
                EXPECT_EQ(buffer[i], buffer[i + 1]);
                got.push_back(buffer[i]);
            }
        }
        return got;
    }

    // What a source that reads a graph cycle's worth a cycle takes: at most `frames`.
    std::vector<float> SourceReadsAtMost(size_t frames)
    {
        std::vector<float> buffer(2 * frames);
        std::vector<float> got;
        const ssize_t bytes = read(source_, buffer.data(), buffer.size() * sizeof(float));
        for (ssize_t i = 0; i + 1 < bytes / 4; i += 2) {
            got.push_back(buffer[i]);
        }
        return got;
    }
    // What waits for the source, in the pipe and in the feed.
    size_t WaitingBytes()
    {
        int inPipe = 0;
        EXPECT_EQ(ioctl(source_, FIONREAD, &inPipe), 0);
        return static_cast<size_t>(inPipe) + feed_->Held();
    }

    static constexpr size_t kStep = 240;
    static constexpr size_t kWindowFrames = FifoFeed::kWindowWrites * kStep;
    std::unique_ptr<FifoFeed> feed_;
    int source_ = -1;
    uint64_t next_ = 0;
};

TEST_F(FifoFeedTest, WhileRecordedEveryFrameArrivesInOrderHoweverLateTheSourceReads)
{
    std::vector<float> got;
    for (int step = 0; step < 400; ++step) { // two seconds
        WriteStep(true);
        // A loaded machine: the source reads only every fourth step, 20 ms late, which the pipe
        // holds; nothing of it is emptied by the feed.
        if (step % 4 == 3) {
            const std::vector<float> read = SourceReads();
            got.insert(got.end(), read.begin(), read.end());
        }
    }
    ASSERT_EQ(got.size(), next_);
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], static_cast<float>(i)) << "at frame " << i;
    }
}

TEST_F(FifoFeedTest, WhileNobodyRecordsOnlyTheNewestWaitsAndAComingReaderGetsAllFromThere)
{
    for (int step = 0; step < 400; ++step) { // two seconds with no reader
        WriteStep(false);
    }
    const std::vector<float> waiting = SourceReads();
    // What a reader finds on arrival: the last step, not a pipe's worth of old sound.
    ASSERT_FALSE(waiting.empty());
    EXPECT_LE(waiting.size(), FifoFeed::kIdleKeptBytes / FifoFeed::kFrameBytes);
    EXPECT_EQ(waiting.back(), static_cast<float>(next_ - 1));
    const uint64_t from = next_;
    std::vector<float> got;
    for (int step = 0; step < 100; ++step) {
        WriteStep(true);
        const std::vector<float> read = SourceReads();
        got.insert(got.end(), read.begin(), read.end());
    }
    ASSERT_EQ(got.size(), next_ - from);
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], static_cast<float>(from + i)) << "at frame " << i;
    }
}

TEST_F(FifoFeedTest, ASourceThatStopsReadingLosesTheOldestNotTheNewest)
{
    for (int step = 0; step < 400; ++step) { // two seconds, read by nobody although recorded
        WriteStep(true);
    }
    const std::vector<float> waiting = SourceReads();
    // What the pipe took came first, in order; the feed held only its newest while the pipe was full.
    ASSERT_GE(waiting.size(), FifoFeed::kPipeBytes / FifoFeed::kFrameBytes / 2);
    for (size_t i = 0; i < waiting.size(); ++i) {
        ASSERT_EQ(waiting[i], static_cast<float>(i)) << "at frame " << i;
    }
    // Reading again, the source gets what the feed held, in order up to the newest: late, not lost.
    std::vector<float> next;
    for (int step = 0; step < 100; ++step) {
        WriteStep(true);
        const std::vector<float> read = SourceReads();
        next.insert(next.end(), read.begin(), read.end());
    }
    ASSERT_FALSE(next.empty());
    EXPECT_GT(next.front(), waiting.back() + 1) << "what neither the pipe nor the feed could hold is let go";
    EXPECT_GE(next.size(), FifoFeed::kHeldBytes / FifoFeed::kFrameBytes) << "the feed held its most";
    for (size_t i = 1; i < next.size(); ++i) {
        ASSERT_EQ(next[i], next[i - 1] + 1) << "at frame " << i;
    }
    EXPECT_EQ(next.back(), static_cast<float>(next_ - 1));
}

TEST_F(FifoFeedTest, AfterAStallASourceThatReadsAtItsPaceGetsBackToASmallBacklog)
{
    // The source held up for half a second: the pipe fills and the feed holds what comes after.
    for (int step = 0; step < 100; ++step) {
        WriteStep(true);
    }
    ASSERT_GT(WaitingBytes(), FifoFeed::kPipeBytes);
    // Then it reads a step's worth a step, as PipeWire's pipe source reads a cycle's worth a cycle:
    // by itself it would never get below the stall's backlog, latency for good.
    std::vector<float> got;
    for (int step = 0; step < 600; ++step) { // three seconds
        WriteStep(true);
        const std::vector<float> read = SourceReadsAtMost(kStep);
        got.insert(got.end(), read.begin(), read.end());
    }
    EXPECT_LE(WaitingBytes(), FifoFeed::kBacklogBytes + kStep * FifoFeed::kFrameBytes);
    // In order; what was let go, the oldest first, went within two windows, and nothing after.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), 0.0f);
    size_t lastJump = 0;
    for (size_t i = 1; i < got.size(); ++i) {
        ASSERT_GT(got[i], got[i - 1]) << "at frame " << i;
        lastJump = got[i] != got[i - 1] + 1 ? i : lastJump;
    }
    EXPECT_GT(lastJump, 0u) << "the backlog was let go";
    EXPECT_LT(lastJump, 2 * kWindowFrames) << "and in time";
    EXPECT_EQ(got.back(), static_cast<float>(next_ - 1 - WaitingBytes() / FifoFeed::kFrameBytes));
}

std::vector<float> Numbered(size_t from, size_t count)
{
    std::vector<float> frames(2 * count);
    for (size_t i = 0; i < count; ++i) {
        frames[2 * i] = frames[2 * i + 1] = static_cast<float>(from + i);
    }
    return frames;
}

TEST(SampleRingTest, GivesSilenceWhereNothingCame)
{
    SampleRing ring;
    std::vector<float> out(2 * 100, 1.0f);
    EXPECT_EQ(ring.Read(out.data(), 100), 0u);
    for (float sample : out) {
        ASSERT_EQ(sample, 0.0f);
    }
    const std::vector<float> some = Numbered(1, 30);
    ring.Write(some.data(), 30);
    EXPECT_EQ(ring.Read(out.data(), 100), 30u);
    EXPECT_EQ(out[2 * 29], 30.0f);
    EXPECT_EQ(out[2 * 30], 0.0f);
}

// A pacing pass with nothing due reads nothing into an empty buffer (whose data() is null), and the
// frames queued meanwhile stay for the next read.
TEST(SampleRingTest, ANothingDueReadTakesNothing)
{
    SampleRing ring;
    const std::vector<float> some = Numbered(1, 30);
    ring.Write(some.data(), 30);
    std::vector<float> none;
    EXPECT_EQ(ring.Read(none.data(), 0), 0u);
    EXPECT_EQ(ring.Queued(), 30u);
}

TEST(SampleRingTest, KeepsOrderAcrossItsEndAsTheGraphReads)
{
    SampleRing ring;
    std::vector<float> out(2 * 512);
    size_t written = 0, read = 0;
    // The writer a step ahead of the reader, as the follow loop is of the graph, for ten seconds.
    for (int cycle = 0; cycle < 940; ++cycle) {
        const std::vector<float> step = Numbered(written, 512);
        ring.Write(step.data(), 512);
        written += 512;
        ASSERT_EQ(ring.Read(out.data(), 512), 512u);
        for (size_t i = 0; i < 512; ++i) {
            ASSERT_EQ(out[2 * i], static_cast<float>(read + i)) << "cycle " << cycle;
        }
        read += 512;
    }
}

TEST(SampleRingTest, AReaderThatJoinsLateGetsTheNewestFrames)
{
    SampleRing ring;
    const size_t written = 3 * SampleRing::kCapacityFrames; // more than it holds
    const std::vector<float> frames = Numbered(0, written);
    ring.Write(frames.data(), written);
    std::vector<float> out(2 * 480);
    ASSERT_EQ(ring.Read(out.data(), 480), 480u);
    // What is left after the first read is the slack: the newest frames.
    EXPECT_EQ(ring.Queued(), SampleRing::kMinSlackFrames);
    EXPECT_EQ(out[0], static_cast<float>(written - 480 - SampleRing::kMinSlackFrames));
}

TEST(SampleRingTest, ABacklogTheReaderNeverGetsBelowIsLetGo)
{
    SampleRing ring;
    const std::vector<float> ahead = Numbered(0, 4000); // 83 ms the reader never catches up with
    ring.Write(ahead.data(), 4000);
    std::vector<float> out(2 * 480);
    for (uint64_t frames = 0; frames < 2 * SampleRing::kWindowFrames; frames += 480) {
        const std::vector<float> step = Numbered(0, 480);
        ring.Write(step.data(), 480);
        ring.Read(out.data(), 480);
    }
    EXPECT_LE(ring.Queued(), SampleRing::kMinSlackFrames);
}

TEST(SampleRingTest, AReadThatFindsTooLittleWidensTheSlack)
{
    SampleRing ring;
    std::vector<float> out(2 * 480);
    const std::vector<float> step = Numbered(0, 480);
    ring.Write(step.data(), 480);
    ring.Read(out.data(), 480); // fed
    EXPECT_EQ(ring.Slack(), SampleRing::kMinSlackFrames);
    ring.Write(step.data(), 100);
    ring.Read(out.data(), 480); // the writer was late
    EXPECT_EQ(ring.Slack(), 2 * SampleRing::kMinSlackFrames);
    ring.Read(out.data(), 480); // still nothing: one late writer, one widening
    EXPECT_EQ(ring.Slack(), 2 * SampleRing::kMinSlackFrames);
}

} // namespace
