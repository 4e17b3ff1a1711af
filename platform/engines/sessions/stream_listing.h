// The playback streams of the sound server the host binaries choose (server_choice.h), as a
// listing sees them at one moment: which processes each one fits (stream_owner.h) and whether it
// runs now.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/engines/loopback/stream_owner.h"
#include "platform/engines/pipewire/pipewire_library.h"
#include "platform/engines/pulse/pulse_library.h"

struct ListedStream {
    StreamOwners owners;
    bool running = false; // PulseAudio: not corked; PipeWire: its node is running
};

// A change of one playback stream: it appeared, or changed (paused, resumed, or said more of
// itself), or went. `stream.owners.fits` is empty where its process is not known (always so for a
// stream that went); `serverLost` when the server went away (then no change comes again).
struct StreamChange {
    ListedStream stream;
    bool serverLost = false;
};

// Tells of every change of the server's playback streams, as it happens, on a thread of its own
// connection to the server; idle between changes (no polling). Destroying it ends that connection
// and thread: once the destructor returns, no call of `tell` is under way or will come.
class StreamWatcher {
public:
    using Tell = std::function<void(const StreamChange&)>;
    virtual ~StreamWatcher() = default;
};

class StreamLister {
public:
    virtual ~StreamLister() = default;
    // The streams open now; false when the server no longer answers.
    virtual bool List(std::vector<ListedStream>* streams) = 0;
    // A watcher over a connection of its own to the server this lister lists; null when the server
    // does not answer. It tells only of changes after this returns.
    virtual std::unique_ptr<StreamWatcher> Watch(StreamWatcher::Tell tell) = 0;
};

// Null when no server answers.
std::unique_ptr<StreamLister> ConnectPulseLister(const PulseLibrary& pa);
std::unique_ptr<StreamLister> ConnectPipeWireLister(const PipeWireLibrary& pw);
// The server harkwire would capture from, as it chooses it.
std::unique_ptr<StreamLister> ConnectStreamLister();
