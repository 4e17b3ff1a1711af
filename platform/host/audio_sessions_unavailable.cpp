// The layer's answers for a host without a session provider: the device enumerator exists, but no
// audio service runs behind it, and the process queries find nothing. Every definition here is weak,
// so that a provider linked into the same program replaces it.
#include "platform/platform.h"

namespace {

// These bytes match CLSID_MMDeviceEnumerator and IID_IMMDeviceEnumerator in audio_sessions.h. If
// the two drift apart, CoCreateInstance below refuses the class callers ask for, or QueryInterface
// refuses the interface.
const GUID kClsidDeviceEnumerator = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
const GUID kIidDeviceEnumerator = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
// QueryInterface accepts only this identifier and the enumerator's; any other riid gets
// E_NOINTERFACE with *object cleared.
const GUID kIidUnknownHere = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The object starts with one reference, held by CoCreateInstance until it calls Release. The count
// is a plain ULONG, and the object deletes itself when Release brings it to zero.
struct NoServiceEnumerator final : IMMDeviceEnumerator {
    ULONG count = 1;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (object == nullptr) {
            return E_POINTER;
        }
        // Both identifiers yield the same pointer, since the enumerator's vtable begins with
        // IUnknown's slots.
        if (riid == kIidUnknownHere || riid == kIidDeviceEnumerator) {
            *object = this;
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++count; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --count;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    // Each endpoint query clears its out pointer before failing, so a caller that checks or
    // releases the result sees nullptr.
    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow, DWORD, IMMDeviceCollection** devices) override
    {
        if (devices != nullptr) {
            *devices = nullptr;
        }
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow, ERole, IMMDevice** endpoint) override
    {
        if (endpoint != nullptr) {
            *endpoint = nullptr;
        }
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR, IMMDevice** device) override
    {
        if (device != nullptr) {
            *device = nullptr;
        }
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient*) override { return E_NOTIMPL; }
};

} // namespace

// The checks run in this order: a null out pointer gives E_POINTER; otherwise *object is cleared
// first, so every later failure leaves it nullptr. Aggregation and any class other than the device
// enumerator are refused, and each successful call builds a fresh object.
__attribute__((weak)) HRESULT CoCreateInstance(REFGUID clsid, LPUNKNOWN outer, DWORD, REFIID iid, void** object)
{
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (outer != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    if (clsid != kClsidDeviceEnumerator) {
        return REGDB_E_CLASSNOTREG;
    }
    // The new object holds one reference. QueryInterface adds a second on success, and Release
    // drops the first, so the caller ends up with the only reference (count 1). On failure the
    // count falls to 0, the object is deleted, and *object stays nullptr.
    NoServiceEnumerator* enumerator = new NoServiceEnumerator;
    const HRESULT result = enumerator->QueryInterface(iid, object);
    enumerator->Release();
    return result;
}

// A caller that checks for INVALID_HANDLE_VALUE stops here with ERROR_NOT_SUPPORTED before it
// reaches the Process32 functions.
__attribute__((weak)) HANDLE CreateToolhelp32Snapshot(DWORD, DWORD)
{
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
}

__attribute__((weak)) BOOL Process32FirstW(HANDLE, PROCESSENTRY32W*)
{
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

__attribute__((weak)) BOOL Process32NextW(HANDLE, PROCESSENTRY32W*)
{
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

// OpenProcess signals failure with nullptr, not INVALID_HANDLE_VALUE as the snapshot does.
__attribute__((weak)) HANDLE OpenProcess(DWORD, BOOL, DWORD)
{
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
}

__attribute__((weak)) BOOL QueryFullProcessImageNameW(HANDLE, DWORD, LPWSTR, DWORD*)
{
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

__attribute__((weak)) BOOL GetProcessTimes(HANDLE, FILETIME*, FILETIME*, FILETIME*, FILETIME*)
{
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}
