/*
 * Stands in for the audio device and session interfaces a tool reaches through the device
 * enumerator. Each object records its making and final release in the ScriptedEngine's record, and
 * can be scripted to fail by call name. Control runs from NewScriptedDeviceEnumerator to
 * DeviceEnumerator, Device, SessionManager, then either a SessionEnumerator snapshot or a
 * registered IAudioSessionNotification sink. All managers share one SessionService per process,
 * which holds the sessions and the sink registrations. Its mutex_ guards those lists, and
 * delivery_ keeps sink calls from overlapping Unregister; where both are taken, delivery_ is
 * always taken first.
 */
#include "platform/engines/scripted/scripted_sessions.h"

#include <memory>
#include <mutex>
#include <vector>

#include "platform/engines/com_object.h"

const GUID kClsidScriptedDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};

namespace {

constexpr GUID kIidDeviceEnumerator = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
constexpr GUID kIidDeviceCollection = {0x0BD7A1BE, 0x7A1A, 0x44DB, {0x83, 0x97, 0xCC, 0x53, 0x92, 0x38, 0x7B, 0x5E}};
constexpr GUID kIidDevice = {0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}};
constexpr GUID kIidSessionManager = {0xBFA971F1, 0x4D5E, 0x40BB, {0x93, 0x5E, 0x96, 0x70, 0x39, 0xBF, 0xBE, 0xE4}};
constexpr GUID kIidSessionManager2 = {0x77AA99A0, 0x1BD6, 0x484F, {0x8B, 0xC7, 0x2C, 0x65, 0x4C, 0x9A, 0x9B, 0x6F}};
constexpr GUID kIidSessionEnumerator = {0xE2F5BB11, 0x0570, 0x40CA, {0xAC, 0xDD, 0x3A, 0xA0, 0x12, 0x77, 0xDE, 0xE8}};
constexpr GUID kIidSessionControl = {0xF4B1A599, 0x7266, 0x4319, {0xA8, 0xCA, 0xE7, 0x0A, 0xCB, 0x11, 0xE8, 0xCD}};
constexpr GUID kIidSessionControl2 = {0xBFB7FF88, 0x7239, 0x4FC9, {0x8F, 0xA2, 0x07, 0xC9, 0x50, 0xBE, 0x9C, 0x6D}};

// GetProcessId returns this for a session the script marks multi, with the pid still written. Its
// high bit is clear, so it is a success code and a caller testing only FAILED sees success.
constexpr HRESULT kNoSingleProcess = 0x0889000D;

// The script's failure for `call`, recorded when it fails.
HRESULT Scripted(ScriptedEngine* engine, const char* call)
{
    // The map is keyed by the name each call site passes. That is why the two GetCount methods
    // pass qualified names and can fail separately. Any entry found is recorded as failed, but
    // callers act on it only when it is negative.
    const auto& failures = engine->Script().sessionFailures;
    const auto found = failures.find(call);
    if (found == failures.end()) {
        return S_OK;
    }
    char code[16];
    snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(found->second));
    engine->Record(std::string(call) + " failed " + code);
    return found->second;
}

// Each object records its making and its last release, so a test can see that none is kept.
template <typename Interface, const GUID&... Iids>
class SessionObject : public ComObject<Interface, Iids...> {
public:
    // Every caller passes a string literal as name_, which the object keeps as a pointer for the
    // lifetime of the object.
    SessionObject(ScriptedEngine* engine, const char* name) : engine_(engine), name_(name)
    {
        engine_->Record(std::string("New ") + name_);
    }

protected:
    // ComObject reports each release. Only the one that reaches zero is recorded, so each object
    // leaves exactly one New line and at most one "Release name 0" line.
    void Released(ULONG count) override
    {
        if (count == 0) {
            engine_->Record(std::string("Release ") + name_ + " 0");
        }
    }
    ScriptedEngine* engine_;
    const char* name_;
};

