// The reader of standard output goes away after a few packets: the tool notices at its next write,
// ends quietly with status 0, and burns no CPU on the way, whether it was idling between paced
// packets, draining as fast as it can, or writing silence.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/reliability/scripted_run.h"

namespace {

using std::chrono::milliseconds;

struct GoneCase {
    const char* name;
    const char* script;
    long long closeAfter;  // bytes the reader takes before it closes
    uint64_t largestPacketBytes;
};

const GoneCase kCases[] = {
    {"PacedPattern", "pace realtime\npacket 480 x 100000\n", 30 * 3840, 3840},
    {"PacedSilent", "pace realtime\npacket 480 silent x 100000\n", 30 * 3840, 3840},
    // The reader closes inside the third 441-frame packet, which comes due together with the
    // 7-frame one; the next write is the 960-frame silent packet, due about 20 ms later, so this
    // run ends about 20 ms after the close.
    {"PacedOddSizes", "pace realtime\npacket 441 x 3\npacket 7\npacket 960 silent\npacket 100 x 100000\n", 9000, 7680},
    {"DrainingPattern", "pace fast\nquiet\npacket 480 x 100000000\n", 256 * 1024, 3840},
    {"DrainingSilent", "pace fast\nquiet\npacket 8193 silent x 100000000\n", 256 * 1024, 65544},
    {"DrainingMidBuffer", "pace fast\nquiet\npacket 1 x 100000000\n", 4097, 8},
};

class ReaderGone : public testing::TestWithParam<GoneCase> {};

TEST_P(ReaderGone, EndsQuietlyAtOnceWithoutSpinning)
{
    const GoneCase& c = GetParam();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ProcessSpec launch;
        launch.timeout = milliseconds(10000);
        launch.closeOutAfter = c.closeAfter;
        const ScriptedRun run = RunScripted(c.script, launch);
        ASSERT_FALSE(run.result.timedOut) << "still running 10 s after its reader went";
        EXPECT_EQ(run.result.signal, 0);
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.err.find("[err]"), std::string::npos) << run.result.err;
        EXPECT_EQ(run.out.bytes, static_cast<uint64_t>(c.closeAfter));
        ASSERT_NE(run.result.outClosedAt, std::chrono::steady_clock::time_point{});
        // Without a clock: beyond what the reader took, the engine handed out no more than the pipe
        // holds, the tool's output buffer, the packet it was writing and the one whose write
        // failed. A tool that went on capturing after the failed write (for more than a few packets
        // when paced, a few microseconds when draining) would hand out more.
        const uint64_t delivered = LastDelivered(run.record).bytes;
        const uint64_t taken = static_cast<uint64_t>(c.closeAfter);
        ASSERT_GT(run.result.outPipeCapacity, 0);
        EXPECT_GE(delivered, taken);
        EXPECT_LE(delivered, taken + static_cast<uint64_t>(run.result.outPipeCapacity) + BUFSIZ + 2 * c.largestPacketBytes)
            << "the engine handed out " << delivered - taken << " bytes beyond what the reader took";
        // Watchdogs, far beyond what is normally seen (an end 1-20 ms and 0.2-8 ms of CPU after the
        // close; on a loaded machine the kernel has taken up to 1.8 s to finish an exit): it ends by
        // itself rather than at the 10 s kill, and it does not spin on the failed write. The CPU is
        // counted from the close to the exit, start-up excluded (to /proc's 10 ms tick, which can
        // only add to it), so a spin of half a second shows.
        const auto after = std::chrono::duration_cast<milliseconds>(run.result.endedAt - run.result.outClosedAt);
        EXPECT_LT(after, milliseconds(5000)) << "ended " << after.count() << " ms after the reader went";
        ASSERT_GE(run.result.cpuAtOutCloseMicros, 0) << "the CPU time at the close could not be read";
        const long long cpuAfter = run.result.cpuMicros - run.result.cpuAtOutCloseMicros;
        EXPECT_LT(cpuAfter, 500000) << "CPU time from the close to the exit " << cpuAfter << " us";
        printf("%s: ended %lld ms after the reader went, CPU %lld us after it, %llu bytes handed out beyond what it took\n",
               c.name, static_cast<long long>(after.count()), cpuAfter, static_cast<unsigned long long>(delivered - taken));
        // The tool stopped the stream and released it, as after any other end of the capture.
        const std::vector<std::string> lines = RecordLines(run.record);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "CoUninitialize");
    }
}

INSTANTIATE_TEST_SUITE_P(AfterAFewPackets, ReaderGone, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<GoneCase>& info) { return std::string(info.param.name); });

} // namespace
