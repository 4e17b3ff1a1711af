#include "platform/engines/loopback/loopback_client.h"

#include "platform/engines/com_object.h"
#include "platform/engines/loopback/start_trace.h"

#include <algorithm>
#include <ctime>

namespace {

constexpr uint32_t kBlockAlign = kMixChannels * sizeof(float);
constexpr REFERENCE_TIME kPeriod = 100000; // 10 ms in 100 ns units

uint64_t MonotonicNanoseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

bool IsDeliverableFormat(const WAVEFORMATEX* format)
{
    return format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT && format->nChannels == kMixChannels &&
           format->nSamplesPerSec == kMixRate && format->wBitsPerSample == 32 && format->nBlockAlign == kBlockAlign &&
           format->nAvgBytesPerSec == kMixRate * kBlockAlign;
}

class LoopbackAudioClient;

// Packets are what the timeline has ready; the local clock (frames since Start, less the time
// spent stopped) only matters where nothing plays. The pump's thread alone calls it.
class LoopbackCaptureClient final : public ComObject<IAudioCaptureClient, kIidAudioCaptureClient> {
public:
    explicit LoopbackCaptureClient(LoopbackAudioClient* owner) : owner_(owner) {}

    // Its references count on the audio client that holds it.
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                                        UINT64* counterPosition) override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override;
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override;

    void Start()
    {
        startNs_ = MonotonicNanoseconds() - stoppedAt_ * 1000000000ull / kMixRate;
        running_ = true;
    }
    void Stop()
    {
        stoppedAt_ = Clock();
        running_ = false;
    }
    bool Running() const { return running_; }

private:
    uint64_t Clock() const { return (MonotonicNanoseconds() - startNs_) * kMixRate / 1000000000ull; }
    // The clock, held where the capture was first seen to have failed: what came due before that
    // (the silence of an outage, for one) is still handed out, so that the stream keeps pace to its
    // end even when this thread was held up as the capture failed.
    uint64_t Due()
    {
        if (failedAt_ == UINT64_MAX && Lost()) {
            failedAt_ = Clock();
        }
        return std::min(Clock(), failedAt_);
    }
    // Failed, and nothing due is left to hand out.
    bool Over() { return Due() == failedAt_ && mixed_ == 0 && (!running_ || Frames().Ready(failedAt_) == 0); }
    bool Lost() const;
    Timeline& Frames() const;
    void TraceSound()
    {
        for (size_t i = 0; i < mixed_ * kMixChannels; ++i) {
            if (packet_[i] != 0.0f) {
                sounded_ = true;
                StartTrace("capture: first non-zero sample handed out, %.1f ms into the output (frame %llu)",
                           static_cast<double>(delivered_ + i / kMixChannels) * 1e3 / kMixRate,
                           static_cast<unsigned long long>(delivered_ + i / kMixChannels));
                return;
            }
        }
    }

    LoopbackAudioClient* owner_;
    bool running_ = false;
    uint64_t startNs_ = 0;
    uint64_t stoppedAt_ = 0;
    uint64_t failedAt_ = UINT64_MAX; // clock
    uint64_t delivered_ = 0; // frames released
    bool held_ = false;      // a packet is out between GetBuffer and ReleaseBuffer
    UINT32 mixed_ = 0;       // frames in packet_ not yet released (kept by a ReleaseBuffer of 0)
    DWORD packetFlags_ = 0;
    bool sounded_ = false; // for the start trace: a non-zero sample was handed out
    float packet_[kMaxPacketFrames * kMixChannels] = {};
};

