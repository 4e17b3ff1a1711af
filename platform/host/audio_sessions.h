// The device enumerator and the audio session interfaces, in the platform's slot order, with their
// identifiers and constants: what a program needs to ask which processes have sound open.
#pragma once

#include "platform/host/win_types.h"

// CoCreateInstance takes this class identifier to make an IMMDeviceEnumerator.
// audio_sessions_unavailable.cpp keeps its own copy with the same bytes, so the two must change
// together or that file stops recognising the class.
inline constexpr CLSID CLSID_MMDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
// Interface identifiers are compared field by field against the riid a caller passes. The stub
// enumerator in audio_sessions_unavailable.cpp duplicates this one and answers to no interface
// besides it and one other.
inline constexpr IID IID_IMMDeviceEnumerator = {
    0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
inline constexpr IID IID_IMMDeviceCollection = {
    0x0BD7A1BE, 0x7A1A, 0x44DB, {0x83, 0x97, 0xCC, 0x53, 0x92, 0x38, 0x7B, 0x5E}};
inline constexpr IID IID_IMMDevice = {0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}};
inline constexpr IID IID_IAudioSessionManager = {
    0xBFA971F1, 0x4D5E, 0x40BB, {0x93, 0x5E, 0x96, 0x70, 0x39, 0xBF, 0xBE, 0xE4}};
// IAudioSessionManager2 derives from IAudioSessionManager, so an object asked for this identifier
// also serves the base's two methods in its first slots.
inline constexpr IID IID_IAudioSessionManager2 = {
    0x77AA99A0, 0x1BD6, 0x484F, {0x8B, 0xC7, 0x2C, 0x65, 0x4C, 0x9A, 0x9B, 0x6F}};
inline constexpr IID IID_IAudioSessionEnumerator = {
    0xE2F5BB11, 0x0570, 0x40CA, {0xAC, 0xDD, 0x3A, 0xA0, 0x12, 0x77, 0xDE, 0xE8}};
inline constexpr IID IID_IAudioSessionControl = {
    0xF4B1A599, 0x7266, 0x4319, {0xA8, 0xCA, 0xE7, 0x0A, 0xCB, 0x11, 0xE8, 0xCD}};
// A session control from GetSession arrives as the base interface; QueryInterface with this
// identifier reaches the five extra methods, GetProcessId among them.
inline constexpr IID IID_IAudioSessionControl2 = {
    0xBFB7FF88, 0x7239, 0x4FC9, {0x8F, 0xA2, 0x07, 0xC9, 0x50, 0xBE, 0x9C, 0x6D}};
inline constexpr IID IID_IAudioSessionNotification = {
    0x641DD20B, 0x4D41, 0x49CC, {0xAB, 0xA3, 0x17, 0x4B, 0x94, 0x77, 0xBB, 0x08}};

// These are fixed numbers passed across the interface to EnumAudioEndpoints and
// GetDefaultAudioEndpoint, so renumbering them changes what the service is asked for.
enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2 };
// Only GetDefaultAudioEndpoint takes a role; EnumAudioEndpoints takes just a flow and a state
// mask.
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2 };

// Each state is one bit, so a stateMask ORs them. For example ACTIVE|UNPLUGGED is 0x9, and
// DEVICE_STATEMASK_ALL (0xF) has all four set.
constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;
constexpr DWORD DEVICE_STATE_DISABLED = 0x2;
constexpr DWORD DEVICE_STATE_NOTPRESENT = 0x4;
constexpr DWORD DEVICE_STATE_UNPLUGGED = 0x8;
constexpr DWORD DEVICE_STATEMASK_ALL = 0xF;

// IAudioSessionControl::GetState writes one of these values.
enum AudioSessionState {
    AudioSessionStateInactive = 0,
    AudioSessionStateActive = 1,
    AudioSessionStateExpired = 2,
};

