// A sound server's client library, opened at run time by its versioned soname when that server is
// tried, so that the programs start on a system that has only one of the libraries (or none). The
// functions a program calls are taken into a table of its own; a library that lacks one of them is
// as unusable as one that is not there.
#pragma once

#include <string>

// Opens `path` (a soname, or a file); null with dlerror's reason in `why` when it cannot be opened.
void* OpenClientLibrary(const char* path, std::string* why);
// Closes a library whose functions were not all there.
void CloseClientLibrary(void* library);
// The address of `symbol` in `library`; null with dlerror's reason in `why` when it has none.
void* FindClientSymbol(void* library, const char* symbol, std::string* why);

// Fills `slot` with `symbol`'s address, typed as the header declares the function.
template <typename Function>
bool BindClientSymbol(void* library, const char* symbol, Function* slot, std::string* why)
{
    void* address = FindClientSymbol(library, symbol, why);
    *slot = reinterpret_cast<Function>(address);
    return address != nullptr;
}
