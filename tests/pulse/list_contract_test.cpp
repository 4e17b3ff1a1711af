// harkwire-list against a real server, and its promise: for every row it prints, harkwire given
// that row's PID (include mode) captures that row's sound and no other's. One scene holds every
// kind of player at once, each at a tone of its own: a plain player; a player that plays from a
// child running its own program, as a browser plays from its audio service (listed under the
// parent, and captured by it after the child is replaced); a player under a shell; a sandboxed
// player (bwrap --unshare-pid, as Flatpak runs apps); two sandboxes running one program (through
// PulseAudio their streams cannot be told apart: both rows say so, and neither pid alone captures
// either stream); a paused (corked) stream.
//
// Judged as a listener would: each wanted tone there at its level and 30 dB or more over each
// unwanted one; with nothing wanted, every tone 30 dB or more under its level.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <unistd.h>
#include <set>
#include <string>
#include <vector>

#include "platform/engines/loopback/process_tree.h"
#include "tests/pulse/capture_fixture.h"
#include "tests/support/process.h"

namespace {

using std::chrono::milliseconds;

// harkwire-list as a user runs it beside harkwire (the same choice of server).
ProcessResult List(const std::vector<std::string>& args)
{
    ProcessSpec launch;
    launch.argv = {HARKWIRE_LIST_BINARY};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = ToolEnvironment(Kind());
    launch.timeout = milliseconds(20000);
    SetToolSanitizerOptions(launch);
    return RunProcess(launch);
}

struct Row {
    pid_t pid = -1;
    std::string program;
    std::string state;
    int streams = 0;
    std::vector<pid_t> owners;
    bool ambiguous = false;
};

std::vector<Row> ListRows(std::string* json = nullptr)
{
    const ProcessResult listed = List({"--json"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // A listing that succeeds says nothing on standard error (the sound server's library neither).
    EXPECT_EQ(listed.err, "");
    if (json != nullptr) {
        *json = listed.out;
    }
    std::vector<Row> rows;
    const nlohmann::json parsed = nlohmann::json::parse(listed.out, nullptr, false);
    EXPECT_TRUE(parsed.is_array()) << listed.out;
    if (!parsed.is_array()) {
        return rows;
    }
    for (const nlohmann::json& entry : parsed) {
        Row row;
        row.pid = entry.at("pid").get<pid_t>();
        row.program = entry.at("program").get<std::string>();
        row.state = entry.at("state").get<std::string>();
        row.streams = entry.at("streams").get<int>();
        row.owners = entry.at("owners").get<std::vector<pid_t>>();
        row.ambiguous = entry.at("ambiguous").get<bool>();
        rows.push_back(row);
    }
    return rows;
}

// Whether `pid` is `ancestor` or below it, as /proc shows it now.
bool Below(pid_t pid, pid_t ancestor)
{
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
        if (pid == ancestor) {
            return true;
        }
        pid_t parent = -1;
        unsigned long long start = 0;
        if (!ReadProcessStat(pid, &parent, &start)) {
            return false;
        }
        pid = parent;
    }
    return pid == ancestor;
}

constexpr double kPlain = 440, kFamily = 620, kUnderShell = 1000, kSandboxed = 1700, kTwinA = 2500, kTwinB = 3100;
const double kTones[] = {kPlain, kFamily, kUnderShell, kSandboxed, kTwinA, kTwinB};

enum class Where {
    Started, // the row's PID is the process the test started
    Below,   // a process below it (the player under a shell, the app in a sandbox)
};

// One player of the scene and the row it must give.
struct ScenePlayer {
    const char* name;
    Where where;
    const char* program;       // the row's program, where it is known beforehand
    const char* state;
    std::vector<double> heard; // what harkwire captures by the row's PID
    bool twin = false;         // one of two sandboxes running one program
    double tone = 0;           // the tone it plays (none for the paused one)
    pid_t started = -1;
};

class ListContract : public ServerTest {
protected:
    static void SetUpTestSuite()
    {
        ServerTest::SetUpTestSuite();
        // The sandboxed players run copies of their programs under names of this run's own: through
        // PulseAudio a sandboxed player is known by its pid inside (2) and its binary, which would
        // fit the sandboxes of any other test run on this machine that plays with the same program.
        // A binary fits a process by its short name too, the name's first 15 characters (comm): the
        // run's pid is within them.
        const std::string tag = std::to_string(getpid());
        solo_ = server_->Dir() + "/tone-solo" + tag;
        twins_ = server_->Dir() + "/paplay-tw" + tag; // a copy of pacat, playing files as paplay does
        std::error_code failed;
        std::filesystem::copy_file(Player(), solo_, failed);
        made_ = !failed;
        std::filesystem::copy_file("/usr/bin/pacat", twins_, failed);
        made_ = made_ && !failed;
        for (double hz : {kTwinA, kTwinB}) {
            const std::string synth = "sox -n -r 48000 -c 2 -b 32 -e floating-point " + ToneFile(hz) + " synth 60 sine " +
                                      std::to_string(hz) + " vol 0.3";
            made_ = made_ && std::system(synth.c_str()) == 0;
        }
    }
    void SetUp() override
    {
        ServerTest::SetUp();
        ASSERT_TRUE(made_) << "sox could not make the tone files";
    }
    static std::string ToneFile(double hz) { return server_->Dir() + "/twin-" + std::to_string(static_cast<int>(hz)) + ".wav"; }
    // The twins' program: the server's own player of a file, natively on PipeWire its own client's.
    static std::vector<std::string> FilePlayer(double hz)
    {
        return {server_->NativePlayers() ? "pw-play" : twins_, ToneFile(hz)};
    }
    static std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

    // harkwire on `pid` (include); each tone's level against a full-level tone over the window. A
    // tone that must come (`awaited`, 0 for none) is waited for, however long a busy machine takes,
    // and the window starts at its first sound.
    static std::map<double, double> Levels(pid_t pid, double awaited)
    {
        CaptureRun run;
        run.argv = {HARKWIRE_BINARY, std::to_string(pid), "include"};
        run.untilTone = awaited;
        run.seconds = 2.5;
        const Capture capture = RunCapture(run);
        EXPECT_TRUE(capture.sawFormat) << capture.result.err;
        EXPECT_EQ(capture.result.status, 0) << capture.result.err;
        double from = 0.5;
        if (awaited > 0) {
            const double onset = OnsetSeconds(Left(capture.result.out, 0.0, 1e9), awaited);
            EXPECT_GE(onset, 0.0) << awaited << " Hz never came";
            from = std::max(from, onset);
        }
        const std::vector<float> window = Left(capture.result.out, from, from + 60.0);
        EXPECT_GT(window.size(), 30000u) << "the capture holds too little";
        std::map<double, double> level;
        const double reference = ReferenceDb(window.size());
        for (double hz : kTones) {
            level[hz] = window.empty() ? -300 : PowerDb(window, hz) - reference;
        }
        return level;
    }

    static void Judge(const char* name, pid_t pid, const std::vector<double>& heard)
    {
        const std::map<double, double> level = Levels(pid, heard.empty() ? 0.0 : heard.front());
        std::string levels;
        for (const auto& [hz, db] : level) {
            char text[64];
            std::snprintf(text, sizeof text, "%s%.0f Hz %.1f dB", levels.empty() ? "" : ", ", hz, db);
            levels += text;
        }
        std::printf("%s, harkwire %d: %s\n", name, static_cast<int>(pid), levels.c_str());
        for (double hz : kTones) {
            const bool wanted = std::find(heard.begin(), heard.end(), hz) != heard.end();
            if (wanted) {
                EXPECT_GE(level.at(hz), -10.0) << name << ": " << hz << " Hz missing: " << levels;
                continue;
            }
            EXPECT_LE(level.at(hz), -30.0) << name << ": " << hz << " Hz came through: " << levels;
            for (double other : heard) {
                EXPECT_GE(level.at(other) - level.at(hz), 30.0) << name << ": " << other << " Hz over " << hz << " Hz";
            }
        }
    }

    static bool made_;
    static std::string solo_, twins_;
};
bool ListContract::made_ = true;
std::string ListContract::solo_, ListContract::twins_;

TEST_F(ListContract, EveryRowsPidCapturesThatRowsSoundAndNoOther)
{
    ASSERT_TRUE(WaitFor([&] { return StreamCount(*server_) == 0; }, milliseconds(5000))) << "streams left over";
    // Natively on PipeWire the daemon's own players carry the kernel's pid: the twins are told apart.
    const bool twinsApart = ToolCapturesNatively(Kind()) && server_->NativePlayers();
    std::vector<ScenePlayer> players = {
        {"a plain player", Where::Started, "tone_player", "playing", {kPlain}, false, kPlain},
        {"a player that plays from a child of its own program", Where::Started, "tone_player", "playing", {kFamily}, false,
         kFamily},
        {"a player under a shell", Where::Below, "tone_player", "playing", {kUnderShell}, false, kUnderShell},
        {"a sandboxed player", Where::Below, nullptr, "playing", {kSandboxed}, false, kSandboxed},
        {"a sandbox of one program", Where::Below, nullptr, "playing", {}, true, kTwinA},
        {"another sandbox of that program", Where::Below, nullptr, "playing", {}, true, kTwinB},
        {"a paused player", Where::Started, "corked_player", "paused", {}, false, 0},
    };
    players[0].started = Play({Player(), std::to_string(kPlain), "60"});
    players[1].started = Play({Player(), "--recycle", std::to_string(kFamily), "60"});
    // The shell stays the player's parent, and takes it along when it is stopped.
    players[2].started = Play({"/bin/sh", "-c", "trap 'kill $!; exit' TERM; " + Player() + " " + std::to_string(kUnderShell) +
                                                   " 60 & wait"});
    players[3].started = Play(Sandboxed({solo_, std::to_string(kSandboxed), "60"}));
    const std::string soloName = BaseName(solo_);
    players[3].program = soloName.c_str();
    players[4].started = Play(Sandboxed(FilePlayer(kTwinA)));
    players[5].started = Play(Sandboxed(FilePlayer(kTwinB)));
    players[6].started = Play({HARKWIRE_CORKED_PLAYER});
    for (ScenePlayer& player : players) {
        if (player.twin && twinsApart) {
            player.heard = {player.tone};
        }
    }
    ASSERT_TRUE(WaitFor([&] { return StreamCount(*server_) >= players.size(); }, milliseconds(8000)))
        << StreamCount(*server_) << " of " << players.size() << " streams";

    // A stream shows as playing once the server runs it, a moment after it opened.
    std::string json;
    std::vector<Row> rows;
    WaitFor([&] {
        rows = ListRows(&json);
        return rows.size() == players.size() &&
               std::count_if(rows.begin(), rows.end(), [](const Row& row) { return row.state == "playing"; }) ==
                   static_cast<long>(players.size() - 1);
    }, milliseconds(5000));
    const ProcessResult table = List({});
    std::printf("%s%s", table.out.c_str(), json.c_str());
    ASSERT_EQ(rows.size(), players.size()) << table.out;

    // Each player has its row, and each row is a player's.
    std::map<const ScenePlayer*, Row> rowOf;
    for (const Row& row : rows) {
        const ScenePlayer* owner = nullptr;
        for (const ScenePlayer& player : players) {
            const bool fits = player.where == Where::Started ? row.pid == player.started
                                                             : row.pid != player.started && Below(row.pid, player.started);
            if (fits) {
                EXPECT_EQ(owner, nullptr) << "row " << row.pid << " fits two players";
                owner = &player;
            }
        }
        ASSERT_NE(owner, nullptr) << "row " << row.pid << " (" << row.program << ") is no player's:\n" << table.out;
        EXPECT_EQ(rowOf.count(owner), 0u) << owner->name << " has two rows";
        rowOf[owner] = row;
    }
    for (const ScenePlayer& player : players) {
        ASSERT_EQ(rowOf.count(&player), 1u) << player.name << " has no row:\n" << table.out;
        const Row& row = rowOf[&player];
        if (player.program != nullptr) {
            EXPECT_EQ(row.program, player.program) << player.name;
        }
        EXPECT_EQ(row.state, player.state) << player.name;
        const bool ambiguous = player.twin && !twinsApart;
        EXPECT_EQ(row.ambiguous, ambiguous) << player.name;
        // Through PulseAudio each twin's row holds both streams: either may be its.
        EXPECT_EQ(row.streams, ambiguous ? 2 : 1) << player.name;
    }
    // The child that plays is the owner, the parent that runs the same program the row.
    const Row& family = rowOf[&players[1]];
    ASSERT_EQ(family.owners.size(), 1u);
    EXPECT_NE(family.owners[0], family.pid);
    EXPECT_TRUE(Below(family.owners[0], family.pid));
    EXPECT_TRUE(rowOf[&players[0]].owners.empty());

    for (const ScenePlayer& player : players) {
        Judge(player.name, rowOf[&player].pid, player.heard);
    }

    // The browser recycles its audio service: the row's PID stays, and captures the new child.
    const pid_t oldChild = family.owners[0];
    kill(players[1].started, SIGUSR1);
    std::vector<Row> after;
    ASSERT_TRUE(WaitFor([&] {
        after = ListRows();
        return std::any_of(after.begin(), after.end(), [&](const Row& row) {
            return row.pid == family.pid && row.owners.size() == 1 && row.owners[0] != oldChild && row.state == "playing";
        });
    }, milliseconds(8000))) << "no new child under " << family.pid;
    Judge("the same, after its child was replaced", family.pid, {kFamily});
}

} // namespace

namespace {

// Any client may write anything into its properties: a stream whose process properties are
// malformed, or name a process that does not run the player's program, is listed under no process.
TEST_F(ListContract, StreamsThatNameNoProcessOfTheirsAreNotListed)
{
    ASSERT_TRUE(WaitFor([&] { return StreamCount(*server_) == 0; }, milliseconds(5000))) << "streams left over";
    const std::string self = std::to_string(getpid());
    const std::string longName(300, 'p');
    const std::vector<std::string> claims = {
        "application.process.id=2x",
        "application.process.id=abc",
        "application.process.id=99999999999",
        "application.process.id=-5",
        "application.process.id=0",
        "application.process.id=\"\"",
        "application.process.id=1 application.process.binary=tone_player",                 // init runs another program
        "application.process.id=" + self + " application.process.binary=tone_player",      // so does this test
        "application.process.id=" + self + " application.process.binary=../tone_player",   // a path is no binary name
        "application.process.id=" + self + " application.process.binary=" + longName,      // nor is a name this long
    };
    const pid_t control = Play({Player(), std::to_string(kPlain), "30"});
    for (const std::string& claim : claims) {
        setenv("PULSE_PROP_OVERRIDE", claim.c_str(), 1);
        Play({Player(), std::to_string(kFamily), "30"});
    }
    unsetenv("PULSE_PROP_OVERRIDE");
    ASSERT_TRUE(WaitFor([&] { return StreamCount(*server_) >= claims.size() + 1; }, milliseconds(8000)))
        << StreamCount(*server_) << " of " << claims.size() + 1 << " streams";
    std::string json;
    const std::vector<Row> rows = ListRows(&json);
    ASSERT_EQ(rows.size(), 1u) << json;
    EXPECT_EQ(rows[0].pid, control);
    EXPECT_EQ(rows[0].streams, 1);
}

// Players come and go while harkwire-list reads the server and /proc: every listing ends well,
// and each row is a process that played.
TEST_F(ListContract, PlayersThatEndWhileTheListIsMadeNeverNameAnotherProcess)
{
    ASSERT_TRUE(WaitFor([&] { return StreamCount(*server_) == 0; }, milliseconds(5000))) << "streams left over";
    std::set<pid_t> started;
    for (int round = 0; round < 20; ++round) {
        // Short players: some end before the listing, some during it, some after.
        for (int i = 0; i < 3; ++i) {
            started.insert(Play({Player(), std::to_string(kPlain), std::to_string(0.02 * (round % 5 + i))}));
        }
        const ProcessResult listed = List({"--json"});
        ASSERT_EQ(listed.status, 0) << listed.err;
        const nlohmann::json parsed = nlohmann::json::parse(listed.out, nullptr, false);
        ASSERT_TRUE(parsed.is_array()) << listed.out;
        for (const nlohmann::json& row : parsed) {
            EXPECT_EQ(started.count(row.at("pid").get<pid_t>()), 1u) << "round " << round << ": " << row.dump();
        }
    }
}

} // namespace
