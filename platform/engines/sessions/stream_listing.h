// The playback streams of the sound server the host binaries choose (server_choice.h), as a
// listing sees them at one moment: which processes each one fits (stream_owner.h) and whether it
// runs now.
#pragma once

#include <memory>
#include <vector>

#include "platform/engines/loopback/stream_owner.h"
#include "platform/engines/pipewire/pipewire_library.h"
#include "platform/engines/pulse/pulse_library.h"

struct ListedStream {
    StreamOwners owners;
    bool running = false; // PulseAudio: not corked; PipeWire: its node is running
};

class StreamLister {
public:
    virtual ~StreamLister() = default;
    // The streams open now; false when the server no longer answers.
    virtual bool List(std::vector<ListedStream>* streams) = 0;
};

// Null when no server answers.
std::unique_ptr<StreamLister> ConnectPulseLister(const PulseLibrary& pa);
std::unique_ptr<StreamLister> ConnectPipeWireLister(const PipeWireLibrary& pw);
// The server harkwire would capture from, as it chooses it.
std::unique_ptr<StreamLister> ConnectStreamLister();
