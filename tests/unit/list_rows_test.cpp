// harkwire-list's rows: the climb to the topmost process of the same program, and the grouping of
// sessions into rows, over small process tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "list/rows.h"

namespace {

ProcessRecord Proc(uint32_t pid, uint32_t parent, std::wstring image, uint64_t created, std::wstring exe = L"")
{
    ProcessRecord p;
    p.pid = pid;
    p.parentPid = parent;
    p.exeFile = exe;
    p.detailed = true;
    p.image = std::move(image);
    p.created = created;
    return p;
}

// A browser started by a shell: the main process (200) and two generations of children running the
// same program; a player (510) under a launcher of another program; a parent pid (900) that now
// names a younger process of the same program; a process whose parent has ended (950).
std::vector<ProcessRecord> Scene()
{
    return {
        Proc(1, 0, L"/sbin/init", 10),
        Proc(100, 1, L"/usr/bin/bash", 100),
        Proc(200, 100, L"/usr/lib/browser/browser", 200),
        Proc(300, 200, L"/usr/lib/browser/browser", 300),
        Proc(400, 300, L"/usr/lib/browser/browser", 400),
        Proc(500, 100, L"/usr/bin/launcher", 500),
        Proc(510, 500, L"/usr/bin/player", 510),
        Proc(900, 100, L"/usr/bin/player", 990),
        Proc(910, 900, L"/usr/bin/player", 910),
        Proc(950, 4242, L"/usr/bin/player", 950),
        Proc(960, 100, L"/opt/other/player", 960),
        Proc(961, 960, L"/usr/bin/player", 961),
    };
}

struct ClimbCase {
    const char* name;
    uint32_t from;
    uint32_t expected;
};

void PrintTo(const ClimbCase& c, std::ostream* os)
{
    *os << c.name;
}

class Climb : public ::testing::TestWithParam<ClimbCase> {};

TEST_P(Climb, StopsWhereTheRuleSays)
{
    std::vector<ProcessRecord> table = Scene();
    EXPECT_EQ(TopmostSameProgram(GetParam().from, table, PathStyle::kPosix, nullptr), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Climb,
    ::testing::Values(ClimbCase{"ChildOfChildClimbsToTheMainProcess", 400, 200},
                      ClimbCase{"MainProcessIsItsOwnTop", 200, 200},
                      ClimbCase{"ParentRunningAnotherProgramStops", 510, 510},
                      ClimbCase{"ParentYoungerThanTheChildIsAReusedPid", 910, 910},
                      ClimbCase{"ParentThatEndedStops", 950, 950},
                      ClimbCase{"SameBaseNameAtAnotherPathIsAnotherProgram", 961, 961}),
    [](const ::testing::TestParamInfo<ClimbCase>& info) { return std::string(info.param.name); });

TEST(ClimbHostileTable, SelfParentAndCyclesEndTheClimb)
{
    std::vector<ProcessRecord> table = {Proc(600, 600, L"/bin/a", 5), Proc(700, 701, L"/bin/b", 5),
                                        Proc(701, 702, L"/bin/b", 5), Proc(702, 700, L"/bin/b", 5)};
    EXPECT_EQ(TopmostSameProgram(600, table, PathStyle::kPosix, nullptr), 600u);
    const uint32_t top = TopmostSameProgram(700, table, PathStyle::kPosix, nullptr);
    EXPECT_TRUE(top == 700 || top == 701 || top == 702) << top;
}

TEST(ClimbUnknowns, WhatCannotBeReadIsNotTheSameProgram)
{
    // Unreadable path of the parent, then an unknown creation time of the parent.
    std::vector<ProcessRecord> table = {Proc(10, 1, L"", 5, L"app"), Proc(11, 10, L"/bin/app", 6, L"app"),
                                        Proc(20, 1, L"/bin/app", 0), Proc(21, 20, L"/bin/app", 6)};
    EXPECT_EQ(TopmostSameProgram(11, table, PathStyle::kPosix, nullptr), 11u);
    EXPECT_EQ(TopmostSameProgram(21, table, PathStyle::kPosix, nullptr), 21u);
}

TEST(ClimbPaths, WindowsComparesWithoutCasePosixByteForByte)
{
    std::vector<ProcessRecord> table = {Proc(10, 1, L"C:\\Program Files\\App\\App.exe", 5),
                                        Proc(11, 10, L"c:\\program files\\app\\APP.EXE", 6)};
    EXPECT_EQ(TopmostSameProgram(11, table, PathStyle::kWindows, nullptr), 10u);
    EXPECT_EQ(TopmostSameProgram(11, table, PathStyle::kPosix, nullptr), 11u);
}

// Details are read lazily, once per process, and only for the processes a climb reaches.
std::vector<uint32_t> g_read;
void RecordingReader(ProcessRecord* p)
{
    g_read.push_back(p->pid);
    p->image = L"/usr/lib/browser/browser";
    p->created = p->pid;
    p->detailed = true;
}

TEST(ClimbDetails, OnlyTheProcessesOnTheWayAreOpened)
{
    std::vector<ProcessRecord> table;
    for (uint32_t pid : {100u, 200u, 300u, 400u, 500u, 600u}) {
        ProcessRecord p;
        p.pid = pid;
        p.parentPid = pid == 100 ? 1 : (pid == 500 || pid == 600 ? 100 : pid - 100);
        table.push_back(p);
    }
    g_read.clear();
    std::vector<SessionRecord> sessions = {{400, true, false}, {300, false, false}};
    const std::vector<ListRow> rows = BuildRows(sessions, table, PathStyle::kPosix, RecordingReader);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].pid, 100u);
    std::sort(g_read.begin(), g_read.end());
    EXPECT_EQ(g_read, (std::vector<uint32_t>{100, 200, 300, 400}));
}

