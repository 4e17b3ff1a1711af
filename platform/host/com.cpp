// The COM run time's part that the tool and the engines use: apartment entry, the free-threaded
// marshaler and the registry text of identifiers.
#include <atomic>
#include <cwchar>
#include <utility>
#include <vector>

#include "platform/host/com.h"
#include "platform/host/layer_hooks.h"

// One hook block serves the whole process, built on the first call. The layer's functions read its
// fields to override their results or to report calls.
HostLayerHooks& HostHooks()
{
    static HostLayerHooks hooks;
    return hooks;
}

// This counts the CoInitializeEx calls on this thread that CoUninitialize has not yet undone.
// While it is 0, CoCreateInstance fails with CO_E_NOTINITIALIZED.
static thread_local int t_comInitCount = 0;

int HostComInitCount()
{
    return t_comInitCount;
}

// With the override hook set, the hook's result is returned and the count is untouched, so a later
// CoCreateInstance on this thread still sees no apartment.
HRESULT CoInitializeEx(void*, DWORD coInit)
{
    if (HostHooks().overrideCoInitialize) {
        return HostHooks().coInitializeResult;
    }
    // One apartment model per thread, as on Windows; a second entry into the same one is S_FALSE.
    static thread_local DWORD t_model = 0;
    // For example, MULTITHREADED (0) then APARTMENTTHREADED (2) on one thread gives
    // RPC_E_CHANGED_MODE and leaves the count at 1. The same model twice gives S_OK then S_FALSE,
    // a count of 2, and needs two CoUninitialize calls.
    if (t_comInitCount > 0 && t_model != coInit) {
        return RPC_E_CHANGED_MODE;
    }
    t_model = coInit;
    return t_comInitCount++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize()
{
    // Calls past zero leave the count at 0, but the hook still runs on each one.
    if (t_comInitCount > 0) {
        --t_comInitCount;
    }
    if (HostHooks().onCoUninitialize != nullptr) {
        HostHooks().onCoUninitialize();
    }
}

// The inner unknown compares riid against these two: the first yields the inner IUnknown itself,
// the second the IMarshal face.
static const IID kUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
static const IID kMarshal = {0x00000003, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

// The marshaler's IMarshal belongs to the outer object: its IUnknown calls go there. The inner,
// non-delegating unknown is what the outer object holds and releases.
struct FreeThreadedMarshaler final : IMarshal {
    // The inner object shares the marshaler's count, so a reference taken through it keeps the
    // whole object alive. A Release that reaches 0 deletes the marshaler, and the inner object
    // with it.
    struct Inner final : IUnknown {
        FreeThreadedMarshaler* self;
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
        {
            if (riid == kUnknown) {
                *object = static_cast<IUnknown*>(this);
                AddRef();
                return S_OK;
            }
            // Handing out IMarshal adds a reference to the outer object rather than to the shared
            // count, because IMarshal's AddRef and Release forward to the outer object.
            if (riid == kMarshal) {
                *object = static_cast<IMarshal*>(self);
                self->outer->AddRef();
                return S_OK;
            }
            *object = nullptr;
            return E_NOINTERFACE;
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++self->count); }
        ULONG STDMETHODCALLTYPE Release() override
        {
            const ULONG count = static_cast<ULONG>(--self->count);
            if (count == 0) {
                delete self;
            }
            return count;
        }
    };

    IUnknown* outer;
    // The count starts at 1 for the inner pointer that CoCreateFreeThreadedMarshaler hands back.
    std::atomic<LONG> count{1};
    Inner inner;

    explicit FreeThreadedMarshaler(IUnknown* controlling) : outer(controlling) { inner.self = this; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        return outer->QueryInterface(riid, object);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return outer->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return outer->Release(); }

    // Everything stays in one process here, so marshalling has nothing to do.
    HRESULT STDMETHODCALLTYPE GetUnmarshalClass(REFIID, void*, DWORD, void*, DWORD, CLSID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMarshalSizeMax(REFIID, void*, DWORD, void*, DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE MarshalInterface(void*, REFIID, void*, DWORD, void*, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnmarshalInterface(void*, REFIID, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReleaseMarshalData(void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DisconnectObject(DWORD) override { return S_OK; }
};

} // namespace

HRESULT CoCreateFreeThreadedMarshaler(LPUNKNOWN outer, LPUNKNOWN* marshaler)
{
    if (marshaler == nullptr) {
        return E_INVALIDARG;
    }
    *marshaler = nullptr;
    // A negative value set in the hook is returned as the failure, with *marshaler already
    // cleared; zero or a positive value lets creation go ahead.
    if (HostHooks().freeThreadedMarshalerFailure < 0) {
        return HostHooks().freeThreadedMarshalerFailure;
    }
    // The caller receives the inner, non-delegating unknown, not the IMarshal, and one Release on
    // it frees the object.
    FreeThreadedMarshaler* object = new FreeThreadedMarshaler(outer);
    *marshaler = &object->inner;
    return S_OK;
}

int StringFromGUID2(REFGUID guid, LPOLESTR text, int capacity)
{
    // The text needs 39 wide characters: 2 braces, 32 hex digits and 4 dashes make 38, plus the
    // terminator. A smaller buffer gets 0 and is left untouched.
    if (text == nullptr || capacity < 39) {
        return 0;
    }
    swprintf(text, static_cast<size_t>(capacity), L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
             static_cast<unsigned>(guid.Data1), static_cast<unsigned>(guid.Data2), static_cast<unsigned>(guid.Data3),
             guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6],
             guid.Data4[7]);
    return 39;
}

namespace {

std::vector<std::pair<CLSID, HostClassMaker>>& Classes()
{
    static std::vector<std::pair<CLSID, HostClassMaker>> classes;
    return classes;
}

} // namespace

// Lookup walks the list in registration order and takes the first match, so registering a CLSID
// twice leaves the second maker unused.
void HostRegisterClass(REFGUID clsid, HostClassMaker make)
{
    Classes().emplace_back(clsid, make);
}

HRESULT CoCreateInstance(REFGUID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID riid, LPVOID* object)
{
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    // An uninitialised thread is refused before the class is even looked up, so an unregistered
    // class there reports CO_E_NOTINITIALIZED rather than REGDB_E_CLASSNOTREG.
    if (t_comInitCount == 0) {
        return CO_E_NOTINITIALIZED;
    }
    if (outer != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    // Every class here lives in this process.
    if ((clsContext & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) == 0) {
        // For example, CLSCTX_LOCAL_SERVER (0x4) alone lands here, while CLSCTX_ALL (0x17)
        // includes 0x1 and goes on to the lookup.
        return REGDB_E_CLASSNOTREG;
    }
    for (const auto& [id, make] : Classes()) {
        if (id == clsid) {
            // The maker receives the requested riid and the out pointer, and its result is
            // returned unchanged.
            return make(riid, object);
        }
    }
    return REGDB_E_CLASSNOTREG;
}