class SessionControl final
    : public SessionObject<IAudioSessionControl2, kIidSessionControl, kIidSessionControl2> {
public:
    SessionControl(ScriptedEngine* engine, const ScriptSession& session)
        : SessionObject(engine, "session"), session_(session)
    {
    }

    // One scripted entry governs every QueryInterface on every session control. This includes the
    // call a tool makes to reach IAudioSessionControl2.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        const HRESULT failure = Scripted(engine_, "QueryInterface");
        if (failure < 0) {
            *object = nullptr;
            return failure;
        }
        return SessionObject::QueryInterface(riid, object);
    }
    HRESULT STDMETHODCALLTYPE GetState(AudioSessionState* state) override
    {
        const HRESULT failure = Scripted(engine_, "GetState");
        if (failure < 0) return failure;
        *state = static_cast<AudioSessionState>(session_.state);
        return S_OK;
    }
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
    HRESULT STDMETHODCALLTYPE GetProcessId(DWORD* pid) override
    {
        // A system-sounds session writes pid 0. A multi session writes its pid yet returns
        // kNoSingleProcess. For example, system=false, multi=true, pid=42 gives *pid=42 with
        // result 0x0889000D.
        const HRESULT failure = Scripted(engine_, "GetProcessId");
        if (failure < 0) return failure;
        *pid = session_.system ? 0 : session_.pid;
        return session_.multi ? kNoSingleProcess : S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsSystemSoundsSession() override
    {
        const HRESULT failure = Scripted(engine_, "IsSystemSoundsSession");
        if (failure < 0) return failure;
        // Both answers succeed, so a caller must compare against S_OK rather than test SUCCEEDED.
        return session_.system ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE SetDuckingPreference(BOOL) override { return E_NOTIMPL; }

private:
    // Held by value, so the control stays valid whatever the service later does to its own lists.
    ScriptSession session_;
};

// The sessions as they were when the enumerator was made, as Windows' enumerator does not follow
// later changes.
class SessionEnumerator final : public SessionObject<IAudioSessionEnumerator, kIidSessionEnumerator> {
public:
    // Takes the sessions by value, so later expiry or new sessions in the service do not show up
    // through this enumerator.
    SessionEnumerator(ScriptedEngine* engine, std::vector<ScriptSession> sessions)
        : SessionObject(engine, "session-enumerator"), sessions_(std::move(sessions))
    {
    }

    HRESULT STDMETHODCALLTYPE GetCount(int* count) override
    {
        const HRESULT failure = Scripted(engine_, "IAudioSessionEnumerator::GetCount");
        if (failure < 0) return failure;
        *count = static_cast<int>(sessions_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSession(int index, IAudioSessionControl** session) override
    {
        *session = nullptr;
        const HRESULT failure = Scripted(engine_, "GetSession");
        if (failure < 0) return failure;
        // The index is checked against the snapshot. With two sessions, indexes 0 and 1 give a new
        // control each, while 2 or -1 give E_INVALIDARG.
        if (index < 0 || static_cast<size_t>(index) >= sessions_.size()) return E_INVALIDARG;
        *session = new SessionControl(engine_, sessions_[static_cast<size_t>(index)]);
        return S_OK;
    }

private:
    std::vector<ScriptSession> sessions_;
};

// The audio service of this process: the script's sessions by pid, and one session for each process
// of a scripted program, made when the service first sees the process and expired once it has
// ended. While a sink is registered the service looks every 20 ms, and tells the sinks of each new
// session on its own thread, as Windows calls them on a thread of the audio service.
class SessionService {
public:
    // wake_ is an auto-reset event. Sessions scripted without a program are seen from the start
    // with made 0 and no process handle. They never expire, and since Tell only passes on made >
    // told_, no sink is ever told of them.
    explicit SessionService(ScriptedEngine* engine) : engine_(engine), wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr))
    {
        for (size_t i = 0; i < engine->Script().sessions.size(); ++i) {
            const ScriptSession& session = engine->Script().sessions[i];
            watchesPrograms_ = watchesPrograms_ || !session.program.empty();
            if (session.program.empty()) {
                seen_.push_back(Seen{session, i, nullptr, 0});
            }
        }
    }

    std::vector<ScriptSession> Current()
    {
        // Look takes mutex_ itself, so it must run before the lock here; std::mutex is not
        // recursive.
        Look();
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<ScriptSession> sessions;
        for (const Seen& seen : seen_) sessions.push_back(seen.session);
        return sessions;
    }

    // `enumerated`: whether the manager it came through has handed out an enumerator; Windows tells
    // a sink nothing before that.
    void Register(IAudioSessionNotification* sink, std::shared_ptr<std::atomic<bool>> enumerated)
    {
        // The service keeps its own reference to the sink until Unregister drops it.
        sink->AddRef();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // since is the count of sessions made so far. If three sessions exist when a sink
            // registers, only the fourth and later reach it.
            registrations_.push_back(Registration{sink, std::move(enumerated), made_});
            if (thread_ == nullptr) {
                // Never ends: Wine may kill a process whose thread ends as the process does.
                thread_ = CreateThread(nullptr, 0, Serve, this, 0, nullptr);
            }
        }
        // Wakes the thread so it moves from an unbounded wait to 20 ms polling at once.
        SetEvent(wake_);
    }

    // False when the sink is not registered. No call of the sink is under way once it returns.
    bool Unregister(IAudioSessionNotification* sink)
    {
        // Taking delivery_ before mutex_ follows the order Tell uses. A delivery already under way
        // finishes before the sink leaves the list.
        std::lock_guard<std::mutex> delivering(delivery_);
        IAudioSessionNotification* found = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
                if (it->sink == sink) {
                    found = it->sink;
                    registrations_.erase(it);
                    break;
                }
            }
        }
        // The reference is dropped only once the registration is out of the list. Any later Tell
        // copies a list without it.
        if (found != nullptr) {
            found->Release();
        }
        return found != nullptr;
    }

