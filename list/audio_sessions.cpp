/*
 * Collects one SessionRecord for each process-owned audio session across the active render
 * endpoints. ForEachRenderDevice hands each device to ReadDeviceSessions, which walks its session
 * enumerator and passes each session to ReadSession for filtering. The first failing call stops
 * the walk at every level, and its name goes back through failedCall. Records already appended
 * stay in the vector. Each interface obtained is released on each path.
 */
#include "list/audio_sessions.h"

#include "list/list_interfaces.h"
#include "list/render_devices.h"

namespace {

// The pointer is taken by reference so that it is nulled after release and a second Drop does
// nothing.
template <typename Interface>
void Drop(Interface*& object)
{
    if (object != nullptr) {
        object->Release();
        object = nullptr;
    }
}

HRESULT Failed(const wchar_t* call, HRESULT result, const wchar_t** failedCall)
{
    *failedCall = call;
    return result;
}

HRESULT ReadSession(IAudioSessionControl* control, std::vector<SessionRecord>* sessions, const wchar_t** failedCall)
{
    AudioSessionState state = AudioSessionStateInactive;
    HRESULT result = control->GetState(&state);
    if (result < 0) {
        return Failed(L"GetState", result, failedCall);
    }
    if (state == AudioSessionStateExpired) {
        return S_OK;
    }
    IAudioSessionControl2* control2 = nullptr;
    result = control->QueryInterface(kIidAudioSessionControl2, reinterpret_cast<void**>(&control2));
    if (result < 0) {
        return Failed(L"QI(IAudioSessionControl2)", result, failedCall);
    }
    result = control2->IsSystemSoundsSession();
    // S_OK marks the system sounds session, which is skipped; S_FALSE continues, and a negative
    // result is a failure.
    if (result < 0 || result == S_OK) {
        Drop(control2);
        return result < 0 ? Failed(L"IsSystemSoundsSession", result, failedCall) : S_OK;
    }
    DWORD pid = 0;
    result = control2->GetProcessId(&pid);
    // Released before the result is checked, since it is needed on neither path.
    Drop(control2);
    if (result < 0) {
        return Failed(L"GetProcessId", result, failedCall);
    }
    SessionRecord session;
    session.pid = pid;
    session.active = state == AudioSessionStateActive;
    // A success result equal to kNoSingleProcess passes the check above; the session is kept but
    // flagged.
    session.ambiguous = result == kNoSingleProcess;
    sessions->push_back(session);
    return S_OK;
}

HRESULT ReadDeviceSessions(IMMDevice* device, std::vector<SessionRecord>* sessions, const wchar_t** failedCall)
{
    IAudioSessionManager2* manager = nullptr;
    HRESULT result = device->Activate(kIidAudioSessionManager2, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&manager));
    if (result < 0) {
        return Failed(L"Activate(IAudioSessionManager2)", result, failedCall);
    }
    IAudioSessionEnumerator* enumerator = nullptr;
    result = manager->GetSessionEnumerator(&enumerator);
    // The manager is not needed once the enumerator is had.
    Drop(manager);
    if (result < 0) {
        return Failed(L"GetSessionEnumerator", result, failedCall);
    }
    int count = 0;
    result = enumerator->GetCount(&count);
    if (result < 0) {
        Drop(enumerator);
        return Failed(L"IAudioSessionEnumerator::GetCount", result, failedCall);
    }
    // The result check ends the loop right after the first session that ReadSession fails on.
    for (int i = 0; i < count && result >= 0; ++i) {
        IAudioSessionControl* control = nullptr;
        result = enumerator->GetSession(i, &control);
        if (result < 0) {
            Failed(L"GetSession", result, failedCall);
            break;
        }
        result = ReadSession(control, sessions, failedCall);
        Drop(control);
    }
    Drop(enumerator);
    return result;
}

} // namespace

HRESULT ReadAudioSessions(std::vector<SessionRecord>* sessions, const wchar_t** failedCall)
{
    return ForEachRenderDevice(
        [sessions, failedCall](IMMDevice* device) { return ReadDeviceSessions(device, sessions, failedCall); },
        failedCall);
}
