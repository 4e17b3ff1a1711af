// The scripted engine's buffer in real-time pacing, on a clock the test moves: packets come due at
// 48 kHz into a buffer as long as the stream asked for in Initialize (at least the script's smallest);
// one that comes due when it does not fit is lost, the next one that fits carries DATA_DISCONTINUITY,
// and the record counts the lost frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/engines/scripted/scripted_engine.h"

namespace {

using Clock = ScriptedEngine::Clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

struct Got {
    UINT32 frames;
    DWORD flags;
    UINT64 position;
};

class EngineOverrun : public testing::Test {
protected:
    // `duration`: the buffer duration asked for in Initialize, in 100 ns units.
    void Open(const std::string& text, REFERENCE_TIME duration = 0)
    {
        EngineScript script;
        std::string error;
        ASSERT_TRUE(ParseEngineScript(text, &script, &error)) << error;
        engine_ = std::make_unique<ScriptedEngine>(script);
        engine_->UseClock([this] { return now_; });
        audioClient_ = engine_->NewAudioClient();
        WAVEFORMATEX format = {WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 384000, 8, 32, 0};
        ASSERT_EQ(audioClient_->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88020000u, duration, 0, &format, nullptr), S_OK);
        ASSERT_EQ(audioClient_->GetService(kIidAudioCaptureClient, reinterpret_cast<void**>(&captureClient_)), S_OK);
        ASSERT_EQ(audioClient_->Start(), S_OK);
    }
    void TearDown() override
    {
        if (captureClient_ != nullptr) {
            captureClient_->Release();
            audioClient_->Release();
        }
    }

    void Advance(microseconds by) { now_ += by; }

    // Takes every packet that is waiting now.
    std::vector<Got> Drain()
    {
        std::vector<Got> got;
        UINT32 next = 0;
        while (captureClient_->GetNextPacketSize(&next) == S_OK && next != 0) {
            BYTE* data = nullptr;
            Got packet{};
            EXPECT_EQ(captureClient_->GetBuffer(&data, &packet.frames, &packet.flags, &packet.position, nullptr), S_OK);
            EXPECT_EQ(captureClient_->ReleaseBuffer(packet.frames), S_OK);
            got.push_back(packet);
        }
        return got;
    }

    std::string LastRecordLine() { return engine_->Lines().empty() ? "" : engine_->Lines().back(); }

    Clock::time_point now_ = Clock::time_point(std::chrono::seconds(1000));
    std::unique_ptr<ScriptedEngine> engine_;
    IAudioClient* audioClient_ = nullptr;
    IAudioCaptureClient* captureClient_ = nullptr;
};

TEST_F(EngineOverrun, PacketsComeDueWhenTheirLastFrameWouldHaveBeenCaptured)
{
    Open("pace realtime\npacket 480 x 10\n");
    Advance(microseconds(9999));
    EXPECT_TRUE(Drain().empty());
    Advance(microseconds(1));
    const std::vector<Got> got = Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].flags, 0u);
    EXPECT_EQ(engine_->Totals().lost, 0u);
}

TEST_F(EngineOverrun, TwentyMillisecondsHoldTwoPacketsAndTheThirdIsLost)
{
    Open("pace realtime\npacket 480 x 10\n");
    // Due at 10, 20, 30 and 40 ms; nobody reads until 45 ms.
    Advance(milliseconds(45));
    std::vector<Got> got = Drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].position, 0u);
    EXPECT_EQ(got[1].position, 480u);
    EXPECT_EQ(got[0].flags | got[1].flags, 0u);
    EXPECT_EQ(engine_->Totals().lost, 960u);
    // The next packet after the gap says so, and its position counts the lost frames.
    Advance(milliseconds(5));
    got = Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].flags, static_cast<DWORD>(AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY));
    EXPECT_EQ(got[0].position, 4 * 480u);
    Advance(milliseconds(10));
    got = Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].flags, 0u) << "only the first packet after the gap";
    EXPECT_EQ(engine_->Totals().frames, 4 * 480u);
}

