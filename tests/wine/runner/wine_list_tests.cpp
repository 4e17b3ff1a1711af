// harkwire-list.exe under Wine: over Wine's own audio library, which lists no sessions, and over the
// scripted engine, whose test Mmdevapi.dll serves the device enumerator to the program through its
// manifest (WINEDLLOVERRIDES=mmdevapi=n), with real Wine processes whose pids the script names.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/wine/runner/wine_run.h"

namespace {

using namespace std::chrono_literals;

// Ends CR LF, as the program writes it; it is the whole of standard output after --help and the
// whole of standard error for a rejected command line.
const std::string kUsage = "Usage: harkwire-list.exe [--json]\r\n";
// Also the whole table when no session qualifies for a row, as the engine test with nothing to
// list expects.
const std::string kHeader = "PID  STATE  STREAMS  OWNERS  NOTE  PROGRAM\r\n";

// Uses Wine's builtin mmdevapi, since no override is set; each entry of `env` replaces the WineEnv
// value of the same name. RunUnderWine starts the run again, at most twice, when Wine SIGKILLs a
// process that had already ended.
ProcessResult RunOwnStack(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {})
{
    ProcessSpec launch;
    launch.argv = {HARKWIRE_WINE, HARKWIRE_LIST_EXE};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = WineEnv();
    for (const auto& [name, value] : env) launch.env[name] = value;
    launch.timeout = 15s;
    return RunUnderWine(launch);
}

// Every CR is dropped before splitting, so "a\r\nb\r\n" gives {"a", "b"}; getline yields no empty
// piece after a final newline.
std::vector<std::string> SplitLines(std::string text)
{
    std::erase(text, '\r');
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// A run of harkwire-list.exe over the scripted engine.
struct ListRun : ScriptedRun {
    // `record` stays empty until Run has been called.
    explicit ListRun(const std::string& script, const std::vector<std::string>& args = {})
        : ScriptedRun(script, "harkwire-list.exe", args, 20s)
    {
    }
};

// ---- Wine's own audio library ------------------------------------------------------------------

// An ALSA set-up whose default device takes and plays nothing, so that Wine's audio library has an
// active render endpoint on a machine without a sound card.
std::string NullAlsaConfigPath()
{
    // Static, so the directory is made once per test process and reused by every call; the file is
    // rewritten with the same text each time.
    static const std::string dir = MakeTempDir("wine-alsa");
    WriteFile(dir + "/null.conf", "pcm.!default {\n  type null\n}\n");
    // The system configuration is read first, then the extra file, whose '!' redefines the default
    // device rather than merging into it.
    return "/usr/share/alsa/alsa.conf:" + dir + "/null.conf";
}

TEST(WineListOwnStack, EndsWhereWineCannotListSessions)
{
    // Measured with Wine 8.0: with a render endpoint, the enumerator, the endpoints and the session
    // manager are there; GetSessionEnumerator is not implemented.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
        // Both output modes fail at the same call, and JSON mode prints no partial array on
        // standard output.
        const ProcessResult r = RunOwnStack(args, {{"ALSA_CONFIG_PATH", NullAlsaConfigPath()}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "[err] GetSessionEnumerator: 0x80004001\r\n");
    }
}

// One command line with its exact exit status and the full text expected on each stream.
struct ArgumentsCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out, err;
};

// gtest prints a parameter with this in failure messages, so a case shows its name instead of its
// raw bytes.
void PrintTo(const ArgumentsCase& c, std::ostream* os)
{
    *os << c.name;
}

class WineListArguments : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(WineListArguments, UsageAndStatus)
{
    const ProcessResult r = RunOwnStack(GetParam().args);
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_EQ(r.err, GetParam().err);
}

// The lambda makes each case's name its test name, so names must be unique identifiers. --help
// wins even after --json; anything else, a bare number included, gives usage on standard error and
// status 1.
INSTANTIATE_TEST_SUITE_P(Table, WineListArguments,
                         ::testing::Values(ArgumentsCase{"Help", {"--help"}, 0, kUsage, ""},
                                           ArgumentsCase{"HelpAfterJson", {"--json", "--help"}, 0, kUsage, ""},
                                           ArgumentsCase{"Unknown", {"--jsn"}, 1, "", kUsage},
                                           ArgumentsCase{"PidIsNoArgument", {"1234"}, 1, "", kUsage},
                                           ArgumentsCase{"UnknownAfterJson", {"--json", "-x"}, 1, "", kUsage}),
                         [](const ::testing::TestParamInfo<ArgumentsCase>& info) { return std::string(info.param.name); });

// ---- The scripted engine -----------------------------------------------------------------------

TEST(WineListEngine, NothingToListGivesTheHeaderAloneOrAnEmptyArray)
{
    // No sessions at all; then only sessions that are left out: the system sounds session, an
    // expired one, and one whose process does not exist.
    for (const std::string& script : {std::string(""), std::string("session 4 active system\nsession 8 expired\n"
                                                                   "session 4000000 active\n")}) {
        // The table run and the JSON run each get their own temporary directory and record.
        ListRun table(script);
        const ProcessResult t = table.Run();
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(t.out, kHeader);
        EXPECT_EQ(t.err, "");
        // The program asked for render endpoints (flow 0) in the active state only (mask 1).
        EXPECT_TRUE(std::find(table.record.begin(), table.record.end(), "EnumAudioEndpoints flow=0 states=0x00000001") !=
                    table.record.end());
        // Only the table run's record is checked for releases; the JSON run's is not looked at.
        table.ExpectNothingKept();
        ListRun json(script, {"--json"});
        const ProcessResult j = json.Run();
        EXPECT_EQ(j.status, 0) << j.err;
        EXPECT_EQ(j.out, "[]\r\n");
        EXPECT_EQ(j.err, "");
    }
}

// The program's name for a call differs from the engine's for Activate and QueryInterface, so both
// are kept.
struct CallFailure {
    const char* name;
    std::string scripted; // the engine's call
    std::string line;     // what the program says
};

void PrintTo(const CallFailure& c, std::ostream* os)
{
    *os << c.name;
}

class WineListFailures : public ::testing::TestWithParam<CallFailure> {};

TEST_P(WineListFailures, OneLineNamingTheCallAndNothingKept)
{
    // The script offers two sessions so that the per-session calls are reached before the named
    // call fails with the given code.
    ListRun run("session 4 active\nsession 8 inactive\nsessionfail " + GetParam().scripted + " 0x88890004\n");
    const ProcessResult r = run.Run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "[err] " + GetParam().line + ": 0x88890004\r\n");
    // Even when any one call fails, every object the program was given is released.
    run.ExpectNothingKept();
}

