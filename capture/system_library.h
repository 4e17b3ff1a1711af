// The system libraries the capture phase uses when they are there, found at run time so that a
// system without one still runs the tool.
#pragma once

#include "platform/platform.h"

// From the system directory only: a library of the same name beside the program is not taken for it.
inline HMODULE LoadSystemLibrary(const wchar_t* name)
{
    return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

template <typename Function>
Function LookUp(HMODULE library, const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}
