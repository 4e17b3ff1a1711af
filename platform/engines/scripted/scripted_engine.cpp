#include "platform/engines/scripted/scripted_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/engines/async_activation.h"
#include "platform/engines/com_object.h"

namespace {

std::string Hex(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
    return text;
}

std::string Narrow(LPCWSTR text)
{
    std::string narrow;
    for (; text != nullptr && *text != 0; ++text) {
        narrow.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    }
    return narrow;
}

bool FailsNow(uint64_t* calls, const ScriptFailure& failure)
{
    return ++*calls == failure.call;
}

} // namespace

std::string GuidText(REFIID iid)
{
    char text[40];
    snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(iid.Data1),
             static_cast<unsigned>(iid.Data2), static_cast<unsigned>(iid.Data3), iid.Data4[0], iid.Data4[1],
             iid.Data4[2], iid.Data4[3], iid.Data4[4], iid.Data4[5], iid.Data4[6], iid.Data4[7]);
    return text;
}

// The capture client's buffer: packets that have come due and not yet been released, in order.
// Without real-time pacing the next packet comes due as soon as the buffer is empty, and nothing is
// ever lost; with it, packets come due at 48 kHz into a buffer of the length the stream was given.
class ScriptedCaptureClient final : public ComObject<IAudioCaptureClient, kIidAudioCaptureClient> {
public:
    ScriptedCaptureClient(ScriptedEngine* engine, const ScriptedEngine::Clock::time_point* startedAt,
                          uint64_t capacityFrames)
        : engine_(engine), startedAt_(startedAt), capacity_(capacityFrames)
    {
    }

