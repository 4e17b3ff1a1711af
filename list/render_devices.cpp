/*
 * Enumerates the active render endpoints through the MMDevice enumerator and calls the callback on
 * each one. The walk stops at the first failure, and the callback's last result becomes the
 * function's result.
 */
#include "list/render_devices.h"

#include "list/list_interfaces.h"

HRESULT ForEachRenderDevice(const std::function<HRESULT(IMMDevice* device)>& each, const wchar_t** failedCall)
{
    IMMDeviceEnumerator* devices = nullptr;
    HRESULT result = CoCreateInstance(kClsidMMDeviceEnumerator, nullptr, CLSCTX_ALL, kIidMMDeviceEnumerator,
                                      reinterpret_cast<void**>(&devices));
    if (result < 0) {
        *failedCall = L"CoCreateInstance";
        return result;
    }
    IMMDeviceCollection* collection = nullptr;
    result = devices->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &collection);
    // The enumerator is released as soon as the collection call returns, before its result is
    // checked.
    devices->Release();
    if (result < 0) {
        *failedCall = L"EnumAudioEndpoints";
        return result;
    }
    UINT count = 0;
    result = collection->GetCount(&count);
    if (result < 0) {
        collection->Release();
        *failedCall = L"IMMDeviceCollection::GetCount";
        return result;
    }
    // With no active devices the loop is skipped and GetCount's success is returned. A failing
    // callback ends the loop and leaves its own failedCall name in place.
    for (UINT i = 0; i < count && result >= 0; ++i) {
        IMMDevice* device = nullptr;
        result = collection->Item(i, &device);
        if (result < 0) {
            *failedCall = L"IMMDeviceCollection::Item";
            break;
        }
        result = each(device);
        device->Release();
    }
    collection->Release();
    return result;
}
