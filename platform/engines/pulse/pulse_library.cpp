/*
 * Fills the PulseLibrary table from libpulse, once per process through LoadPulseLibrary.
 */
#include "platform/engines/pulse/pulse_library.h"

#include "platform/engines/client_library.h"

bool OpenPulseLibrary(const char* path, PulseLibrary* table, std::string* why)
{
    return OpenClientTable(path, table, why, [why](void* library, PulseLibrary* loaded) {
        bool complete = true;
// Each name is looked up with its pa_ prefix; the && stops binding at the first symbol that fails,
// and the table counts as incomplete.
#define HARKWIRE_PULSE_BIND(name) complete = complete && BindClientSymbol(library, "pa_" #name, &loaded->name, why);
        HARKWIRE_PULSE_FUNCTIONS(HARKWIRE_PULSE_BIND)
#undef HARKWIRE_PULSE_BIND
        return complete;
    });
}

const PulseLibrary* LoadPulseLibrary(std::string* why)
{
    return LoadClientTableOnce(OpenPulseLibrary, kPulseSoname, why);
}
