#include "platform/engines/pipewire/pipewire_library.h"

#include "platform/engines/client_library.h"

bool OpenPipeWireLibrary(const char* path, PipeWireLibrary* table, std::string* why)
{
    void* library = OpenClientLibrary(path, why);
    if (library == nullptr) {
        return false;
    }
    PipeWireLibrary loaded;
    bool complete = true;
#define HARKWIRE_PIPEWIRE_BIND(name) complete = complete && BindClientSymbol(library, "pw_" #name, &loaded.name, why);
    HARKWIRE_PIPEWIRE_FUNCTIONS(HARKWIRE_PIPEWIRE_BIND)
#undef HARKWIRE_PIPEWIRE_BIND
    if (!complete) {
        CloseClientLibrary(library);
        return false;
    }
    *table = loaded;
    return true;
}

const PipeWireLibrary* LoadPipeWireLibrary(std::string* why)
{
    struct Loaded {
        PipeWireLibrary table;
        bool usable = false;
        std::string why;
    };
    // Once for the process, whichever thread asks first: a library that was not there at the first
    // try is not looked for again.
    static const Loaded loaded = [] {
        Loaded attempt;
        attempt.usable = OpenPipeWireLibrary(kPipeWireSoname, &attempt.table, &attempt.why);
        return attempt;
    }();
    if (!loaded.usable) {
        *why = loaded.why;
        return nullptr;
    }
    return &loaded.table;
}
