// A capture device that other programs pick as their microphone (--as-source): an ordinary source
// on the sound server, not a sink's monitor, never made the default, fed with harkwire-app's stream.
// Linux has it (platform/engines/device/); on Windows, opening it fails with its reason.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

struct SourceDevice;

// What the opening found and did, for the run's lines. Text is UTF-8.
struct SourceDeviceReport {
    std::string name;   // the node or source name other programs see beside the label
    std::string server; // "pulse" or "pipewire"
    // Devices an earlier run left on the server when it was killed, removed before this one.
    struct LeftOver {
        std::string name;
        DWORD pid;
    };
    std::vector<LeftOver> leftOvers;
    std::string defaultKept; // the default source put back after the server moved it to ours
    std::string why;         // on failure
};

// Offers the device, described by `label`, until CloseSourceDevice. Negative with `report->why` when
// no server takes it.
HRESULT OpenSourceDevice(const std::string& label, SourceDevice** device, SourceDeviceReport* report);
// Hands whole frames (32-bit float, stereo, 48 kHz) to the device; false once the device has gone
// (its server went away). Never waits for a reader: with none, what is not taken is let go.
bool WriteSourceDevice(SourceDevice* device, const void* bytes, size_t count);
// Passes on what is held back; false once the device has gone.
bool FlushSourceDevice(SourceDevice* device);
// Takes the device off the server and waits until it is gone.
void CloseSourceDevice(SourceDevice* device);
