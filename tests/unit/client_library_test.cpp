// The sound servers' client libraries, opened at run time: the installed ones give every function
// the programs call; one that cannot be used (it lacks a function, is no library, or is not there)
// is refused whole, with dlerror's reason, leaving the table empty and the library closed.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/engines/pipewire/pipewire_library.h"
#include "platform/engines/pulse/pulse_library.h"
#include "tests/support/process.h"

namespace {

TEST(ClientLibraries, TheInstalledOnesGiveEveryFunctionAndAreOpenedOnce)
{
    std::string why;
    const PulseLibrary* pa = LoadPulseLibrary(&why);
    ASSERT_NE(pa, nullptr) << why;
    const PipeWireLibrary* pw = LoadPipeWireLibrary(&why);
    ASSERT_NE(pw, nullptr) << why;
    EXPECT_EQ(LoadPulseLibrary(&why), pa);
    EXPECT_EQ(LoadPipeWireLibrary(&why), pw);

    // Called through the table, typed as the header declares them.
    pa_proplist* props = pa->proplist_new();
    ASSERT_NE(props, nullptr);
    EXPECT_EQ(pa->proplist_sets(props, PA_PROP_APPLICATION_NAME, "harkwire"), 0);
    EXPECT_STREQ(pa->proplist_gets(props, PA_PROP_APPLICATION_NAME), "harkwire");
    pa->proplist_free(props);
}

// Whether every function of the table is still unset.
template <typename Table>
bool Empty(const Table& table);
template <>
bool Empty(const PulseLibrary& table)
{
    bool empty = true;
#define HARKWIRE_UNSET(name) empty = empty && table.name == nullptr;
    HARKWIRE_PULSE_FUNCTIONS(HARKWIRE_UNSET)
#undef HARKWIRE_UNSET
    return empty;
}
template <>
bool Empty(const PipeWireLibrary& table)
{
    bool empty = true;
#define HARKWIRE_UNSET(name) empty = empty && table.name == nullptr;
    HARKWIRE_PIPEWIRE_FUNCTIONS(HARKWIRE_UNSET)
#undef HARKWIRE_UNSET
    return empty;
}

// Opens `path` as the library of one server; whether it was taken, the table left empty, and why.
struct Opened {
    bool usable;
    bool empty;
    std::string why;
};
using Opener = std::function<Opened(const char* path)>;

Opened OpenAsPulse(const char* path)
{
    PulseLibrary table;
    Opened opened;
    opened.usable = OpenPulseLibrary(path, &table, &opened.why);
    opened.empty = Empty(table);
    return opened;
}

Opened OpenAsPipeWire(const char* path)
{
    PipeWireLibrary table;
    Opened opened;
    opened.usable = OpenPipeWireLibrary(path, &table, &opened.why);
    opened.empty = Empty(table);
    return opened;
}

TEST(ClientLibraries, AnUnusableLibraryIsRefusedWholeWithTheReason)
{
    const std::string dir = MakeTempDir("client-library");
    const std::string text = dir + "/libtext.so.0";
    WriteFile(text, "not a shared object\n");
    const struct {
        const char* what;
        std::string path;
        const char* reason; // what dlerror's reason holds
    } cases[] = {
        {"lacks functions the programs call", HARKWIRE_PARTIAL_LIBRARY, "undefined symbol: "},
        {"is no shared object", text, "libtext.so.0"},
        {"is not installed", "libharkwire-not-installed.so.0", "cannot open shared object file"},
    };
    const struct {
        const char* server;
        Opener open;
        const char* prefix;
    } servers[] = {{"PulseAudio", OpenAsPulse, "pa_"}, {"PipeWire", OpenAsPipeWire, "pw_"}};
    for (const auto& server : servers) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(server.server) + "'s library " + c.what);
            const Opened opened = server.open(c.path.c_str());
            EXPECT_FALSE(opened.usable);
            EXPECT_TRUE(opened.empty) << "a table half filled would be called into later";
            EXPECT_NE(opened.why.find(c.reason), std::string::npos) << opened.why;
        }
        // The missing function is named, and the library is not left open.
        const Opened partial = server.open(HARKWIRE_PARTIAL_LIBRARY);
        EXPECT_NE(partial.why.find(std::string("undefined symbol: ") + server.prefix), std::string::npos) << partial.why;
        EXPECT_EQ(dlopen(HARKWIRE_PARTIAL_LIBRARY, RTLD_LAZY | RTLD_NOLOAD), nullptr) << server.server;
    }
    std::filesystem::remove_all(dir);
}

} // namespace
