// The scripted engine as a Windows audio device library: built as a test Mmdevapi.dll that the
// Windows binary loads in place of the system's. The engine reads its script and writes its record
// in the files that HARKWIRE_ENGINE_SCRIPT and HARKWIRE_ENGINE_RECORD name, on the first request.
// Built with HARKWIRE_ENGINE_DLL_NO_ENTRY, the library has no activation entry point: a system
// without it. Either way it serves the device enumerator's class to COM (DllGetClassObject), for a
// program whose manifest names this library as that class's server.
#include "platform/engines/com_object.h"
#include "platform/engines/scripted/scripted_engine.h"
#include "platform/engines/scripted/scripted_sessions.h"

namespace {

constexpr GUID kIidClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

class DeviceEnumeratorFactory final : public ComObject<IClassFactory, kIidClassFactory> {
public:
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        *object = nullptr;
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        return NewScriptedDeviceEnumerator(&ProcessScriptedEngine(), iid, object);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

} // namespace

extern "C" __declspec(dllexport) HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** object)
{
    *object = nullptr;
    if (!SameGuid(clsid, kClsidScriptedDeviceEnumerator)) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    DeviceEnumeratorFactory* factory = new DeviceEnumeratorFactory;
    const HRESULT result = factory->QueryInterface(iid, object);
    factory->Release();
    return result;
}

// The engine keeps its state for the whole process.
extern "C" __declspec(dllexport) HRESULT WINAPI DllCanUnloadNow()
{
    return S_FALSE;
}

#if !defined(HARKWIRE_ENGINE_DLL_NO_ENTRY)

extern "C" __declspec(dllexport) HRESULT WINAPI ActivateAudioInterfaceAsync(
    const WCHAR* path, REFIID riid, PROPVARIANT* params, IActivateAudioInterfaceCompletionHandler* done_handler,
    IActivateAudioInterfaceAsyncOperation** op)
{
    return ProcessScriptedEngine().Activate(path, riid, params, done_handler, op);
}

#else

// A library still needs something to be; it offers no entry point that the tool looks for.
extern "C" __declspec(dllexport) int HarkwireEngineWithoutEntry()
{
    return 0;
}

#endif
