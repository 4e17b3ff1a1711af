#include "platform/engines/client_library.h"

#include <dlfcn.h>

namespace {

std::string LastError(const char* fallback)
{
    const char* error = dlerror();
    return error != nullptr ? error : fallback;
}

} // namespace

void* OpenClientLibrary(const char* path, std::string* why)
{
    // Every function is bound now: a library too old for one fails here, not in the middle of a capture.
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        *why = LastError("cannot be opened");
    }
    return library;
}

void CloseClientLibrary(void* library)
{
    if (library != nullptr) {
        dlclose(library);
    }
}

void* FindClientSymbol(void* library, const char* symbol, std::string* why)
{
    dlerror(); // clears an earlier error, so that the reason given is this lookup's
    void* address = dlsym(library, symbol);
    if (address == nullptr) {
        *why = LastError("no such symbol");
        if (why->find(symbol) == std::string::npos) {
            *why += std::string(" (") + symbol + ")";
        }
    }
    return address;
}
