/*
 * Asks each client library's loader for its library and gathers every failed load's reason into
 * one "soname: reason; ..." string, which is printed to standard error once per process when no
 * library asked for could be loaded.
 */
#include "platform/engines/server_choice.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

template <typename Library>
const Library* ServerLibraries::Take(const Library* (*load)(std::string*), const char* soname)
{
    std::string why;
    const Library* library = load(&why);
    if (library == nullptr) {
        Note(soname, why);
    }
    // Once set, this stays true, so a later failure never hides an earlier success.
    anyLoaded_ = anyLoaded_ || library != nullptr;
    return library;
}

const PipeWireLibrary* ServerLibraries::PipeWire()
{
    return Take(LoadPipeWireLibrary, kPipeWireSoname);
}

const PulseLibrary* ServerLibraries::Pulse()
{
    return Take(LoadPulseLibrary, kPulseSoname);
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
    // The exchange comes last, so the once-only flag is used up only when the line is actually
    // printed.
    if (anyLoaded_ || unloaded_.empty() || said.exchange(true)) {
        return;
    }
    std::fprintf(stderr, "%s: no sound server client library could be loaded: %s\n", program_invocation_short_name,
                 unloaded_.c_str());
    std::fflush(stderr);
}
