/*
 * Watches for new audio sessions on every active render endpoint. StartSessionWatch creates one
 * auto-reset event and one sink, then registers that single sink with each endpoint's session
 * manager and keeps each manager. The sink only sets the event, so the main thread learns that
 * something changed but not what. When a device fails part-way, the managers already registered
 * stay in the list, and StopSessionWatch must still be called to unregister them. StopSessionWatch
 * also drops the sink's first reference and closes the event.
 */
#include "follow/session_watch.h"

#include <atomic>

#include "list/list_interfaces.h"
#include "list/render_devices.h"

namespace {

constexpr GUID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID kIidAudioSessionNotification = {
    0x641DD20B, 0x4D41, 0x49CC, {0xAB, 0xA3, 0x17, 0x4B, 0x94, 0x77, 0xBB, 0x08}};

// REFIID is a reference, so its address is the GUID's own and the bytes can be compared directly.
bool SameGuid(REFIID a, const GUID& b)
{
    return memcmp(&a, &b, sizeof(GUID)) == 0;
}

// Called on the audio service's threads; it only signals the event that the main thread waits on.
class SessionChangeSink final : public IAudioSessionNotification {
public:
    // The count starts at one: the reference held in watch->sink, which StopSessionWatch releases.
    explicit SessionChangeSink(HANDLE changed) : refCount_(1), changed_(changed) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (SameGuid(riid, kIidUnknown) || SameGuid(riid, kIidAudioSessionNotification)) {
            *object = static_cast<IAudioSessionNotification*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refCount_); }
    // The count is atomic because calls come from the audio service's threads as well as the main
    // one. The object deletes itself at zero, so nothing may touch it after the last Release.
    ULONG STDMETHODCALLTYPE Release() override
    {
        const LONG left = --refCount_;
        if (left == 0) {
            delete this;
        }
        return static_cast<ULONG>(left);
    }
    HRESULT STDMETHODCALLTYPE OnSessionCreated(IAudioSessionControl*) override
    {
        SetEvent(changed_);
        return S_OK;
    }

private:
    std::atomic<LONG> refCount_;
    HANDLE changed_; // the watch's; it outlives every registration
};

HRESULT Failed(const wchar_t* call, HRESULT result, const wchar_t** failedCall)
{
    *failedCall = call;
    return result;
}

HRESULT WatchDevice(IMMDevice* device, SessionWatch* watch, const wchar_t** failedCall)
{
    IAudioSessionManager2* manager = nullptr;
    HRESULT result = device->Activate(kIidAudioSessionManager2, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&manager));
    if (result < 0) {
        return Failed(L"Activate", result, failedCall);
    }
    // Windows tells of new sessions only once their enumerator has been asked for.
    IAudioSessionEnumerator* sessions = nullptr;
    // Only the asking matters here; the enumerator is released at once and not kept.
    result = manager->GetSessionEnumerator(&sessions);
    if (result < 0) {
        manager->Release();
        return Failed(L"GetSessionEnumerator", result, failedCall);
    }
    sessions->Release();
    // The same sink object is registered with every manager, so any endpoint's new session sets
    // the one event.
    result = manager->RegisterSessionNotification(watch->sink);
    if (result < 0) {
        manager->Release();
        return Failed(L"RegisterSessionNotification", result, failedCall);
    }
    // A manager is kept only once its registration succeeded, so StopSessionWatch unregisters
    // exactly what was registered.
    watch->managers.push_back(manager);
    return S_OK;
}

} // namespace

HRESULT StartSessionWatch(SessionWatch* watch, const wchar_t** failedCall)
{
    watch->changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    watch->sink = new SessionChangeSink(watch->changed);
    return ForEachRenderDevice([watch, failedCall](IMMDevice* device) { return WatchDevice(device, watch, failedCall); },
                               failedCall);
}

void StopSessionWatch(SessionWatch* watch)
{
    for (IAudioSessionManager2* manager : watch->managers) {
        // Unregistering comes before the manager's release, while the manager can still be called.
        manager->UnregisterSessionNotification(watch->sink);
        manager->Release();
    }
    watch->managers.clear();
    if (watch->sink != nullptr) {
        watch->sink->Release();
        watch->sink = nullptr;
    }
    if (watch->changed != nullptr) {
        CloseHandle(watch->changed);
        watch->changed = nullptr;
    }
}