class LoopbackAudioClient final : public ComObject<IAudioClient, kIidAudioClient, kIidAgileObject> {
public:
    explicit LoopbackAudioClient(std::unique_ptr<CaptureSession> session)
        : session_(std::move(session)), capture_(this)
    {
    }

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags, REFERENCE_TIME, REFERENCE_TIME,
                                         const WAVEFORMATEX* format, LPCGUID) override
    {
        if (format == nullptr) {
            return E_POINTER;
        }
        if (initialized_) {
            return AUDCLNT_E_ALREADY_INITIALIZED;
        }
        if (shareMode != AUDCLNT_SHAREMODE_SHARED || (streamFlags & AUDCLNT_STREAMFLAGS_LOOPBACK) == 0) {
            return E_INVALIDARG;
        }
        // The server converts to one format; this client delivers no other.
        if (!IsDeliverableFormat(format)) {
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        }
        initialized_ = true;
        return S_OK;
    }
    // As Windows' process-loopback client answers (see the scripted engine): no size of a buffer (the
    // timeline here holds what the server delivered, however long), no format query, no device
    // period. The tool asks none of them.
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override
    {
        if (frames == nullptr) {
            return E_POINTER;
        }
        *frames = 0;
        return initialized_ ? S_OK : AUDCLNT_E_NOT_INITIALIZED;
    }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) override
    {
        if (latency == nullptr) {
            return E_POINTER;
        }
        *latency = 2 * kPeriod;
        return initialized_ ? S_OK : AUDCLNT_E_NOT_INITIALIZED;
    }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* frames) override { return capture_.GetNextPacketSize(frames); }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*, WAVEFORMATEX** closest) override
    {
        if (closest != nullptr) {
            *closest = nullptr;
        }
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Start() override
    {
        if (!initialized_) {
            return AUDCLNT_E_NOT_INITIALIZED;
        }
        if (capture_.Running()) {
            return AUDCLNT_E_NOT_STOPPED;
        }
        if (session_->Lost()) {
            return AUDCLNT_E_SERVICE_NOT_RUNNING;
        }
        // The clock starts first: the wait for the server's lock must not show as missing time.
        StartTrace("capture: started");
        capture_.Start();
        if (!tapping_) {
            session_->StartTapping();
            tapping_ = true;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override
    {
        if (!initialized_) {
            return AUDCLNT_E_NOT_INITIALIZED;
        }
        if (!capture_.Running()) {
            return S_FALSE;
        }
        capture_.Stop();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override
    {
        if (!initialized_) {
            return AUDCLNT_E_NOT_INITIALIZED;
        }
        return capture_.Running() ? AUDCLNT_E_NOT_STOPPED : S_OK;
    }
    // Unlike Windows' client, no event-driven capture here: the tool polls.
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** service) override
    {
        if (service == nullptr) {
            return E_POINTER;
        }
        *service = nullptr;
        if (!initialized_) {
            return AUDCLNT_E_NOT_INITIALIZED;
        }
        if (!SameGuid(riid, kIidAudioCaptureClient)) {
            return E_NOINTERFACE;
        }
        capture_.AddRef();
        *service = static_cast<IAudioCaptureClient*>(&capture_);
        return S_OK;
    }

    CaptureSession& Session() { return *session_; }

private:
    std::unique_ptr<CaptureSession> session_;
    bool initialized_ = false;
    bool tapping_ = false;
    LoopbackCaptureClient capture_; // its references count on this object
};

ULONG STDMETHODCALLTYPE LoopbackCaptureClient::AddRef() { return owner_->AddRef(); }
ULONG STDMETHODCALLTYPE LoopbackCaptureClient::Release() { return owner_->Release(); }
bool LoopbackCaptureClient::Lost() const { return owner_->Session().Lost(); }
Timeline& LoopbackCaptureClient::Frames() const { return owner_->Session().Frames(); }

HRESULT STDMETHODCALLTYPE LoopbackCaptureClient::GetNextPacketSize(UINT32* frames)
{
    if (frames == nullptr) {
        return E_POINTER;
    }
    *frames = 0;
    if (Over()) { // no server has answered for the bound
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    if (mixed_ != 0) {
        *frames = mixed_;
    } else if (running_) {
        *frames = static_cast<UINT32>(Frames().Ready(Due()));
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE LoopbackCaptureClient::GetBuffer(BYTE** data, UINT32* frames, DWORD* flags,
                                                           UINT64* devicePosition, UINT64* counterPosition)
{
    if (data == nullptr || frames == nullptr || flags == nullptr) {
        return E_POINTER;
    }
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    if (Over()) { // no server has answered for the bound
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    if (held_) {
        return AUDCLNT_E_OUT_OF_ORDER;
    }
    if (mixed_ == 0) {
        const size_t ready = running_ ? Frames().Ready(Due()) : 0;
        if (ready == 0) {
            return AUDCLNT_S_BUFFER_EMPTY;
        }
        packetFlags_ = Frames().Mix(packet_, ready) ? 0 : AUDCLNT_BUFFERFLAGS_SILENT;
        mixed_ = static_cast<UINT32>(ready);
        if (!sounded_ && packetFlags_ == 0 && StartTraceOn()) {
            TraceSound();
        }
    }
    held_ = true;
    *data = reinterpret_cast<BYTE*>(packet_);
    *frames = mixed_;
    *flags = packetFlags_;
    if (devicePosition != nullptr) {
        *devicePosition = delivered_;
    }
    if (counterPosition != nullptr) {
        *counterPosition = MonotonicNanoseconds() / 100;
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE LoopbackCaptureClient::ReleaseBuffer(UINT32 frames)
{
    if (!held_) {
        return AUDCLNT_E_OUT_OF_ORDER;
    }
    if (frames != 0 && frames != mixed_) {
        return AUDCLNT_E_INVALID_SIZE;
    }
    held_ = false;
    if (frames != 0) { // 0 keeps the packet for the next GetBuffer
        delivered_ += frames;
        mixed_ = 0;
    }
    return S_OK;
}

} // namespace

IAudioClient* NewLoopbackClient(std::unique_ptr<CaptureSession> session)
{
    return new LoopbackAudioClient(std::move(session));
}
