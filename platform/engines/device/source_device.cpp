// The capture device on Linux, on the server the captures use: PipeWire natively where its daemon
// answers, else the PulseAudio client; HARKWIRE_AUDIO forces one, as for the captures.
#include "follow/source_device.h"

#include <memory>

#include "platform/engines/device/feed_priority.h"
#include "platform/engines/device/pipewire_source.h"
#include "platform/engines/device/pulse_source.h"
#include "platform/engines/server_choice.h"

struct SourceDevice {
    std::unique_ptr<PipeWireSource> pipewire;
    std::unique_ptr<PulseSource> pulse;
};

HRESULT OpenSourceDevice(const std::string& label, SourceDevice** device, SourceDeviceReport* report)
{
    *device = nullptr;
    auto opened = std::make_unique<SourceDevice>();
    const ServerChoice choice = ChosenServer();
    ServerLibraries libraries;
    bool reached = false;
    if (choice != ServerChoice::PulseAudio) {
        if (const PipeWireLibrary* pw = libraries.PipeWire()) {
            opened->pipewire = PipeWireSource::Open(*pw, label, &reached, report);
            report->server = "pipewire";
        }
    }
    if (!reached && choice != ServerChoice::PipeWire) {
        if (const PulseLibrary* pa = libraries.Pulse()) {
            opened->pulse = PulseSource::Open(*pa, label, &reached, report);
            report->server = "pulse";
        }
    }
    if (!reached) {
        libraries.SayIfNoneLoaded();
        report->why = "no sound server answers (PipeWire or PulseAudio)";
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    if (opened->pipewire == nullptr && opened->pulse == nullptr) {
        return E_FAIL;
    }
    // The caller feeds the device from this thread from now on.
    RaiseFeedingThread();
    *device = opened.release();
    return S_OK;
}

bool WriteSourceDevice(SourceDevice* device, const void* bytes, size_t count)
{
    return device->pipewire != nullptr ? device->pipewire->Write(bytes, count) : device->pulse->Write(bytes, count);
}

bool FlushSourceDevice(SourceDevice* device)
{
    return device->pipewire != nullptr ? device->pipewire->Flush() : device->pulse->Flush();
}

void CloseSourceDevice(SourceDevice* device)
{
    delete device;
}
