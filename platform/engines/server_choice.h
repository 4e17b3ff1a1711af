// Which sound server the host binaries talk to: PipeWire natively where its daemon answers, else
// the PulseAudio client; HARKWIRE_AUDIO=pulse or =pipewire forces one (and the other is not tried).
#pragma once

#include <cstdlib>
#include <cstring>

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
