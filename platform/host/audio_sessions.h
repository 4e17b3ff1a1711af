// The Core Audio device and session interfaces, in the platform's slot order, with the constants
// harkwire-list uses. Methods it does not call take the platform's parameter types as opaque
// pointers.
#pragma once

#include "platform/host/win_types.h"

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_ALL = 0x17;
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);

enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2 };
constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;

enum AudioSessionState { AudioSessionStateInactive = 0, AudioSessionStateActive = 1, AudioSessionStateExpired = 2 };

struct IPropertyStore;
struct IMMNotificationClient;
struct ISimpleAudioVolume;
struct IAudioSessionEvents;
struct IAudioSessionNotification;
struct IAudioVolumeDuckNotification;

struct IMMDevice : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD clsCtx, PROPVARIANT* params, void** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** properties) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetState(DWORD* state) = 0;
};

struct IMMDeviceCollection : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCount(UINT* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) = 0;
};

struct IMMDeviceEnumerator : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD stateMask,
                                                         IMMDeviceCollection** devices) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** endpoint) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** device) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
};

struct IAudioSessionControl : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetState(AudioSessionState* state) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDisplayName(LPCWSTR name, LPCGUID eventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetIconPath(LPWSTR* path) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetIconPath(LPCWSTR path, LPCGUID eventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetGroupingParam(GUID* grouping) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetGroupingParam(LPCGUID grouping, LPCGUID eventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterAudioSessionNotification(IAudioSessionEvents* events) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterAudioSessionNotification(IAudioSessionEvents* events) = 0;
};

struct IAudioSessionControl2 : IAudioSessionControl {
    virtual HRESULT STDMETHODCALLTYPE GetSessionIdentifier(LPWSTR* identifier) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSessionInstanceIdentifier(LPWSTR* identifier) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetProcessId(DWORD* pid) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsSystemSoundsSession() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDuckingPreference(BOOL optOut) = 0;
};

struct IAudioSessionEnumerator : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCount(int* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSession(int index, IAudioSessionControl** session) = 0;
};

struct IAudioSessionManager : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetAudioSessionControl(LPCGUID sessionGuid, DWORD streamFlags,
                                                             IAudioSessionControl** control) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSimpleAudioVolume(LPCGUID sessionGuid, DWORD streamFlags,
                                                           ISimpleAudioVolume** volume) = 0;
};

struct IAudioSessionManager2 : IAudioSessionManager {
    virtual HRESULT STDMETHODCALLTYPE GetSessionEnumerator(IAudioSessionEnumerator** sessions) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterSessionNotification(IAudioSessionNotification* notification) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterSessionNotification(IAudioSessionNotification* notification) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterDuckNotification(LPCWSTR sessionId,
                                                               IAudioVolumeDuckNotification* notification) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterDuckNotification(IAudioVolumeDuckNotification* notification) = 0;
};