private:
    struct Seen {
        ScriptSession session;
        size_t line;    // the script's session it stands for
        HANDLE process; // while it runs, for a program's session
        uint64_t made;  // in the order the service made them
    };
    struct Registration {
        IAudioSessionNotification* sink;
        std::shared_ptr<std::atomic<bool>> enumerated;
        uint64_t since; // told only of sessions made after it
    };

    // Programs' sessions: those of ended processes expire, new processes get theirs.
    void Look()
    {
        // When no scripted session names a program, the set of sessions never changes and no
        // snapshot is taken.
        if (!watchesPrograms_) {
            return;
        }
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snapshot == INVALID_HANDLE_VALUE) {
            return;
        }
        // The lock is held across the whole scan, because Running reads seen_.
        std::lock_guard<std::mutex> lock(mutex_);
        for (Seen& seen : seen_) {
            // A zero-timeout wait that returns signalled means the process has ended. The session
            // stays listed but marked expired, and its handle is cleared so Running no longer
            // counts it.
            if (seen.process != nullptr && WaitForSingleObject(seen.process, 0) == WAIT_OBJECT_0) {
                CloseHandle(seen.process);
                seen.process = nullptr;
                seen.session.state = ScriptSession::kExpired;
                engine_->Record("session expired pid=" + std::to_string(seen.session.pid));
            }
        }
        const std::vector<ScriptSession>& script = engine_->Script().sessions;
        PROCESSENTRY32W entry = {};
        entry.dwSize = sizeof entry;
        // Each process is matched against every program line. A process whose image matches two
        // lines gets two sessions, one per line.
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
            for (size_t line = 0; line < script.size(); ++line) {
                if (script[line].program.empty() || !SameName(entry.szExeFile, script[line].program) ||
                    Running(line, entry.th32ProcessID)) {
                    continue;
                }
                // SYNCHRONIZE is all that the zero-timeout wait above needs.
                HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID);
                if (process == nullptr) {
                    continue; // gone already
                }
                // made_ only grows, so made orders sessions for Tell and for the since of each
                // registration.
                Seen seen{script[line], line, process, ++made_};
                seen.session.pid = entry.th32ProcessID;
                seen_.push_back(seen);
                engine_->Record("session made pid=" + std::to_string(seen.session.pid));
            }
        }
        CloseHandle(snapshot);
    }

    bool Running(size_t line, DWORD pid) const
    {
        for (const Seen& seen : seen_) {
            if (seen.line == line && seen.process != nullptr && seen.session.pid == pid) return true;
        }
        return false;
    }

    static bool SameName(const wchar_t* image, const std::string& program)
    {
        // Each byte of the program name is widened on its own before the case-insensitive compare
        // with the image name.
        std::wstring wide(program.begin(), program.end());
        return _wcsicmp(image, wide.c_str()) == 0;
    }

    // Each session made since the last call, to every sink registered before it whose manager has
    // handed out an enumerator.
    void Tell()
    {
        // Holding delivery_ for the whole pass keeps Unregister from removing a sink mid-call. The
        // sinks are called without mutex_, so Register, Current and Look are not blocked.
        std::lock_guard<std::mutex> delivering(delivery_);
        std::vector<Seen> made;
        std::vector<Registration> registrations;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const Seen& seen : seen_) {
                if (seen.made > told_) made.push_back(seen);
            }
            // told_ advances even for sessions no sink was allowed to hear. If a session is made
            // before a manager hands out its enumerator, that manager's sinks never learn of it
            // later.
            told_ = made_;
            registrations = registrations_;
        }
        for (const Seen& seen : made) {
            for (const Registration& registration : registrations) {
                // A sink hears of a session only if the session was made after the sink registered
                // and its manager has enumerated.
                if (seen.made <= registration.since || !registration.enumerated->load()) {
                    continue;
                }
                engine_->Record("OnSessionCreated pid=" + std::to_string(seen.session.pid));
                // Each sink gets its own new control, and the service releases it after the call;
                // a sink that keeps it must AddRef.
                IAudioSessionControl* control = new SessionControl(engine_, seen.session);
                registration.sink->OnSessionCreated(control);
                control->Release();
            }
        }
    }

    // The thread polls every 20 ms while any sink is registered and otherwise waits for wake_.
    // Once the last sink goes, the wait already begun can still run up to 20 ms.
    static DWORD WINAPI Serve(void* self)
    {
        SessionService* service = static_cast<SessionService*>(self);
        for (;;) {
            DWORD wait = INFINITE;
            {
                std::lock_guard<std::mutex> lock(service->mutex_);
                wait = service->registrations_.empty() ? INFINITE : 20;
            }
            // Timeout and wake are handled alike: both lead to a Look and a Tell.
            WaitForSingleObject(service->wake_, wait);
            service->Look();
            service->Tell();
        }
    }

    ScriptedEngine* engine_;
    HANDLE wake_;
    bool watchesPrograms_ = false;
    std::mutex mutex_;    // the sessions and registrations
    std::mutex delivery_; // held while sinks are called
    std::vector<Seen> seen_;
    std::vector<Registration> registrations_;
    uint64_t made_ = 0, told_ = 0;
    HANDLE thread_ = nullptr;
};

