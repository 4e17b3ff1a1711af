// The COM run time as far as the tool and the audio engines use it.
#pragma once

#include "platform/host/win_types.h"

// These are the values passed as coInit. com.cpp compares them for equality per thread, so
// switching models on a thread that is still initialised fails.
enum COINIT { COINIT_MULTITHREADED = 0, COINIT_APARTMENTTHREADED = 2 };

HRESULT CoInitializeEx(void* reserved, DWORD coInit);
void CoUninitialize();
HRESULT CoCreateFreeThreadedMarshaler(LPUNKNOWN outer, LPUNKNOWN* marshaler);
int StringFromGUID2(REFGUID guid, LPOLESTR text, int capacity);

// These are bit flags; CoCreateInstance only checks that INPROC_SERVER or INPROC_HANDLER is set.
// CLSCTX_ALL is 0x1|0x2|0x4|0x10 = 0x17.
enum CLSCTX {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
    CLSCTX_ALL = 0x17,
};

// Both codes are written as unsigned literals and cast, since their high bit is set.
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);

// Makes an object of a class built into the binary (platform/host/layer_hooks.h), in-process only.
HRESULT CoCreateInstance(REFGUID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID riid, LPVOID* object);

// Six methods follow IUnknown's three, in the slot order that com.cpp's free-threaded marshaler
// overrides.
struct IMarshal : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetUnmarshalClass(REFIID riid, void* object, DWORD destContext,
                                                        void* reserved, DWORD flags, CLSID* clsid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMarshalSizeMax(REFIID riid, void* object, DWORD destContext,
                                                        void* reserved, DWORD flags, DWORD* size) = 0;
    virtual HRESULT STDMETHODCALLTYPE MarshalInterface(void* stream, REFIID riid, void* object,
                                                       DWORD destContext, void* reserved, DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnmarshalInterface(void* stream, REFIID riid, void** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReleaseMarshalData(void* stream) = 0;
    virtual HRESULT STDMETHODCALLTYPE DisconnectObject(DWORD reserved) = 0;
};

// The interface adds no methods to IUnknown.
struct IAgileObject : IUnknown {};
