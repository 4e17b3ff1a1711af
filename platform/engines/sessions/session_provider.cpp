// The device enumerator of the host binaries that list sound: one render device that holds every
// playback stream of the server harkwire would capture from, and whose session manager serves one
// audio session per process a stream belongs to. A stream whose evidence fits several processes
// (two sandboxes of one program, through PulseAudio) is served once for each of them, every such
// session answering AUDCLNT_S_NO_SINGLE_PROCESS; a stream that fits no process is left out, since
// it names none a capture could be given.
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/engines/com_object.h"
#include "platform/engines/server_choice.h"
#include "platform/engines/sessions/stream_listing.h"
#include "platform/host/layer_hooks.h"

std::unique_ptr<StreamLister> ConnectStreamLister()
{
    const ServerChoice choice = ChosenServer();
    ServerLibraries libraries;
    if (choice != ServerChoice::PulseAudio) {
        if (const PipeWireLibrary* pipewire = libraries.PipeWire()) {
            std::unique_ptr<StreamLister> lister = ConnectPipeWireLister(*pipewire);
            if (lister || choice == ServerChoice::PipeWire) {
                return lister;
            }
        }
    }
    if (choice != ServerChoice::PipeWire) {
        if (const PulseLibrary* pulse = libraries.Pulse()) {
            return ConnectPulseLister(*pulse);
        }
    }
    // Before the enumeration's failure line.
    libraries.SayIfNoneLoaded();
    return nullptr;
}

