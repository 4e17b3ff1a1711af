// The scripted engine answers the audio client's calls as the process-loopback client on Windows is
// reported to: no format queries, no device period, a buffer size that is not the buffer's, and
// event-driven capture that works: the event is signalled as each packet becomes available, so a
// client that waits on it and then drains gets every packet in time.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/engines/scripted/scripted_engine.h"

namespace {

using Clock = ScriptedEngine::Clock;
using std::chrono::milliseconds;

constexpr DWORD kEventFlags = 0x88020000u | AUDCLNT_STREAMFLAGS_EVENTCALLBACK;

// An engine on a clock the test moves (read from the engine's signalling thread too), and an
// auto-reset event.
class EngineAnswers : public testing::Test {
protected:
    void Open(const std::string& text)
    {
        EngineScript script;
        std::string error;
        ASSERT_TRUE(ParseEngineScript(text, &script, &error)) << error;
        engine_ = std::make_unique<ScriptedEngine>(script);
        engine_->UseClock([this] { return Clock::time_point(milliseconds(nowMs_.load())); });
        audioClient_ = engine_->NewAudioClient();
    }
    HRESULT Initialize(DWORD flags)
    {
        WAVEFORMATEX format = {WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 384000, 8, 32, 0};
        return audioClient_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, 0, 0, &format, nullptr);
    }
    void StartEventDriven()
    {
        ASSERT_EQ(Initialize(kEventFlags), S_OK);
        ASSERT_EQ(audioClient_->SetEventHandle(event_), S_OK);
        ASSERT_EQ(audioClient_->GetService(kIidAudioCaptureClient, reinterpret_cast<void**>(&captureClient_)), S_OK);
        ASSERT_EQ(audioClient_->Start(), S_OK);
    }
    void TearDown() override
    {
        if (captureClient_ != nullptr) {
            captureClient_->Release();
        }
        if (audioClient_ != nullptr) {
            audioClient_->Release();
        }
        CloseHandle(event_);
    }

    // What an event-driven client does once woken: take every packet that is there.
    unsigned Drain()
    {
        unsigned packets = 0;
        UINT32 next = 0;
        while (captureClient_->GetNextPacketSize(&next) == S_OK && next != 0) {
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            EXPECT_EQ(captureClient_->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
            EXPECT_EQ(captureClient_->ReleaseBuffer(frames), S_OK);
            ++packets;
        }
        return packets;
    }

    std::atomic<long long> nowMs_{1000000};
    std::unique_ptr<ScriptedEngine> engine_;
    IAudioClient* audioClient_ = nullptr;
    IAudioCaptureClient* captureClient_ = nullptr;
    HANDLE event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
};

TEST_F(EngineAnswers, FormatQueriesAndTheDevicePeriodAreNotImplementedAndTheBufferSizeIsZero)
{
    Open("pace realtime\npacket 480\n");
    UINT32 size = 7;
    EXPECT_EQ(audioClient_->GetBufferSize(&size), AUDCLNT_E_NOT_INITIALIZED);
    ASSERT_EQ(Initialize(0x88020000u), S_OK);
    EXPECT_EQ(audioClient_->GetBufferSize(&size), S_OK);
    EXPECT_EQ(size, 0u) << "the buffer itself holds 20 ms";
    WAVEFORMATEX format = {WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 384000, 8, 32, 0};
    WAVEFORMATEX* closest = &format;
    EXPECT_EQ(audioClient_->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &format, &closest), E_NOTIMPL);
    EXPECT_EQ(closest, nullptr);
    REFERENCE_TIME defaultPeriod = 0, minimumPeriod = 0;
    EXPECT_EQ(audioClient_->GetDevicePeriod(&defaultPeriod, &minimumPeriod), E_NOTIMPL);
    WAVEFORMATEX* mix = nullptr;
    EXPECT_EQ(audioClient_->GetMixFormat(&mix), E_NOTIMPL);
}

TEST_F(EngineAnswers, EventHandleOnlyForAnEventDrivenStreamAndNeededBeforeItStarts)
{
    Open("pace realtime\npacket 480\n");
    EXPECT_EQ(audioClient_->SetEventHandle(event_), AUDCLNT_E_NOT_INITIALIZED);
    ASSERT_EQ(Initialize(0x88020000u), S_OK);
    EXPECT_EQ(audioClient_->SetEventHandle(event_), AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED);

    audioClient_->Release();
    audioClient_ = engine_->NewAudioClient();
    ASSERT_EQ(Initialize(kEventFlags), S_OK);
    EXPECT_EQ(audioClient_->Start(), AUDCLNT_E_EVENTHANDLE_NOT_SET);
    EXPECT_EQ(audioClient_->SetEventHandle(nullptr), E_INVALIDARG);
    EXPECT_EQ(audioClient_->SetEventHandle(event_), S_OK);
    EXPECT_EQ(audioClient_->Start(), S_OK);
}

// Woken by the event each time, the client finds one packet: each 10 ms packet signals as it comes
// due, and not before; a pause signals nothing.
TEST_F(EngineAnswers, EventSignalsEachPacketAsItComesDue)
{
    Open("pace realtime\npacket 480 x 3\npause 100\npacket 480\n");
    StartEventDriven();
    nowMs_ += 9;
    EXPECT_EQ(WaitForSingleObject(event_, 100), static_cast<DWORD>(WAIT_TIMEOUT)) << "signalled before a packet was due";
    for (int packet = 0; packet < 3; ++packet) {
        SCOPED_TRACE(packet);
        nowMs_ += packet == 0 ? 1 : 10;
        ASSERT_EQ(WaitForSingleObject(event_, 10000), WAIT_OBJECT_0);
        EXPECT_EQ(Drain(), 1u);
    }
    nowMs_ += 100;
    EXPECT_EQ(WaitForSingleObject(event_, 100), static_cast<DWORD>(WAIT_TIMEOUT)) << "a pause signalled";
    nowMs_ += 10;
    ASSERT_EQ(WaitForSingleObject(event_, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(Drain(), 1u);
    EXPECT_EQ(engine_->Totals().lost, 0u);
}

TEST_F(EngineAnswers, WithoutRealTimePacingEverythingIsThereAtTheStart)
{
    Open("packet 480 x 5\n");
    StartEventDriven();
    ASSERT_EQ(WaitForSingleObject(event_, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(Drain(), 5u);
}

TEST_F(EngineAnswers, StopEndsTheSignals)
{
    Open("pace realtime\npacket 480 x 10\n");
    StartEventDriven();
    nowMs_ += 10;
    ASSERT_EQ(WaitForSingleObject(event_, 10000), WAIT_OBJECT_0);
    ASSERT_EQ(audioClient_->Stop(), S_OK);
    nowMs_ += 50;
    EXPECT_EQ(WaitForSingleObject(event_, 100), static_cast<DWORD>(WAIT_TIMEOUT));
}

} // namespace
