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

// Opens `path` and fills a table with `bindAll(library, &table)`; the library is closed again and the
// table left as it was when a function is missing.
template <typename Table, typename BindAll>
bool OpenClientTable(const char* path, Table* table, std::string* why, BindAll bindAll)
{
    void* library = OpenClientLibrary(path, why);
    if (library == nullptr) {
        return false;
    }
    Table loaded;
    if (!bindAll(library, &loaded)) {
        CloseClientLibrary(library);
        return false;
    }
    *table = loaded;
    return true;
}

// The table of the library at `soname`, opened once for the process by whichever thread asks first:
// a library that was not there at the first try is not looked for again. Null, with the reason,
// when it is unusable.
template <typename Table>
const Table* LoadClientTableOnce(bool (*open)(const char*, Table*, std::string*), const char* soname, std::string* why)
{
    struct Loaded {
        Table table;
        bool usable = false;
        std::string why;
    };
    static const Loaded loaded = [&] {
        Loaded attempt;
        attempt.usable = open(soname, &attempt.table, &attempt.why);
        return attempt;
    }();
    if (!loaded.usable) {
        *why = loaded.why;
        return nullptr;
    }
    return &loaded.table;
}