namespace {

struct SessionRecord {
    DWORD pid;
    bool ambiguous;
    bool active;
};

class SessionControl final
    : public ComObject<IAudioSessionControl2, IID_IAudioSessionControl, IID_IAudioSessionControl2> {
public:
    explicit SessionControl(SessionRecord record) : record_(record) {}

    HRESULT STDMETHODCALLTYPE GetState(AudioSessionState* state) override
    {
        if (state == nullptr) {
            return E_POINTER;
        }
        *state = record_.active ? AudioSessionStateActive : AudioSessionStateInactive;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetProcessId(DWORD* pid) override
    {
        if (pid == nullptr) {
            return E_POINTER;
        }
        *pid = record_.pid;
        return record_.ambiguous ? AUDCLNT_S_NO_SINGLE_PROCESS : S_OK;
    }
    // Linux has no system sounds session: event sounds are streams of the programs that play them.
    HRESULT STDMETHODCALLTYPE IsSystemSoundsSession() override { return S_FALSE; }

    HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetDisplayName(LPCWSTR, LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIconPath(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetIconPath(LPCWSTR, LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGroupingParam(GUID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetGroupingParam(LPCGUID, LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterAudioSessionNotification(IAudioSessionEvents*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterAudioSessionNotification(IAudioSessionEvents*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSessionIdentifier(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSessionInstanceIdentifier(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetDuckingPreference(BOOL) override { return E_NOTIMPL; }

private:
    SessionRecord record_;
};

class SessionEnumerator final : public ComObject<IAudioSessionEnumerator, IID_IAudioSessionEnumerator> {
public:
    explicit SessionEnumerator(std::vector<SessionRecord> sessions) : sessions_(std::move(sessions)) {}

    HRESULT STDMETHODCALLTYPE GetCount(int* count) override
    {
        if (count == nullptr) {
            return E_POINTER;
        }
        *count = static_cast<int>(sessions_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSession(int index, IAudioSessionControl** session) override
    {
        if (session == nullptr) {
            return E_POINTER;
        }
        *session = nullptr;
        if (index < 0 || static_cast<size_t>(index) >= sessions_.size()) {
            return E_INVALIDARG;
        }
        *session = new SessionControl(sessions_[static_cast<size_t>(index)]);
        return S_OK;
    }

private:
    std::vector<SessionRecord> sessions_;
};

// The sinks registered with one session manager, and the watcher that tells them. On this host
// every change of a playback stream is told as OnSessionCreated: it appeared, was paused or
// resumed, or went (with a session whose GetProcessId answers 0 where its process is not known, as
// for one that went), and once when the server went away. A program that follows an app looks at
// the sessions again on any of them, so nothing it waits for is missed.
// The last release of the manager must not come from within OnSessionCreated: the watcher cannot
// end the thread it is called on.
class SessionSinks {
public:
    explicit SessionSinks(std::shared_ptr<StreamLister> lister) : lister_(std::move(lister)) {}
    ~SessionSinks()
    {
        // The watcher first: once it is gone nothing is told any more.
        watcher_.reset();
        for (IAudioSessionNotification* sink : sinks_) {
            sink->Release();
        }
    }

    HRESULT Register(IAudioSessionNotification* sink)
    {
        if (sink == nullptr) {
            return E_POINTER;
        }
        std::lock_guard<std::mutex> starting(start_);
        if (!watcher_) {
            watcher_ = lister_->Watch([this](const StreamChange& change) { Tell(change); });
            if (!watcher_) {
                return AUDCLNT_E_SERVICE_NOT_RUNNING;
            }
        }
        sink->AddRef();
        std::lock_guard<std::recursive_mutex> lock(telling_);
        sinks_.push_back(sink);
        return S_OK;
    }

    // Waits out a call of the sink under way on the watcher's thread (unless that call is the caller).
    HRESULT Unregister(IAudioSessionNotification* sink)
    {
        if (sink == nullptr) {
            return E_POINTER;
        }
        {
            std::lock_guard<std::recursive_mutex> lock(telling_);
            const auto found = std::find(sinks_.begin(), sinks_.end(), sink);
            if (found == sinks_.end()) {
                return E_INVALIDARG;
            }
            sinks_.erase(found);
        }
        sink->Release();
        return S_OK;
    }

private:
    // On the watcher's thread. A sink may register or unregister sinks from its call (the mutex is
    // this thread's already), so each one is looked for again before it is called.
    void Tell(const StreamChange& change)
    {
        std::vector<SessionRecord> records;
        for (const pid_t pid : change.stream.owners.fits) {
            records.push_back(SessionRecord{static_cast<DWORD>(pid), change.stream.owners.fits.size() > 1,
                                            change.stream.running});
        }
        if (records.empty()) {
            records.push_back(SessionRecord{0, false, change.stream.running});
        }
        std::lock_guard<std::recursive_mutex> lock(telling_);
        const std::vector<IAudioSessionNotification*> sinks = sinks_;
        for (IAudioSessionNotification* sink : sinks) {
            for (const SessionRecord& record : records) {
                if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) {
                    break;
                }
                SessionControl* control = new SessionControl(record);
                sink->OnSessionCreated(control);
                control->Release();
            }
        }
    }

    std::shared_ptr<StreamLister> lister_;
    std::mutex start_;
    std::recursive_mutex telling_;
    std::vector<IAudioSessionNotification*> sinks_; // each holds a reference; under telling_
    std::unique_ptr<StreamWatcher> watcher_;       // under start_
};

class SessionManager final
    : public ComObject<IAudioSessionManager2, IID_IAudioSessionManager, IID_IAudioSessionManager2> {
public:
    explicit SessionManager(std::shared_ptr<StreamLister> lister) : lister_(lister), sinks_(std::move(lister)) {}

    // The sessions as the server has them at this call.
    HRESULT STDMETHODCALLTYPE GetSessionEnumerator(IAudioSessionEnumerator** sessions) override
    {
        if (sessions == nullptr) {
            return E_POINTER;
        }
        *sessions = nullptr;
        std::vector<ListedStream> streams;
        if (!lister_->List(&streams)) {
            return AUDCLNT_E_SERVICE_NOT_RUNNING;
        }
        std::vector<SessionRecord> records;
        for (const ListedStream& stream : streams) {
            for (const pid_t pid : stream.owners.fits) {
                records.push_back(SessionRecord{static_cast<DWORD>(pid), stream.owners.fits.size() > 1, stream.running});
            }
        }
        *sessions = new SessionEnumerator(std::move(records));
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetAudioSessionControl(LPCGUID, DWORD, IAudioSessionControl**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSimpleAudioVolume(LPCGUID, DWORD, ISimpleAudioVolume**) override { return E_NOTIMPL; }
    // The first registration starts the watcher (its own connection to the same server).
    HRESULT STDMETHODCALLTYPE RegisterSessionNotification(IAudioSessionNotification* sink) override
    {
        return sinks_.Register(sink);
    }
    HRESULT STDMETHODCALLTYPE UnregisterSessionNotification(IAudioSessionNotification* sink) override
    {
        return sinks_.Unregister(sink);
    }
    HRESULT STDMETHODCALLTYPE RegisterDuckNotification(LPCWSTR, IAudioVolumeDuckNotification*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterDuckNotification(IAudioVolumeDuckNotification*) override { return E_NOTIMPL; }

private:
    std::shared_ptr<StreamLister> lister_;
    SessionSinks sinks_;
};

class RenderDevice final : public ComObject<IMMDevice, IID_IMMDevice> {
public:
    explicit RenderDevice(std::shared_ptr<StreamLister> lister) : lister_(std::move(lister)) {}

    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** object) override
    {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (!SameGuid(iid, IID_IAudioSessionManager2) && !SameGuid(iid, IID_IAudioSessionManager)) {
            return E_NOINTERFACE;
        }
        *object = static_cast<IAudioSessionManager2*>(new SessionManager(lister_));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override
    {
        if (state == nullptr) {
            return E_POINTER;
        }
        *state = DEVICE_STATE_ACTIVE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR*) override { return E_NOTIMPL; }

private:
    std::shared_ptr<StreamLister> lister_;
};

class DeviceCollection final : public ComObject<IMMDeviceCollection, IID_IMMDeviceCollection> {
public:
    explicit DeviceCollection(std::shared_ptr<StreamLister> lister) : lister_(std::move(lister)) {}

    HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override
    {
        if (count == nullptr) {
            return E_POINTER;
        }
        *count = lister_ ? 1 : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override
    {
        if (device == nullptr) {
            return E_POINTER;
        }
        *device = nullptr;
        if (!lister_ || index != 0) {
            return E_INVALIDARG;
        }
        *device = new RenderDevice(lister_);
        return S_OK;
    }

private:
    std::shared_ptr<StreamLister> lister_; // null: no device of the kind asked for
};

class DeviceEnumerator final : public ComObject<IMMDeviceEnumerator, IID_IMMDeviceEnumerator> {
public:
    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD stateMask, IMMDeviceCollection** devices) override
    {
        if (devices == nullptr) {
            return E_POINTER;
        }
        *devices = nullptr;
        if (flow < eRender || flow > eAll || stateMask == 0 || (stateMask & ~DEVICE_STATEMASK_ALL) != 0) {
            return E_INVALIDARG;
        }
        // The one device is a render device, and always active while its server answers.
        if (flow == eCapture || (stateMask & DEVICE_STATE_ACTIVE) == 0) {
            *devices = new DeviceCollection(nullptr);
            return S_OK;
        }
        std::shared_ptr<StreamLister> lister = ConnectStreamLister();
        if (!lister) {
            return AUDCLNT_E_SERVICE_NOT_RUNNING;
        }
        *devices = new DeviceCollection(std::move(lister));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) override
    {
        if (device == nullptr) {
            return E_POINTER;
        }
        *device = nullptr;
        if (flow < eRender || flow > eAll || role < eConsole || role > eCommunications) {
            return E_INVALIDARG;
        }
        if (flow != eRender) {
            return E_NOTFOUND;
        }
        std::shared_ptr<StreamLister> lister = ConnectStreamLister();
        if (!lister) {
            return AUDCLNT_E_SERVICE_NOT_RUNNING;
        }
        *device = new RenderDevice(std::move(lister));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR, IMMDevice** device) override
    {
        if (device != nullptr) {
            *device = nullptr;
        }
        return E_NOTFOUND;
    }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient*) override { return E_NOTIMPL; }
};

HRESULT MakeDeviceEnumerator(REFIID riid, void** object)
{
    DeviceEnumerator* enumerator = new DeviceEnumerator;
    const HRESULT hr = enumerator->QueryInterface(riid, object);
    enumerator->Release();
    return hr;
}

[[maybe_unused]] const bool g_registered = [] {
    HostRegisterClass(CLSID_MMDeviceEnumerator, MakeDeviceEnumerator);
    return true;
}();

} // namespace