INSTANTIATE_TEST_SUITE_P(
    Table, WineListFailures,
    ::testing::Values(CallFailure{"Endpoints", "EnumAudioEndpoints", "EnumAudioEndpoints"},
                      CallFailure{"DeviceCount", "IMMDeviceCollection::GetCount", "IMMDeviceCollection::GetCount"},
                      CallFailure{"DeviceItem", "IMMDeviceCollection::Item", "IMMDeviceCollection::Item"},
                      CallFailure{"Activate", "Activate", "Activate(IAudioSessionManager2)"},
                      CallFailure{"SessionEnumerator", "GetSessionEnumerator", "GetSessionEnumerator"},
                      CallFailure{"SessionCount", "IAudioSessionEnumerator::GetCount", "IAudioSessionEnumerator::GetCount"},
                      CallFailure{"Session", "GetSession", "GetSession"},
                      CallFailure{"State", "GetState", "GetState"},
                      CallFailure{"Control2", "QueryInterface", "QI(IAudioSessionControl2)"},
                      CallFailure{"SystemSounds", "IsSystemSoundsSession", "IsSystemSoundsSession"},
                      CallFailure{"ProcessId", "GetProcessId", "GetProcessId"}),
    [](const ::testing::TestParamInfo<CallFailure>& info) { return std::string(info.param.name); });

