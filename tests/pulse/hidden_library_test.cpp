// harkwire and harkwire-list on a desktop that lacks one sound server's client library, or both: a
// sandbox (bwrap, the rest of the system shared) binds /dev/null over the library's file, and the
// programs run in it against the suite's private server, as a user runs them (HARKWIRE_AUDIO
// unset) unless a case forces a server. With the library of a server that answers still there,
// harkwire captures the wanted tone and not the other, and harkwire-list lists the players. With
// the library of every server tried hidden, each program says so in one line, naming the
// libraries and why, before its usual failure line; every other line is as when no server answers.
#include <gtest/gtest.h>


#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/pulse/capture_fixture.h"
#include "tests/support/process.h"

namespace {

using std::chrono::milliseconds;

enum Hidden : unsigned { kPulse = 1, kPipeWire = 2 };

// `argv` in a sandbox in which the libraries `hidden` names are empty.
std::vector<std::string> Hiding(unsigned hidden, std::vector<std::string> argv)
{
    std::vector<std::string> sandbox = {"/usr/bin/bwrap", "--die-with-parent", "--dev-bind", "/", "/"};
    if ((hidden & kPulse) != 0) {
        sandbox.insert(sandbox.end(), {"--bind", "/dev/null", HARKWIRE_PULSE_LIBRARY_FILE});
    }
    if ((hidden & kPipeWire) != 0) {
        sandbox.insert(sandbox.end(), {"--bind", "/dev/null", HARKWIRE_PIPEWIRE_LIBRARY_FILE});
    }
    argv.insert(argv.begin(), sandbox.begin(), sandbox.end());
    return argv;
}

// What the programs get besides ToolEnvironment(Kind()): the server chosen as a user's run chooses
// it, unless `forced`.
std::map<std::string, std::string> Environment(const char* forced)
{
    std::map<std::string, std::string> env = ToolEnvironment(Kind());
    env["HARKWIRE_AUDIO"] = forced;
    return env;
}

ProcessResult List(unsigned hidden, const char* forced)
{
    ProcessSpec launch;
    launch.argv = Hiding(hidden, {HARKWIRE_LIST_BINARY, "--json"});
    launch.env = Environment(forced);
    launch.timeout = milliseconds(20000);
    SetToolSanitizerOptions(launch);
    return RunProcess(launch);
}

// harkwire on `target` until it has failed (or the watchdog ends it).
ProcessResult FailedCapture(std::vector<std::string> argv, std::map<std::string, std::string> env)
{
    ProcessSpec launch;
    launch.argv = std::move(argv);
    launch.env = std::move(env);
    launch.timeout = milliseconds(20000);
    SetToolSanitizerOptions(launch);
    return RunProcess(launch);
}

// Standard error's lines with the one that begins with `program` + ": " taken out into `said`,
// and the address of the [dll] line (a new one each run) left out.
std::vector<std::string> Trail(const std::string& err, const std::string& program, std::vector<std::string>* said)
{
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(program + ": ", 0) == 0) {
            said->push_back(line);
            continue;
        }
        lines.push_back(std::regex_replace(line, std::regex("proc: [0-9A-F]+$"), "proc: <address>"));
    }
    return lines;
}

// Whether `line` says that no library could be loaded and names each of `named`, in order, each
// with a reason.
void ExpectSaysNoLibrary(const std::string& line, const std::string& program, const std::vector<const char*>& named)
{
    const std::string lead = program + ": no sound server client library could be loaded: ";
    ASSERT_EQ(line.rfind(lead, 0), 0u) << line;
    std::vector<std::string> reasons;
    std::string rest = line.substr(lead.size());
    for (size_t end; (end = rest.find("; ")) != std::string::npos; rest.erase(0, end + 2)) {
        reasons.push_back(rest.substr(0, end));
    }
    reasons.push_back(rest);
    ASSERT_EQ(reasons.size(), named.size()) << line;
    for (size_t i = 0; i < named.size(); ++i) {
        const size_t at = reasons[i].find(std::string(named[i]) + ": ");
        EXPECT_NE(at, std::string::npos) << named[i] << " is not named: " << line;
        EXPECT_GT(reasons[i].size(), at + std::string(named[i]).size() + 2) << "no reason for " << named[i] << ": " << line;
    }
}

class HiddenLibrary : public ServerTest {};

