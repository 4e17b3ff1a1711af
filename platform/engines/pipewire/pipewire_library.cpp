/*
 * Fills a PipeWireLibrary table by binding each function that HARKWIRE_PIPEWIRE_FUNCTIONS lists,
 * under its pw_ name, from a shared library, and loads the process's libpipewire once through the
 * client-library helpers.
 */
#include "platform/engines/pipewire/pipewire_library.h"

#include "platform/engines/client_library.h"

bool OpenPipeWireLibrary(const char* path, PipeWireLibrary* table, std::string* why)
{
    return OpenClientTable(path, table, why, [why](void* library, PipeWireLibrary* loaded) {
        bool complete = true;
// The && stops binding further symbols once one fails, leaving the table incomplete.
#define HARKWIRE_PIPEWIRE_BIND(name) complete = complete && BindClientSymbol(library, "pw_" #name, &loaded->name, why);
        HARKWIRE_PIPEWIRE_FUNCTIONS(HARKWIRE_PIPEWIRE_BIND)
#undef HARKWIRE_PIPEWIRE_BIND
        return complete;
    });
}

const PipeWireLibrary* LoadPipeWireLibrary(std::string* why)
{
    return LoadClientTableOnce(OpenPipeWireLibrary, kPipeWireSoname, why);
}