    void Released(ULONG count) override
    {
        engine_->Record("Release capture-client " + std::to_string(count));
        if (count == 0) {
            engine_->RecordTotals();
        }
    }

    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override
    {
        const EngineScript& script = engine_->Script();
        if (FailsNow(&nextPacketCalls_, script.failNextPacketSize)) {
            engine_->Record("GetNextPacketSize failed " + Hex(static_cast<uint32_t>(script.failNextPacketSize.result)));
            return script.failNextPacketSize.result;
        }
        *frames = 0;
        Arrive();
        if (queue_.empty()) {
            return Next() == nullptr && script.failAtEnd ? script.endFailure : S_OK;
        }
        // A packet of no frames is announced all the same; GetBuffer then gives nothing.
        const UINT32 next = queue_.front().packet->frames;
        *frames = next == 0 ? 1 : next;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                                        UINT64* counterPosition) override
    {
        const EngineScript& script = engine_->Script();
        if (FailsNow(&getBufferCalls_, script.failGetBuffer)) {
            engine_->Record("GetBuffer failed " + Hex(static_cast<uint32_t>(script.failGetBuffer.result)));
            return script.failGetBuffer.result;
        }
        if (holding_) {
            return AUDCLNT_E_OUT_OF_ORDER;
        }
        Arrive();
        if (queue_.empty()) {
            *data = nullptr;
            *frames = 0;
            *flags = 0;
            return AUDCLNT_S_BUFFER_EMPTY;
        }
        const Waiting& next = queue_.front();
        Fill(*next.packet);
        *data = buffer_.data();
        *frames = next.packet->frames;
        *flags = next.packet->flags | next.flags;
        if (devicePosition != nullptr) {
            *devicePosition = next.position;
        }
        if (counterPosition != nullptr) {
            *counterPosition = 0;
        }
        holding_ = true;
        heldFrames_ = next.packet->frames;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override
    {
        const EngineScript& script = engine_->Script();
        if (!script.quiet) {
            engine_->Record("ReleaseBuffer " + std::to_string(frames));
        }
        if (FailsNow(&releaseCalls_, script.failReleaseBuffer)) {
            engine_->Record("ReleaseBuffer failed " + Hex(static_cast<uint32_t>(script.failReleaseBuffer.result)));
            return script.failReleaseBuffer.result;
        }
        if (!holding_) {
            return AUDCLNT_E_OUT_OF_ORDER;
        }
        if (frames != heldFrames_ && frames != 0) {
            return AUDCLNT_E_INVALID_SIZE;
        }
        holding_ = false;
        if (frames == heldFrames_) {
            waitingFrames_ -= queue_.front().packet->frames;
            queue_.pop_front();
        }
        return S_OK;
    }

private:
    struct Waiting {
        const ScriptPacket* packet;
        uint64_t position; // of its first frame in the stream, lost frames counted
        DWORD flags;       // added to the packet's own
    };

    // The script's next packet that has not come due yet, if any.
    const ScriptPacket* Next() const
    {
        const std::vector<ScriptPacket>& packets = engine_->Script().packets;
        return packetIndex_ < packets.size() ? &packets[packetIndex_] : nullptr;
    }

    // Everything that has come due since the last call goes into the buffer, or is lost. Between two
    // calls the tool releases nothing, so what is waiting now was waiting at each of those moments.
    void Arrive()
    {
        const EngineScript& script = engine_->Script();
        if (!script.realtime) {
            while (Next() != nullptr && Next()->pause) {
                Step();
            }
            if (queue_.empty() && Next() != nullptr) {
                Admit();
            }
            return;
        }
        if (startedAt_->time_since_epoch().count() == 0) {
            return;
        }
        const int64_t elapsed =
            std::chrono::duration_cast<std::chrono::microseconds>(engine_->Now() - *startedAt_).count();
        // A packet is due once its last frame would have been captured.
        for (const ScriptPacket* packet = Next();
             packet != nullptr && elapsed >= static_cast<int64_t>((position_ + packet->frames) * 1000000 / 48000);
             packet = Next()) {
            if (packet->pause) {
                Step(); // its time has passed with nothing captured
            } else if (waitingFrames_ == 0 || waitingFrames_ + packet->frames <= capacity_) {
                Admit();
            } else {
                Lose();
            }
        }
    }

    void Admit()
    {
        const ScriptPacket* packet = Next();
        queue_.push_back(Waiting{packet, position_, discontinuity_ ? DWORD{AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY} : 0});
        waitingFrames_ += packet->frames;
        discontinuity_ = false;
        Step();
    }

    void Lose()
    {
        engine_->CountLost(Next()->frames);
        discontinuity_ = true;
        Step();
    }

    void Step()
    {
        position_ += Next()->frames;
        if (++repeatIndex_ >= Next()->repeat) {
            repeatIndex_ = 0;
            ++packetIndex_;
        }
    }

    void Fill(const ScriptPacket& packet)
    {
        const size_t bytes = static_cast<size_t>(packet.frames) * 8;
        buffer_.resize(bytes);
        const uint64_t offset = engine_->Totals().bytes;
        for (size_t i = 0; i < bytes; ++i) {
            buffer_[i] = packet.contents == ScriptPacket::kFill    ? packet.fill
                         : packet.contents == ScriptPacket::kBytes ? packet.bytes[i]
                                                                   : PatternByte(offset + i);
        }
        // A silent packet's buffer holds whatever it holds; the reader must see zeros instead.
        const bool silent = (packet.flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
        std::lock_guard<std::mutex> lock(engine_->mutex_);
        ScriptedEngine::Delivered& delivered = engine_->delivered_;
        delivered.packets += 1;
        delivered.frames += packet.frames;
        delivered.bytes += bytes;
        if (silent) {
            static const uint8_t zeros[4096] = {};
            for (size_t left = bytes; left > 0;) {
                const size_t piece = left < sizeof zeros ? left : sizeof zeros;
                delivered.checksum = Fnv1a(delivered.checksum, zeros, piece);
                left -= piece;
            }
        } else {
            delivered.checksum = Fnv1a(delivered.checksum, buffer_.data(), bytes);
        }
    }

    ScriptedEngine* engine_;
    const ScriptedEngine::Clock::time_point* startedAt_;
    const uint64_t capacity_; // frames the buffer holds in real time
    // The script's cursor: the next packet to come due, and the stream position where it starts.
    size_t packetIndex_ = 0;
    uint64_t repeatIndex_ = 0;
    uint64_t position_ = 0;
    std::deque<Waiting> queue_;
    uint64_t waitingFrames_ = 0;
    bool discontinuity_ = false; // frames were lost since the last packet that went in
    bool holding_ = false;
    UINT32 heldFrames_ = 0;
    std::vector<BYTE> buffer_;
    uint64_t nextPacketCalls_ = 0, getBufferCalls_ = 0, releaseCalls_ = 0;
};

class ScriptedAudioClient final : public ComObject<IAudioClient, kIidAudioClient> {
public:
    explicit ScriptedAudioClient(ScriptedEngine* engine) : engine_(engine) {}
    ~ScriptedAudioClient() override { StopSignalling(); }

    // A script may have the activated object refuse to be an audio client.
    bool Offers(REFIID riid) const override
    {
        return SameGuid(riid, kIidAudioClient) && !engine_->Script().noAudioClient;
    }
    void Released(ULONG count) override { engine_->Record("Release audio-client " + std::to_string(count)); }

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags, REFERENCE_TIME bufferDuration,
                                         REFERENCE_TIME periodicity, const WAVEFORMATEX* format,
                                         LPCGUID sessionGuid) override
    {
        std::ostringstream line;
        line << "Initialize share=" << static_cast<int>(shareMode) << " flags=" << Hex(streamFlags)
             << " duration=" << bufferDuration << " periodicity=" << periodicity
             << " session=" << (sessionGuid == nullptr ? "null" : GuidText(*sessionGuid));
        if (format != nullptr) {
            line << " tag=" << format->wFormatTag << " channels=" << format->nChannels
                 << " rate=" << format->nSamplesPerSec << " bytes=" << format->nAvgBytesPerSec
                 << " align=" << format->nBlockAlign << " bits=" << format->wBitsPerSample << " cb=" << format->cbSize;
        }
        engine_->Record(line.str());
        if (engine_->Script().initializeResult < 0) {
            return engine_->Script().initializeResult;
        }
        if (format == nullptr) {
            return E_POINTER;
        }
        bufferFrames_ = BufferFrames(bufferDuration);
        eventDriven_ = (streamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
        initialized_ = true;
        return S_OK;
    }
    // Not the buffer's size on the process-loopback client: 0 in some reports, very large values in
    // others (naudio/NAudio pull 1225, issue 878). The engine answers 0, so that code that sizes
    // anything by it fails here at once.
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override
    {
        *frames = 0;
        return initialized_ ? S_OK : AUDCLNT_E_NOT_INITIALIZED;
    }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) override
    {
        *latency = 0;
        return initialized_ ? S_OK : AUDCLNT_E_NOT_INITIALIZED;
    }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* frames) override
    {
        *frames = 0;
        return initialized_ ? S_OK : AUDCLNT_E_NOT_INITIALIZED;
    }
    // Not implemented on the process-loopback client (microsoft/Windows-classic-samples issue 343; the
    // wasapi crate's AudioClient notes on docs.rs).
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*, WAVEFORMATEX** closest) override
    {
        if (closest != nullptr) {
            *closest = nullptr;
        }
        return E_NOTIMPL;
    }
    // Not implemented on this client (microsoft/Windows-classic-samples issues 275 and 343).
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX**) override
    {
        engine_->Record("GetMixFormat");
        return E_NOTIMPL;
    }
    // Not implemented either (the same sources as IsFormatSupported): the 10 ms period behind the
    // smallest buffer above is the engine's own.
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Start() override
    {
        engine_->Record("Start");
        if (engine_->Script().startResult < 0) {
            return engine_->Script().startResult;
        }
        if (!initialized_) {
            return AUDCLNT_E_NOT_INITIALIZED;
        }
        if (eventDriven_ && event_ == nullptr) {
            return AUDCLNT_E_EVENTHANDLE_NOT_SET;
        }
        startedAt_ = engine_->Now();
        if (event_ != nullptr && !signaller_.joinable()) {
            stopSignalling_ = false;
            signaller_ = std::thread([this] { SignalPackets(); });
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override
    {
        engine_->Record("Stop");
        engine_->RecordTotals();
        StopSignalling();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override { return S_OK; }
    // Event-driven capture works on the process-loopback client (obsproject/obs-studio pull 9807;
    // loopback streams signal since Windows 10 1703, Microsoft's "Loopback Recording"). The event is
    // signalled as each packet becomes available.
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE event) override
    {
        if (event == nullptr) {
            return E_INVALIDARG;
        }
        if (!initialized_) {
            return AUDCLNT_E_NOT_INITIALIZED;
        }
        if (!eventDriven_) {
            return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
        }
        event_ = event;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** service) override
    {
        engine_->Record("GetService " + GuidText(riid));
        *service = nullptr;
        if (engine_->Script().getServiceResult < 0) {
            return engine_->Script().getServiceResult;
        }
        if (!initialized_) {
            return AUDCLNT_E_NOT_INITIALIZED;
        }
        if (!SameGuid(riid, kIidAudioCaptureClient)) {
            return E_NOINTERFACE;
        }
        *service = static_cast<IAudioCaptureClient*>(new ScriptedCaptureClient(engine_, &startedAt_, bufferFrames_));
        return S_OK;
    }

private:
    // Windows promises a buffer "at least" as long as asked for; what a duration of 0 gives the
    // process-loopback device is reported nowhere. It is modelled as a shared-mode stream's usual
    // smallest, two default device periods of 10 ms: 20 ms, or the script's own smallest.
    uint64_t BufferFrames(REFERENCE_TIME duration) const
    {
        const EngineScript& script = engine_->Script();
        const uint64_t smallest = uint64_t{script.bufferMs} * 48;
        if (script.bufferFixed || duration <= 0) {
            return smallest;
        }
        const uint64_t asked = (static_cast<uint64_t>(duration) * 48 + 9999) / 10000; // 100 ns units
        return asked > smallest ? asked : smallest;
    }

    // Without real-time pacing every packet is there from the start. With it, each comes due once its
    // last frame would have been captured, by the engine's clock (a pause: that long with none);
    // waits are short, since in the host builds that clock moves only as the tool sleeps.
    void SignalPackets()
    {
        const EngineScript& script = engine_->Script();
        if (!script.realtime) {
            SetEvent(event_);
            return;
        }
        uint64_t position = 0;
        for (const ScriptPacket& packet : script.packets) {
            for (uint64_t i = 0; i < packet.repeat; ++i) {
                position += packet.frames;
                if (packet.pause) {
                    continue;
                }
                const auto due = startedAt_ + std::chrono::microseconds(position * 1000000 / 48000);
                std::unique_lock<std::mutex> lock(signalMutex_);
                for (auto now = engine_->Now(); now < due; now = engine_->Now()) {
                    const auto wait = std::min<ScriptedEngine::Clock::duration>(due - now, std::chrono::milliseconds(5));
                    if (signalStop_.wait_for(lock, wait, [this] { return stopSignalling_; })) {
                        return;
                    }
                }
                SetEvent(event_);
            }
        }
    }

    void StopSignalling()
    {
        if (!signaller_.joinable()) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(signalMutex_);
            stopSignalling_ = true;
        }
        signalStop_.notify_all();
        signaller_.join();
    }

    ScriptedEngine* engine_;
    bool initialized_ = false;
    uint64_t bufferFrames_ = 0;
    bool eventDriven_ = false;
    HANDLE event_ = nullptr;
    std::thread signaller_;
    std::mutex signalMutex_;
    std::condition_variable signalStop_;
    bool stopSignalling_ = false;
    ScriptedEngine::Clock::time_point startedAt_{};
};