TEST_F(EngineOverrun, ReadingInTimeLosesNothing)
{
    Open("pace realtime\npacket 480 x 100\n");
    uint64_t frames = 0;
    for (int step = 0; step < 1000; ++step) {
        Advance(milliseconds(1));
        for (const Got& packet : Drain()) {
            EXPECT_EQ(packet.flags, 0u);
            frames += packet.frames;
        }
    }
    EXPECT_EQ(frames, 48000u);
    EXPECT_EQ(engine_->Totals().lost, 0u);
}

// A gap of one default timer tick (15.625 ms) against buffers either side of it, 1 ms packets.
TEST_F(EngineOverrun, BufferDirectiveSetsTheLength)
{
    Open("pace realtime\nbuffer 15\npacket 48 x 100\n");
    Advance(microseconds(15625));
    EXPECT_EQ(Drain().size(), 15u);
    EXPECT_EQ(engine_->Totals().lost, 0u);
    Advance(microseconds(15625));
    EXPECT_EQ(Drain().size(), 15u);
    EXPECT_EQ(engine_->Totals().lost, 48u) << "16 came due, 15 fit";
}

// What a stream's buffer holds: 1 ms packets, unread for 1.2 s.
struct BufferCase {
    const char* name;
    const char* directives;
    REFERENCE_TIME duration; // asked for in Initialize, 100 ns units
    unsigned heldMs;
};

class EngineBuffer : public EngineOverrun, public testing::WithParamInterface<BufferCase> {};

TEST_P(EngineBuffer, HoldsWhatTheStreamAskedForAndAtLeastTheSmallest)
{
    const BufferCase& c = GetParam();
    Open(std::string("pace realtime\n") + c.directives + "packet 48 x 2000\n", c.duration);
    Advance(milliseconds(1200));
    EXPECT_EQ(Drain().size(), c.heldMs);
    EXPECT_EQ(engine_->Totals().lost, (1200u - c.heldMs) * 48);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EngineBuffer,
    testing::Values(BufferCase{"ZeroGetsTwoDevicePeriods", "", 0, 20},
                    BufferCase{"ZeroGetsTheScriptsSmallest", "buffer 15\n", 0, 15},
                    BufferCase{"OneSecondAsked", "", 10000000, 1000},
                    BufferCase{"LessThanTheSmallestGetsTheSmallest", "", 50000, 20},
                    BufferCase{"FixedWhateverWasAsked", "buffer 15 fixed\n", 10000000, 15}),
    [](const testing::TestParamInfo<BufferCase>& info) { return std::string(info.param.name); });

TEST_F(EngineOverrun, PacketLongerThanTheBufferFitsOnlyIntoAnEmptyOne)
{
    Open("pace realtime\nbuffer 10\npacket 240 x 2\npacket 960 x 2\n");
    // Due at 5, 10, 30 and 50 ms. Unread at 30 ms, the first 960 meets two waiting packets.
    Advance(milliseconds(30));
    EXPECT_EQ(Drain().size(), 2u);
    EXPECT_EQ(engine_->Totals().lost, 960u);
    Advance(milliseconds(20));
    const std::vector<Got> got = Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frames, 960u);
    EXPECT_EQ(got[0].flags, static_cast<DWORD>(AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY));
    EXPECT_EQ(engine_->Totals().lost, 960u);
}

