// harkwire-app's rules in-process: its command line, which process of a program it follows, and how
// much silence keeps the stream on the clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "follow/arguments.h"
#include "follow/choice.h"
#include "follow/stream_clock.h"

namespace {

struct ArgumentsCase {
    const char* name;
    std::vector<std::wstring> args;
    bool ok;
    std::wstring program;
    DWORD pid;
    bool exclude;
    bool once;
    std::wstring label = L""; // --as-source's; empty without it
};

class AppArgumentsTable : public testing::TestWithParam<ArgumentsCase> {};

TEST_P(AppArgumentsTable, ReadsTheLineOrRefusesIt)
{
    const ArgumentsCase& c = GetParam();
    std::vector<std::wstring> storage = {L"harkwire-app.exe"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<wchar_t*> argv;
    for (std::wstring& arg : storage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    AppArguments parsed;
    parsed.pid = 99; // every field is set by the parse, whatever it held
    ASSERT_EQ(ParseAppArguments(static_cast<int>(storage.size()), argv.data(), &parsed), c.ok);
    if (c.ok) {
        EXPECT_EQ(parsed.program, c.program);
        EXPECT_EQ(parsed.pid, c.pid);
        EXPECT_EQ(parsed.exclude, c.exclude);
        EXPECT_EQ(parsed.once, c.once);
        EXPECT_EQ(parsed.asSource, !c.label.empty());
        EXPECT_EQ(parsed.sourceLabel, c.label);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AppArgumentsTable,
    testing::Values(ArgumentsCase{"Name", {L"firefox"}, true, L"firefox", 0, false, false},
                    ArgumentsCase{"Pid", {L"1234"}, true, L"", 1234, false, false},
                    ArgumentsCase{"LargestPid", {L"4294967295"}, true, L"", 4294967295u, false, false},
                    ArgumentsCase{"NameWithDigitsAndExe", {L"7zip.exe", L"EXCLUDE"}, true, L"7zip.exe", 0, true, false},
                    ArgumentsCase{"SignedIsAName", {L"+12"}, true, L"+12", 0, false, false},
                    ArgumentsCase{"ModeThenOnce", {L"app", L"include", L"--once"}, true, L"app", 0, false, true},
                    ArgumentsCase{"OnceThenMode", {L"12", L"--once", L"exclude"}, true, L"", 12, true, true},
                    ArgumentsCase{"AsSource", {L"app", L"--as-source", L"Call sound"}, true, L"app", 0, false, false,
                                  L"Call sound"},
                    ArgumentsCase{"ModeThenAsSource", {L"12", L"exclude", L"--as-source", L"--once"}, true, L"", 12, true,
                                  false, L"--once"},
                    ArgumentsCase{"AsSourceThenModeAndOnce", {L"app", L"--as-source", L"x", L"include", L"--once"}, true,
                                  L"app", 0, false, true, L"x"},
                    ArgumentsCase{"AsSourceWithoutLabel", {L"app", L"--as-source"}, false, L"", 0, false, false},
                    ArgumentsCase{"AsSourceEmptyLabel", {L"app", L"--as-source", L""}, false, L"", 0, false, false},
                    ArgumentsCase{"AsSourceTwice", {L"app", L"--as-source", L"a", L"--as-source", L"b"}, false, L"", 0,
                                  false, false},
                    ArgumentsCase{"NoTarget", {}, false, L"", 0, false, false},
                    ArgumentsCase{"EmptyTarget", {L""}, false, L"", 0, false, false},
                    ArgumentsCase{"PidZero", {L"0"}, false, L"", 0, false, false},
                    ArgumentsCase{"PidBeyond32Bits", {L"4294967296"}, false, L"", 0, false, false},
                    ArgumentsCase{"UnknownMode", {L"app", L"both"}, false, L"", 0, false, false},
                    ArgumentsCase{"TwoModes", {L"app", L"include", L"exclude"}, false, L"", 0, false, false},
                    ArgumentsCase{"OnceTwice", {L"app", L"--once", L"--once"}, false, L"", 0, false, false},
                    ArgumentsCase{"OnceInOtherCase", {L"app", L"--ONCE"}, false, L"", 0, false, false},
                    ArgumentsCase{"HelpIsNoProgram", {L"--help"}, false, L"", 0, false, false},
                    ArgumentsCase{"NegativeIsNoProgram", {L"-12"}, false, L"", 0, false, false}),
    [](const testing::TestParamInfo<ArgumentsCase>& info) { return std::string(info.param.name); });

TEST(AppProgramMatch, ExactOnPosixCaseAndExeFreeOnWindows)
{
    EXPECT_TRUE(ProgramMatches(L"firefox", L"firefox", PathStyle::kPosix));
    EXPECT_FALSE(ProgramMatches(L"Firefox", L"firefox", PathStyle::kPosix));
    EXPECT_FALSE(ProgramMatches(L"firefox.exe", L"firefox", PathStyle::kPosix));
    EXPECT_FALSE(ProgramMatches(L"firefox-bin", L"firefox", PathStyle::kPosix));

    EXPECT_TRUE(ProgramMatches(L"Chrome.EXE", L"chrome", PathStyle::kWindows));
    EXPECT_TRUE(ProgramMatches(L"chrome.exe", L"CHROME.exe", PathStyle::kWindows));
    EXPECT_FALSE(ProgramMatches(L"chrome.exe.exe", L"chrome", PathStyle::kWindows));
    EXPECT_FALSE(ProgramMatches(L"chromium.exe", L"chrome", PathStyle::kWindows));
}

ListRow Row(uint32_t pid, const wchar_t* program, bool playing)
{
    ListRow row;
    row.pid = pid;
    row.program = program;
    row.playing = playing;
    row.streams = 1;
    return row;
}

TEST(AppChoice, PlayingBeforeOpenThenSeenFirstThenLowestPid)
{
    FirstSeen seen;
    // Lookup 1: only a stream open, and another program playing.
    EXPECT_EQ(ChooseTarget({Row(50, L"app", false), Row(7, L"other", true)}, L"app", PathStyle::kPosix, 1, &seen), 50u);
    // Lookup 2: a newer process plays; the one that only has a stream open gives way.
    EXPECT_EQ(ChooseTarget({Row(50, L"app", false), Row(60, L"app", true)}, L"app", PathStyle::kPosix, 2, &seen), 60u);
    // Lookup 3: both play; 50 has been seen longer.
    EXPECT_EQ(ChooseTarget({Row(50, L"app", true), Row(60, L"app", true)}, L"app", PathStyle::kPosix, 3, &seen), 50u);
    // Lookup 4: 50 has gone and comes back with its pid reused later: seen anew, so 60 wins.
    EXPECT_EQ(ChooseTarget({Row(60, L"app", true)}, L"app", PathStyle::kPosix, 4, &seen), 60u);
    EXPECT_EQ(ChooseTarget({Row(50, L"app", true), Row(60, L"app", true)}, L"app", PathStyle::kPosix, 5, &seen), 60u);
    // Seen in the same lookup: the lower pid.
    FirstSeen fresh;
    EXPECT_EQ(ChooseTarget({Row(90, L"app", true), Row(80, L"app", true)}, L"app", PathStyle::kPosix, 1, &fresh), 80u);
    // None of the program: none, and nothing remembered.
    EXPECT_EQ(ChooseTarget({Row(7, L"other", true)}, L"app", PathStyle::kPosix, 6, &seen), 0u);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(ProgramRows({Row(1, L"app", true), Row(2, L"App", true), Row(3, L"app", false)}, L"app", PathStyle::kPosix), 2u);
}

constexpr uint64_t kMs = 1000;

TEST(AppClock, WithNoCaptureTheStreamIsBroughtUpToTheClock)
{
    StreamClock clock;
    // Nothing can come late: silence up to the moment itself, from the elapsed time.
    EXPECT_EQ(SilenceOwed(clock, 20 * kMs, false, false), 960u);
    EXPECT_EQ(SilenceOwed(clock, 1000 * kMs, false, false), 48000u);
    clock.written = 48000;
    EXPECT_EQ(SilenceOwed(clock, 1000 * kMs, false, false), 0u);
    EXPECT_EQ(SilenceOwed(clock, 1010 * kMs, false, false), 480u);
    // Ahead of the clock (a burst came late): nothing owed, never a negative amount.
    clock.written = 60000;
    EXPECT_EQ(SilenceOwed(clock, 1040 * kMs, false, false), 0u);
}

TEST(AppClock, AFollowedCaptureGetsSilenceOnlyWhereTheEngineKeepsNoTime)
{
    StreamClock clock;
    clock.written = 48000;
    clock.lastSampleAt = 1000 * kMs;
    // Packets came 20 ms ago: a burst may go on, so nothing yet.
    EXPECT_EQ(SilenceOwed(clock, 1020 * kMs, true, false), 0u);
    // Quiet for the whole hold: the gap is filled up to the hold behind the clock.
    EXPECT_EQ(SilenceOwed(clock, 1530 * kMs, true, false), 24000u);
    // An engine that writes silence on the clock itself is never padded.
    EXPECT_EQ(SilenceOwed(clock, 9000 * kMs, true, true), 0u);
}

TEST(AppClock, DoesNotDriftOverHours)
{
    StreamClock clock;
    uint64_t now = 0;
    // A tick of 50 ms and a bit, for ten hours: the count is the elapsed time's, not a sum of
    // rounded pieces.
    for (int i = 0; i < 10 * 3600 * 19; ++i) {
        now += 52631; // microseconds
        clock.written += SilenceOwed(clock, now, false, false);
    }
    EXPECT_EQ(clock.written, now * 48000 / 1000000);
}

} // namespace