// The other server's library is hidden; the server the run finds is reached through its own.
TEST_F(HiddenLibrary, TheProgramsNeedOnlyTheLibraryOfTheServerTheyUse)
{
    const struct {
        const char* what;
        unsigned hidden;
        std::vector<ServerKind> kinds;
    } cases[] = {
        // Through PipeWire's PulseAudio server too: its daemon answers, but without its library
        // it counts as none, and the choice goes on to the PulseAudio client.
        {"without PipeWire's library, through the PulseAudio client", kPipeWire,
         {ServerKind::PulseAudio, ServerKind::PipeWire}},
        {"without libpulse, natively on PipeWire", kPulse, {ServerKind::PipeWire, ServerKind::PipeWireNative}},
    };
    int ran = 0;
    for (const auto& c : cases) {
        if (std::find(c.kinds.begin(), c.kinds.end(), Kind()) == c.kinds.end()) {
            continue;
        }
        ++ran;
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WaitFor([&] { return StreamCount(*server_) == 0; }, milliseconds(5000))) << "streams left over";
        // With 0.4 s in hand, a player does not run dry on a busy machine (the server would fill
        // its turns with silence).
        // They play until stopped: however long a busy machine takes to get to the capture, it
        // starts while both play.
        const pid_t wanted = Play({Player(), "440", "120", "0", "400"});
        const pid_t other = Play({Player(), "1000", "120", "0", "400"});
        ASSERT_TRUE(WaitFor([&] { return StreamCount(*server_) >= 2; }, milliseconds(8000)));

        // harkwire-list lists both players.
        ProcessResult listed;
        std::vector<pid_t> rows;
        WaitFor([&] {
            listed = List(c.hidden, "");
            rows = ListedPids(listed.out);
            return rows.size() >= 2;
        }, milliseconds(5000));
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.err, "");
        std::vector<pid_t> players = {wanted, other};
        std::sort(players.begin(), players.end());
        EXPECT_EQ(rows, players) << listed.out;

        // harkwire captures the wanted player's tone, at its level, and not the other's. It is
        // judged from the tone's first sound on, wherever a busy machine put it, over the 3 s
        // after the tone came.
        CaptureRun run;
        run.argv = Hiding(c.hidden, {HARKWIRE_BINARY, std::to_string(wanted), "include"});
        run.env = {{"HARKWIRE_AUDIO", ""}};
        run.untilTone = 440;
        run.seconds = 3.0;
        run.toStop = SandboxedProgram;
        ExpectToneAlone(RunCapture(run), 440, 1000, c.what);
        StopPlayers();
    }
    EXPECT_GT(ran, 0) << "no case for this server kind";
}

// No library of the servers tried can be loaded: every library hidden, or the one of the server
// HARKWIRE_AUDIO forces (the other one, which would answer, is not tried).
TEST_F(HiddenLibrary, WithoutALibraryToTryTheProgramsSaySoAndFail)
{
    const struct {
        const char* what;
        unsigned hidden;
        const char* forced;
        std::vector<const char*> named;
    } cases[] = {
        {"both hidden", kPulse | kPipeWire, "", {"libpipewire-0.3.so.0", "libpulse.so.0"}},
        {"PipeWire forced, its library hidden", kPipeWire, "pipewire", {"libpipewire-0.3.so.0"}},
        {"PulseAudio forced, its library hidden", kPulse, "pulse", {"libpulse.so.0"}},
    };
    const pid_t player = Play({Player(), "440", "30"});
    ASSERT_TRUE(WaitFor([&] { return StreamCount(*server_) >= 1; }, milliseconds(5000)));

    // The trail when no server answers, with both libraries there.
    const std::string none = MakeTempDir("hidden-none");
    const ProcessResult unanswered = FailedCapture(
        {HARKWIRE_BINARY, std::to_string(player)},
        {{"PULSE_SERVER", "unix:" + none + "/no-socket"}, {"XDG_RUNTIME_DIR", none}, {"HOME", none},
         {"PULSE_RUNTIME_PATH", none}, {"PIPEWIRE_REMOTE", none + "/no-pipewire"}, {"HARKWIRE_AUDIO", ""}});
    std::filesystem::remove_all(none);
    std::vector<std::string> saidThere;
    const std::vector<std::string> expected = Trail(unanswered.err, "harkwire", &saidThere);
    ASSERT_EQ(unanswered.status, 1) << unanswered.err;
    ASSERT_TRUE(saidThere.empty()) << unanswered.err;
    ASSERT_EQ(expected.back(), "[err] GetActivateResult: hr=0x00000000 result=0x88890010") << unanswered.err;

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ProcessResult capture =
            FailedCapture(Hiding(c.hidden, {HARKWIRE_BINARY, std::to_string(player)}), Environment(c.forced));
        EXPECT_EQ(capture.status, 1) << capture.err;
        EXPECT_EQ(capture.out, "");
        std::vector<std::string> said;
        // Every other line as when no server answers; the plain one before the "[err]" line.
        EXPECT_EQ(Trail(capture.err, "harkwire", &said), expected) << capture.err;
        ASSERT_EQ(said.size(), 1u) << capture.err;
        EXPECT_LT(capture.err.find(said[0]), capture.err.find("[err]")) << capture.err;
        ExpectSaysNoLibrary(said[0], "harkwire", c.named);

        const ProcessResult listed = List(c.hidden, c.forced);
        EXPECT_EQ(listed.status, 1) << listed.err;
        EXPECT_EQ(listed.out, "");
        std::vector<std::string> listSaid;
        EXPECT_EQ(Trail(listed.err, "harkwire-list", &listSaid),
                  std::vector<std::string>{"[err] EnumAudioEndpoints: 0x88890010"}) << listed.err;
        ASSERT_EQ(listSaid.size(), 1u) << listed.err;
        EXPECT_EQ(listed.err.find(listSaid[0]), 0u) << listed.err;
        ExpectSaysNoLibrary(listSaid[0], "harkwire-list", c.named);
    }
}

} // namespace