ScriptedEngine::ScriptedEngine(EngineScript script, FILE* record) : script_(std::move(script)), record_(record) {}

IAudioClient* ScriptedEngine::NewAudioClient()
{
    return new ScriptedAudioClient(this);
}

void ScriptedEngine::Record(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    if (record_ != nullptr) {
        fprintf(record_, "%s\n", line.c_str());
        fflush(record_);
    }
}

std::vector<std::string> ScriptedEngine::Lines()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

void ScriptedEngine::CountLost(uint64_t frames)
{
    std::lock_guard<std::mutex> lock(mutex_);
    delivered_.lost += frames;
}

ScriptedEngine::Delivered ScriptedEngine::Totals()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
}

void ScriptedEngine::RecordTotals()
{
    const Delivered totals = Totals();
    char checksum[24];
    snprintf(checksum, sizeof checksum, "%016llx", static_cast<unsigned long long>(totals.checksum));
    Record("delivered packets=" + std::to_string(totals.packets) + " frames=" + std::to_string(totals.frames) +
           " bytes=" + std::to_string(totals.bytes) + " checksum=" + checksum + " lost=" + std::to_string(totals.lost));
}

HRESULT ScriptedEngine::Activate(LPCWSTR path, REFIID riid, PROPVARIANT* params,
                                 IActivateAudioInterfaceCompletionHandler* handler,
                                 IActivateAudioInterfaceAsyncOperation** operation)
{
    std::ostringstream line;
    line << "activate path=" << Narrow(path) << " iid=" << GuidText(riid);
    if (params != nullptr) {
        line << " vt=" << params->vt << " size=" << params->blob.cbSize;
        if (params->vt == VT_BLOB && params->blob.cbSize == sizeof(AUDIOCLIENT_ACTIVATION_PARAMS)) {
            AUDIOCLIENT_ACTIVATION_PARAMS record;
            memcpy(&record, params->blob.pBlobData, sizeof record);
            line << " type=" << record.ActivationType << " pid=" << record.TargetProcessId
                 << " mode=" << record.ProcessLoopbackMode;
        }
    }
    Record(line.str());
    if (script_.activateRefusal < 0) {
        return script_.activateRefusal;
    }
    if (handler == nullptr || operation == nullptr) {
        return E_POINTER;
    }
    CompleteActivationAsync(
        handler,
        [this] {
            IUnknown* object = script_.activatedNull ? nullptr : NewAudioClient();
            return ActivationOutcome{script_.operationResult, script_.activateResult, object};
        },
        script_.completionDelayMs, operation);
    return S_OK;
}

ScriptedEngine& ProcessScriptedEngine()
{
    static ScriptedEngine* engine = [] {
        EngineScript script;
        if (const char* path = std::getenv("HARKWIRE_ENGINE_SCRIPT")) {
            std::ifstream file(path, std::ios::binary);
            std::stringstream text;
            text << file.rdbuf();
            std::string error;
            if (!file || !ParseEngineScript(text.str(), &script, &error)) {
                fprintf(stderr, "scripted engine: cannot use %s: %s\n", path, error.c_str());
                std::exit(70);
            }
        }
        FILE* record = nullptr;
        if (const char* path = std::getenv("HARKWIRE_ENGINE_RECORD")) {
            record = fopen(path, "w");
        }
        // Lives as long as the process, as the platform's audio engine does.
        return new ScriptedEngine(std::move(script), record);
    }();
    return *engine;
}