TEST_F(EngineOverrun, HeldPacketCountsAsWaiting)
{
    Open("pace realtime\npacket 480 x 10\n");
    Advance(milliseconds(10));
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    ASSERT_EQ(captureClient_->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
    Advance(milliseconds(20)); // two more due while one is held: the second does not fit
    UINT32 next = 0;
    EXPECT_EQ(captureClient_->GetNextPacketSize(&next), S_OK);
    EXPECT_EQ(captureClient_->ReleaseBuffer(frames), S_OK);
    EXPECT_EQ(engine_->Totals().lost, 480u);
}

TEST_F(EngineOverrun, RecordCountsLostFramesOnTheDeliveredLine)
{
    Open("pace realtime\npacket 480 x 10\n");
    Advance(milliseconds(100));
    Drain();
    audioClient_->Stop();
    EXPECT_EQ(LastRecordLine().substr(0, 18), "delivered packets=");
    EXPECT_NE(LastRecordLine().find(" lost=3840"), std::string::npos) << LastRecordLine();
}

TEST_F(EngineOverrun, FastPacingHasNoLimit)
{
    Open("packet 480 x 1000\n");
    Advance(milliseconds(1));
    EXPECT_EQ(Drain().size(), 1000u);
    EXPECT_EQ(engine_->Totals().lost, 0u);
}

// A pause: the packets after it come due that much later, nothing counts as lost, and the pattern
// goes on where it stopped (the captured processes played nothing meanwhile).
TEST_F(EngineOverrun, PauseHoldsThePacketsBackWithNothingLost)
{
    Open("pace realtime\npacket 480 x 2\npause 3000\npacket 480 x 2\n");
    Advance(milliseconds(20));
    EXPECT_EQ(Drain().size(), 2u);
    Advance(milliseconds(3009));
    EXPECT_TRUE(Drain().empty()) << "the packet after the pause is due at 3030 ms";
    Advance(milliseconds(1));
    std::vector<Got> got = Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].flags, 0u) << "a pause is no discontinuity";
    Advance(milliseconds(10));
    EXPECT_EQ(Drain().size(), 1u);
    EXPECT_EQ(engine_->Totals().lost, 0u);
    EXPECT_EQ(engine_->Totals().frames, 4 * 480u);
    EXPECT_EQ(engine_->Totals().bytes, 4 * 480u * 8);
}

TEST_F(EngineOverrun, PauseWithoutRealTimePacingIsNothing)
{
    Open("packet 480\npause 5000\npacket 480\npause 10\n");
    Advance(milliseconds(1));
    EXPECT_EQ(Drain().size(), 2u);
    UINT32 next = 1;
    EXPECT_EQ(captureClient_->GetNextPacketSize(&next), S_OK);
    EXPECT_EQ(next, 0u);
}

TEST(EngineScriptPause, DirectiveTakesWholeMillisecondsAboveZero)
{
    EngineScript script;
    std::string error;
    ASSERT_TRUE(ParseEngineScript("pause 250\n", &script, &error)) << error;
    ASSERT_EQ(script.packets.size(), 1u);
    EXPECT_TRUE(script.packets[0].pause);
    EXPECT_EQ(script.packets[0].frames, 250u * 48);
    for (const char* bad : {"pause\n", "pause 0\n", "pause -3\n", "pause 2s\n", "pause 5 x 2\n"}) {
        EngineScript other;
        EXPECT_FALSE(ParseEngineScript(bad, &other, &error)) << bad;
    }
}

TEST(EngineScriptBuffer, DirectiveTakesWholeMillisecondsAboveZero)
{
    EngineScript script;
    std::string error;
    EXPECT_EQ(script.bufferMs, 20u);
    EXPECT_FALSE(script.bufferFixed);
    EXPECT_TRUE(ParseEngineScript("buffer 9 fixed\n", &script, &error)) << error;
    EXPECT_TRUE(script.bufferFixed);
    EXPECT_TRUE(ParseEngineScript("buffer 7\nwinmm absent\navrt absent\nsetprocessinformation absent\ntimer throttled\n",
                                  &script, &error))
        << error;
    EXPECT_EQ(script.bufferMs, 7u);
    EXPECT_TRUE(script.winmmAbsent);
    EXPECT_TRUE(script.avrtAbsent);
    EXPECT_TRUE(script.setProcessInformationAbsent);
    EXPECT_TRUE(script.timerThrottled);
    for (const char* bad : {"buffer 0\n", "buffer -5\n", "buffer\n", "buffer 5 ms\n", "buffer 5 fixed fixed\n",
                            "winmm gone\n", "avrt\n", "timer fast\n"}) {
        EngineScript other;
        EXPECT_FALSE(ParseEngineScript(bad, &other, &error)) << bad;
    }
}

} // namespace