TEST(Rows, SessionsOfOneProgramTreeMakeOneRow)
{
    std::vector<ProcessRecord> table = Scene();
    // The browser's two children play and pause; the main process has a paused stream of its own;
    // one child has two streams.
    const std::vector<SessionRecord> sessions = {
        {400, true, false}, {300, false, false}, {200, false, false}, {400, false, false}};
    const std::vector<ListRow> rows = BuildRows(sessions, table, PathStyle::kPosix, nullptr);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].pid, 200u);
    EXPECT_EQ(rows[0].program, L"browser");
    EXPECT_TRUE(rows[0].playing);
    EXPECT_EQ(rows[0].streams, 4u);
    EXPECT_EQ(rows[0].owners, (std::vector<uint32_t>{300, 400}));
    EXPECT_FALSE(rows[0].ambiguous);
}

TEST(Rows, PausedAmbiguousGoneAndOrder)
{
    std::vector<ProcessRecord> table = Scene();
    const std::vector<SessionRecord> sessions = {
        {910, false, false}, // paused, under a reused pid: its own row
        {510, true, true},   // ambiguous
        {510, true, false},
        {4321, true, false}, // its process has ended: left out
    };
    const std::vector<ListRow> rows = BuildRows(sessions, table, PathStyle::kPosix, nullptr);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].pid, 510u);
    EXPECT_TRUE(rows[0].playing);
    EXPECT_TRUE(rows[0].ambiguous);
    EXPECT_EQ(rows[0].streams, 2u);
    EXPECT_TRUE(rows[0].owners.empty());
    EXPECT_EQ(rows[1].pid, 910u);
    EXPECT_FALSE(rows[1].playing);
    EXPECT_FALSE(rows[1].ambiguous);
}

TEST(Rows, NoSessionsNoRows)
{
    std::vector<ProcessRecord> table = Scene();
    EXPECT_TRUE(BuildRows({}, table, PathStyle::kPosix, nullptr).empty());
}

TEST(ProgramNames, BaseNameOfThePathElseTheSnapshotName)
{
    EXPECT_EQ(ProgramName(Proc(1, 0, L"C:\\Apps\\My App\\app.exe", 1, L"APP.EXE"), PathStyle::kWindows), L"app.exe");
    EXPECT_EQ(ProgramName(Proc(1, 0, L"C:/Apps/tool.exe", 1), PathStyle::kWindows), L"tool.exe");
    // A backslash is a character of a Linux file name.
    EXPECT_EQ(ProgramName(Proc(1, 0, L"/opt/a\\b", 1), PathStyle::kPosix), L"a\\b");
    EXPECT_EQ(ProgramName(Proc(1, 0, L"", 1, L"svchost.exe"), PathStyle::kWindows), L"svchost.exe");
}

} // namespace
