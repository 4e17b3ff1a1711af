// Windows offers no way for a program to add a capture device without a driver of its own.
#include "follow/source_device.h"

HRESULT OpenSourceDevice(const std::string&, SourceDevice** device, SourceDeviceReport* report)
{
    *device = nullptr;
    report->why = "a capture device is offered on Linux only (PulseAudio or PipeWire)";
    return E_NOTIMPL;
}

bool WriteSourceDevice(SourceDevice*, const void*, size_t)
{
    return false;
}

bool FlushSourceDevice(SourceDevice*)
{
    return false;
}

void CloseSourceDevice(SourceDevice*) {}
