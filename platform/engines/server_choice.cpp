#include "platform/engines/server_choice.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

const PipeWireLibrary* ServerLibraries::PipeWire()
{
    std::string why;
    const PipeWireLibrary* library = LoadPipeWireLibrary(&why);
    if (library == nullptr) {
        Note(kPipeWireSoname, why);
    }
    anyLoaded_ = anyLoaded_ || library != nullptr;
    return library;
}

const PulseLibrary* ServerLibraries::Pulse()
{
    std::string why;
    const PulseLibrary* library = LoadPulseLibrary(&why);
    if (library == nullptr) {
        Note(kPulseSoname, why);
    }
    anyLoaded_ = anyLoaded_ || library != nullptr;
    return library;
}

void ServerLibraries::Note(const char* soname, const std::string& why)
{
    if (!unloaded_.empty()) {
        unloaded_ += "; ";
    }
    // dlerror names the file it could not open, or the library a symbol is missing from, as a rule.
    if (why.find(soname) == std::string::npos) {
        unloaded_ += std::string(soname) + ": ";
    }
    unloaded_ += why;
}

void ServerLibraries::SayIfNoneLoaded() const
{
    static std::atomic<bool> said{false};
    if (anyLoaded_ || unloaded_.empty() || said.exchange(true)) {
        return;
    }
    std::fprintf(stderr, "%s: no sound server client library could be loaded: %s\n", program_invocation_short_name,
                 unloaded_.c_str());
    std::fflush(stderr);
}
