#include "platform/engines/pulse/pulse_library.h"

#include "platform/engines/client_library.h"

bool OpenPulseLibrary(const char* path, PulseLibrary* table, std::string* why)
{
    void* library = OpenClientLibrary(path, why);
    if (library == nullptr) {
        return false;
    }
    PulseLibrary loaded;
    bool complete = true;
#define HARKWIRE_PULSE_BIND(name) complete = complete && BindClientSymbol(library, "pa_" #name, &loaded.name, why);
    HARKWIRE_PULSE_FUNCTIONS(HARKWIRE_PULSE_BIND)
#undef HARKWIRE_PULSE_BIND
    if (!complete) {
        CloseClientLibrary(library);
        return false;
    }
    *table = loaded;
    return true;
}

const PulseLibrary* LoadPulseLibrary(std::string* why)
{
    struct Loaded {
        PulseLibrary table;
        bool usable = false;
        std::string why;
    };
    // Once for the process, whichever thread asks first: a library that was not there at the first
    // try is not looked for again.
    static const Loaded loaded = [] {
        Loaded attempt;
        attempt.usable = OpenPulseLibrary(kPulseSoname, &attempt.table, &attempt.why);
        return attempt;
    }();
    if (!loaded.usable) {
        *why = loaded.why;
        return nullptr;
    }
    return &loaded.table;
}
