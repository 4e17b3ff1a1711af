// Which sound server the host binaries talk to: PipeWire natively where its daemon answers, else
// the PulseAudio client; HARKWIRE_AUDIO=pulse or =pipewire forces one (and the other is not tried).
// A server whose client library cannot be loaded counts as none of its kind.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/engines/pipewire/pipewire_library.h"
#include "platform/engines/pulse/pulse_library.h"

enum class ServerChoice { Either, PulseAudio, PipeWire };

inline ServerChoice ChosenServer()
{
    const char* forced = std::getenv("HARKWIRE_AUDIO");
    if (forced != nullptr && std::strcmp(forced, "pulse") == 0) {
        return ServerChoice::PulseAudio;
    }
    if (forced != nullptr && std::strcmp(forced, "pipewire") == 0) {
        return ServerChoice::PipeWire;
    }
    return ServerChoice::Either;
}

// The client libraries one attempt to reach a server asks for, each loaded when first asked for
// (and then kept for the process). When none of those asked for could be loaded, the user learns
// why from SayIfNoneLoaded: otherwise a desktop without them looks like one whose server is down.
class ServerLibraries {
public:
    const PipeWireLibrary* PipeWire();
    const PulseLibrary* Pulse();
    // One line on standard error, once for the process, naming each library asked for and
    // dlerror's reason, when not one of them could be loaded.
    void SayIfNoneLoaded() const;

private:
    // The library `load` gives, or null with its reason noted; either way, whether any was loaded.
    template <typename Library>
    const Library* Take(const Library* (*load)(std::string*), const char* soname);
    void Note(const char* soname, const std::string& why);
    bool anyLoaded_ = false;
    std::string unloaded_; // "<soname>: <reason>; ..."
};