// The scene: real Wine processes, started by list_launcher.exe (another program than list_scene.exe):
//   scene (list_launcher.exe) plays itself;
//   underother (list_scene.exe) plays, under the launcher; the system sounds session names it too;
//   sameparent (list_scene.exe) has a paused stream, and its child samechild (list_scene.exe) plays;
//   multi (list_scene.exe) plays a stream that fits several processes;
//   paused (list_scene.exe) has a paused stream and an expired one;
//   orphan (list_scene.exe) plays; its parent exit-gone (list_scene.exe) has ended.
struct Scene {
    // Filled from the launcher's pid files; it holds all eight names only when every process
    // started in time.
    std::map<std::string, uint32_t> pids;
    ProcessResult table, json;
    // Copied out because the ListRun, and the directory its record lives in, are gone when the
    // lambda returns.
    std::vector<std::string> tableRecord;
    std::string script;
};

// The launcher takes the pid-file directory, its own name, then one argument per group:
// "program,name" or "program,name,program,name", the second pair being the first's child. The
// lambda polls for every pid file, runs both list modes while the processes live, then writes
// "stop" so the launcher ends. On a start-up timeout the script, table and json stay empty.
Scene RunScene()
{
    Scene scene;
    const std::string dir = MakeTempDir("wine-scene");
    const std::vector<std::string> names = {"scene", "underother", "sameparent", "samechild",
                                            "multi", "paused",   "exit-gone",  "orphan"};
    ProcessSpec launch;
    launch.argv = {HARKWIRE_WINE, std::string(HARKWIRE_ENGINE_APP) + "/list_launcher.exe", WinPath(dir), "scene",
                   "list_scene.exe,underother", "list_scene.exe,sameparent,list_scene.exe,samechild",
                   "list_scene.exe,multi", "list_scene.exe,paused", "list_scene.exe,exit-gone,list_scene.exe,orphan"};
    launch.env = WineEnv();
    launch.timeout = 120s;
    // Runs while the launcher runs; RunProcess collects the launcher's result after it.
    launch.whileRunning = [&](pid_t, const std::function<std::string()>&, const std::function<size_t()>&) {
        const bool started = WaitFor(
            [&] {
                for (const std::string& name : names) {
                    const std::string text = ReadFile(dir + "/" + name + ".pid");
                    // A missing or not yet written file reads as empty; names earlier in the list
                    // may already be stored, so a timeout can leave a partial map.
                    if (text.empty()) return false;
                    scene.pids[name] = static_cast<uint32_t>(std::stoul(text));
                }
                return true;
            },
            60s);
        if (started) {
            const auto& p = scene.pids;
            // Besides one active session per process, underother gets a system sounds session,
            // sameparent an inactive one beside its child's active one, and paused an inactive
            // plus an expired one; exit-gone gets none.
            scene.script = "session " + std::to_string(p.at("scene")) + " active\n" +
                           "session " + std::to_string(p.at("underother")) + " active\n" +
                           "session " + std::to_string(p.at("underother")) + " active system\n" +
                           "session " + std::to_string(p.at("samechild")) + " active\n" +
                           "session " + std::to_string(p.at("sameparent")) + " inactive\n" +
                           "session " + std::to_string(p.at("multi")) + " active multi\n" +
                           "session " + std::to_string(p.at("paused")) + " inactive\n" +
                           "session " + std::to_string(p.at("paused")) + " expired\n" +
                           "session " + std::to_string(p.at("orphan")) + " active\n";
            ListRun table(scene.script);
            scene.table = table.Run();
            scene.tableRecord = table.record;
            table.ExpectNothingKept();
            ListRun json(scene.script, {"--json"});
            scene.json = json.Run();
        }
        // Written even when start-up timed out, so the launcher ends instead of running to its 120
        // s timeout.
        WriteFile(dir + "/stop", "");
    };
    const ProcessResult ended = RunProcess(launch);
    EXPECT_EQ(ended.status, 0) << "the scene's launcher: " << ended.err;
    // Removed only after the launcher has ended and can no longer write there.
    std::filesystem::remove_all(dir);
    return scene;
}