// One service a process, as the engine is; it lives as long as the process.
SessionService& ServiceOf(ScriptedEngine* engine)
{
    // Made once with the first engine passed; the engine argument of any later call is ignored.
    static SessionService* service = new SessionService(engine);
    return *service;
}

class SessionManager final : public SessionObject<IAudioSessionManager2, kIidSessionManager, kIidSessionManager2> {
public:
    // The flag is shared with this manager's registrations, so it outlives the manager if a sink
    // stays registered.
    explicit SessionManager(ScriptedEngine* engine)
        : SessionObject(engine, "session-manager"), enumerated_(std::make_shared<std::atomic<bool>>(false))
    {
    }

    HRESULT STDMETHODCALLTYPE GetAudioSessionControl(LPCGUID, DWORD, IAudioSessionControl**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSimpleAudioVolume(LPCGUID, DWORD, ISimpleAudioVolume**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSessionEnumerator(IAudioSessionEnumerator** sessions) override
    {
        *sessions = nullptr;
        const HRESULT failure = Scripted(engine_, "GetSessionEnumerator");
        if (failure < 0) return failure;
        *sessions = new SessionEnumerator(engine_, ServiceOf(engine_).Current());
        // Set only after an enumerator is made, so a scripted failure of GetSessionEnumerator
        // keeps this manager's sinks untold.
        enumerated_->store(true);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterSessionNotification(IAudioSessionNotification* sink) override
    {
        engine_->Record("RegisterSessionNotification");
        const HRESULT failure = Scripted(engine_, "RegisterSessionNotification");
        if (failure < 0) return failure;
        // The scripted failure is checked before the null sink, so a script can fail even a call
        // that passes null.
        if (sink == nullptr) return E_POINTER;
        ServiceOf(engine_).Register(sink, enumerated_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnregisterSessionNotification(IAudioSessionNotification* sink) override
    {
        engine_->Record("UnregisterSessionNotification");
        if (sink == nullptr) return E_POINTER;
        // A sink that was never registered, or was already unregistered, gives E_INVALIDARG.
        return ServiceOf(engine_).Unregister(sink) ? S_OK : E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE RegisterDuckNotification(LPCWSTR, IAudioVolumeDuckNotification*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterDuckNotification(IAudioVolumeDuckNotification*) override { return E_NOTIMPL; }

private:
    std::shared_ptr<std::atomic<bool>> enumerated_;
};

class Device final : public SessionObject<IMMDevice, kIidDevice> {
public:
    explicit Device(ScriptedEngine* engine) : SessionObject(engine, "device") {}

    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** object) override
    {
        *object = nullptr;
        engine_->Record("Activate " + GuidText(iid));
        const HRESULT failure = Scripted(engine_, "Activate");
        if (failure < 0) return failure;
        // Either session manager interface yields the same object, handed out as
        // IAudioSessionManager2.
        if (!SameGuid(iid, kIidSessionManager2) && !SameGuid(iid, kIidSessionManager)) return E_NOINTERFACE;
        *object = static_cast<IAudioSessionManager2*>(new SessionManager(engine_));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR*) override { return E_NOTIMPL; }
    // The one device always reports itself active.
    HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override
    {
        *state = DEVICE_STATE_ACTIVE;
        return S_OK;
    }
};

class DeviceCollection final : public SessionObject<IMMDeviceCollection, kIidDeviceCollection> {
public:
    DeviceCollection(ScriptedEngine* engine, UINT count) : SessionObject(engine, "device-collection"), count_(count) {}

    HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override
    {
        const HRESULT failure = Scripted(engine_, "IMMDeviceCollection::GetCount");
        if (failure < 0) return failure;
        *count = count_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override
    {
        *device = nullptr;
        const HRESULT failure = Scripted(engine_, "IMMDeviceCollection::Item");
        if (failure < 0) return failure;
        // count_ is 0 or 1, so only index 0 of a matching collection gives a device, and each call
        // makes a new one.
        if (index >= count_) return E_INVALIDARG;
        *device = new Device(engine_);
        return S_OK;
    }

private:
    UINT count_;
};

class DeviceEnumerator final : public SessionObject<IMMDeviceEnumerator, kIidDeviceEnumerator> {
public:
    explicit DeviceEnumerator(ScriptedEngine* engine) : SessionObject(engine, "device-enumerator") {}

    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD states, IMMDeviceCollection** devices) override
    {
        *devices = nullptr;
        char line[80];
        snprintf(line, sizeof line, "EnumAudioEndpoints flow=%d states=0x%08x", static_cast<int>(flow),
                 static_cast<unsigned>(states));
        engine_->Record(line);
        // For example, flow eCapture, or states without DEVICE_STATE_ACTIVE, gives an empty
        // collection rather than a failure.
        const HRESULT failure = Scripted(engine_, "EnumAudioEndpoints");
        if (failure < 0) return failure;
        // The one endpoint renders and is active.
        const bool matches = (flow == eRender || flow == eAll) && (states & DEVICE_STATE_ACTIVE) != 0;
        *devices = new DeviceCollection(engine_, matches ? 1 : 0);
        return S_OK;
    }
    // Flow and role are ignored, and no scripted failure applies here; only the device's New line
    // is recorded.
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow, ERole, IMMDevice** endpoint) override
    {
        *endpoint = new Device(engine_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR, IMMDevice** device) override
    {
        *device = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient*) override { return E_NOTIMPL; }
};

} // namespace

HRESULT NewScriptedDeviceEnumerator(ScriptedEngine* engine, REFIID iid, void** object)
{
    engine->Record("CoCreateInstance MMDeviceEnumerator " + GuidText(iid));
    DeviceEnumerator* enumerator = new DeviceEnumerator(engine);
    // The answer comes from QueryInterface, so an unknown iid fails here.
    const HRESULT result = enumerator->QueryInterface(iid, object);
    // This drops the reference new gave the enumerator. On success the caller's reference is the
    // one left; on failure the enumerator is released straight away.
    enumerator->Release();
    return result;
}
