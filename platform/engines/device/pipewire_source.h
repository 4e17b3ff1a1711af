// The capture device on PipeWire natively: a stream of ours that is itself an Audio/Source node
// (other programs link to it as to a microphone), of a session priority below a sink's monitor's
// so that WirePlumber does not make it the default source, fed from a SampleRing on the graph's data thread. (An
// Audio/Source/Virtual stream is not made the default either, but WirePlumber 0.4 gives it no
// ports it can link.) It goes with its connection, so a
// killed run leaves nothing on the server.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "follow/source_device.h"
#include "platform/engines/device/sample_ring.h"
#include "platform/engines/pipewire/pipewire_connection.h"

class PipeWireSource {
public:
    // Null when no daemon answers (`*reached` false) or it refuses the node (`report->why`).
    static std::unique_ptr<PipeWireSource> Open(const PipeWireLibrary& pw, const std::string& label, bool* reached,
                                                SourceDeviceReport* report);
    ~PipeWireSource();
    PipeWireSource(const PipeWireSource&) = delete;
    PipeWireSource& operator=(const PipeWireSource&) = delete;

    // On the caller's thread: false once the daemon has gone or the node failed.
    bool Write(const void* bytes, size_t count);
    bool Flush();

private:
    explicit PipeWireSource(std::unique_ptr<PipeWireConnection> connection) : connection_(std::move(connection)) {}
    static void OnState(void* self, pw_stream_state old, pw_stream_state state, const char* error);
    static void OnProcess(void* self);
    static const pw_stream_events kEvents;

    std::unique_ptr<PipeWireConnection> connection_;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    SampleRing ring_;
    std::atomic<bool> failed_{false};
    std::atomic<bool> settled_{false}; // the stream has left its connecting state
    std::string error_;                // loop thread; read once settled
};
