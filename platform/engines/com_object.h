// The IUnknown that the audio engines' COM objects share: a thread-safe reference count that
// deletes the object at zero, and QueryInterface for IUnknown and the identifiers it is given, all
// answered with the one interface the object implements.
#pragma once

#include <atomic>

#include "activation/audio_contract.h"

template <typename Interface, const GUID&... Iids>
class ComObject : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (SameGuid(riid, kIidUnknown) || Offers(riid)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++count_); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG count = static_cast<ULONG>(--count_);
        Released(count);
        if (count == 0) {
            delete this;
        }
        return count;
    }

protected:
    virtual ~ComObject() = default;
    // Whether QueryInterface hands the object out for `riid` (besides IUnknown).
    virtual bool Offers(REFIID riid) const { return (SameGuid(riid, Iids) || ...); }
    // Every Release, with the count it leaves, before the object goes at zero.
    virtual void Released(ULONG) {}

private:
    std::atomic<LONG> count_{1};
};