// A success code: the session's streams belong to more than one process.
constexpr HRESULT AUDCLNT_S_NO_SINGLE_PROCESS = 0x0889000D;
// The value is written unsigned and then cast, because 0x80070490 does not fit a signed 32-bit
// HRESULT. Its high bit marks it as a failure, unlike the success code above.
constexpr HRESULT E_NOTFOUND = static_cast<HRESULT>(0x80070490u);

// Named in the interfaces below, never implemented here.
struct IPropertyStore;
struct IMMNotificationClient;
struct ISimpleAudioVolume;
struct IAudioSessionEvents;
struct IAudioVolumeDuckNotification;

// Each interface lists its methods as pure virtuals after IUnknown's three, in the platform's slot
// order, so the vtable lines up with objects the system hands back. Inserting, removing or
// reordering a method shifts every later slot.
struct IMMDevice : IUnknown {
    // Activate is how a device hands out further interfaces, such as IAudioSessionManager2 with
    // IID_IAudioSessionManager2.
    virtual HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD clsCtx, PROPVARIANT* params, void** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** properties) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetState(DWORD* state) = 0;
};

// Item takes indexes from 0 up to one below the count GetCount reports.
struct IMMDeviceCollection : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCount(UINT* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) = 0;
};

// Methods that return an interface give the caller a reference it must Release.
struct IMMDeviceEnumerator : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD stateMask,
                                                         IMMDeviceCollection** devices) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** device) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
};

struct IAudioSessionControl : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetState(AudioSessionState* state) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDisplayName(LPCWSTR name, LPCGUID context) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetIconPath(LPWSTR* path) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetIconPath(LPCWSTR path, LPCGUID context) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetGroupingParam(GUID* grouping) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetGroupingParam(LPCGUID grouping, LPCGUID context) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterAudioSessionNotification(IAudioSessionEvents* events) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterAudioSessionNotification(IAudioSessionEvents* events) = 0;
};

// The derived interface's five methods take the slots after the base's nine. GetProcessId can
// answer AUDCLNT_S_NO_SINGLE_PROCESS, which still counts as success.
struct IAudioSessionControl2 : IAudioSessionControl {
    virtual HRESULT STDMETHODCALLTYPE GetSessionIdentifier(LPWSTR* id) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSessionInstanceIdentifier(LPWSTR* id) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetProcessId(DWORD* pid) = 0;
    // No out parameter is needed here: the answer is the HRESULT itself, S_OK for the system
    // sounds session and S_FALSE otherwise.
    virtual HRESULT STDMETHODCALLTYPE IsSystemSoundsSession() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDuckingPreference(BOOL optOut) = 0;
};

// A program's sink for new sessions, registered with IAudioSessionManager2.
struct IAudioSessionNotification : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE OnSessionCreated(IAudioSessionControl* newSession) = 0;
};

struct IAudioSessionEnumerator : IUnknown {
    // GetCount uses int here, unlike IMMDeviceCollection's UINT. GetSession indexes from 0 to
    // count - 1.
    virtual HRESULT STDMETHODCALLTYPE GetCount(int* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSession(int index, IAudioSessionControl** session) = 0;
};

struct IAudioSessionManager : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetAudioSessionControl(LPCGUID session, DWORD flags,
                                                             IAudioSessionControl** control) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSimpleAudioVolume(LPCGUID session, DWORD flags,
                                                           ISimpleAudioVolume** volume) = 0;
};

// Its five methods follow the base's two in slot order.
struct IAudioSessionManager2 : IAudioSessionManager {
    virtual HRESULT STDMETHODCALLTYPE GetSessionEnumerator(IAudioSessionEnumerator** sessions) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterSessionNotification(IAudioSessionNotification* notification) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterSessionNotification(IAudioSessionNotification* notification) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterDuckNotification(LPCWSTR sessionId,
                                                               IAudioVolumeDuckNotification* notification) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterDuckNotification(IAudioVolumeDuckNotification* notification) = 0;
};