TEST(WineListEngine, SceneListsOneRowPerProcessToCapture)
{
    const Scene scene = RunScene();
    // Fewer than eight means RunScene's wait for the pid files timed out.
    ASSERT_EQ(scene.pids.size(), 8u) << "the scene's processes did not all start";
    const auto& p = scene.pids;
    // Printed so that a failure's output can be read against the real pids.
    std::printf("scene pids: scene=%u underother=%u sameparent=%u samechild=%u multi=%u paused=%u exit-gone=%u "
                "orphan=%u\n",
                p.at("scene"), p.at("underother"), p.at("sameparent"), p.at("samechild"), p.at("multi"),
                p.at("paused"), p.at("exit-gone"), p.at("orphan"));
    std::printf("harkwire-list.exe:\n%s\nharkwire-list.exe --json:\n%s\n", scene.table.out.c_str(),
                scene.json.out.c_str());

    struct Expected {
        uint32_t pid;
        std::string program, state;
        unsigned streams;
        std::vector<uint32_t> owners;
        bool ambiguous;
    };
    // The system and expired sessions add no stream. sameparent counts its own paused stream and
    // its child's playing one: 2 streams, playing, owner samechild. exit-gone, with no session,
    // gets no row.
    std::vector<Expected> expected = {
        {p.at("scene"), "list_launcher.exe", "playing", 1, {}, false},
        {p.at("underother"), "list_scene.exe", "playing", 1, {}, false},
        {p.at("sameparent"), "list_scene.exe", "playing", 2, {p.at("samechild")}, false},
        {p.at("multi"), "list_scene.exe", "playing", 1, {}, true},
        {p.at("paused"), "list_scene.exe", "paused", 1, {}, false},
        {p.at("orphan"), "list_scene.exe", "playing", 1, {}, false},
    };
    // Both outputs are expected in ascending pid order.
    std::sort(expected.begin(), expected.end(), [](const Expected& a, const Expected& b) { return a.pid < b.pid; });

    // The JSON, read back.
    EXPECT_EQ(scene.json.status, 0) << scene.json.err;
    EXPECT_EQ(scene.json.err, "");
    nlohmann::json want = nlohmann::json::array();
    for (const Expected& e : expected) {
        want.push_back({{"pid", e.pid}, {"program", e.program}, {"state", e.state}, {"streams", e.streams},
                        {"owners", e.owners}, {"ambiguous", e.ambiguous}});
    }
    // Parses without throwing; malformed text yields a discarded value, which the next line
    // catches.
    const nlohmann::json got = nlohmann::json::parse(scene.json.out, nullptr, false);
    ASSERT_FALSE(got.is_discarded()) << scene.json.out;
    // Object keys compare regardless of order, but the array's order must match.
    EXPECT_EQ(got, want);

    // The table, column by column (the program names hold no spaces here).
    EXPECT_EQ(scene.table.status, 0) << scene.table.err;
    EXPECT_EQ(scene.table.err, "");
    const std::vector<std::string> lines = SplitLines(scene.table.out);
    // One header line plus one line per expected row.
    ASSERT_EQ(lines.size(), expected.size() + 1) << scene.table.out;
    // Only the first line is checked: its first LF must come right after a CR.
    EXPECT_EQ(scene.table.out.find('\n'), scene.table.out.find("\r\n") + 1) << "lines end CR LF";
    std::vector<std::string> header;
    // Splitting on whitespace lets column widths and padding change without failing the test.
    for (std::istringstream words(lines[0]); words;) {
        std::string word;
        if (words >> word) header.push_back(word);
    }
    EXPECT_EQ(header, (std::vector<std::string>{"PID", "STATE", "STREAMS", "OWNERS", "NOTE", "PROGRAM"}));
    for (size_t i = 0; i < expected.size(); ++i) {
        const Expected& e = expected[i];
        std::string owners;
        // Owners joined by commas with no spaces, e.g. {5, 9} gives "5,9"; none gives "-".
        for (uint32_t owner : e.owners) owners += (owners.empty() ? "" : ",") + std::to_string(owner);
        std::vector<std::string> cells;
        std::istringstream words(lines[i + 1]);
        for (std::string word; words >> word;) cells.push_back(word);
        // NOTE is "ambiguous" or "-", and PROGRAM is the last cell, which is why names with spaces
        // would not split cleanly.
        EXPECT_EQ(cells, (std::vector<std::string>{std::to_string(e.pid), e.state, std::to_string(e.streams),
                                                   owners.empty() ? "-" : owners, e.ambiguous ? "ambiguous" : "-",
                                                   e.program}))
            << lines[i + 1];
    }
}

} // namespace
