// The layer's process snapshot and process queries over a stand-in /proc (names of any bytes,
// processes that go while they are read, a pid reused) and over this machine's own.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/host/layer_hooks.h"
#include "platform/host/proc_stat.h"
#include "platform/host/utf8_text.h"
#include "platform/platform.h"
#include "tests/unit/fake_proc.h"

namespace {

// Each case pairs raw bytes with the wide text the layer must make of them; where a sequence is
// bad, every byte of it becomes its own U+FFFD, so the count of replacements equals the count of
// bytes refused (three bytes cut short at the end give three).
TEST(Utf8Text, Utf8ComesThroughAndEachByteThatIsNotBecomesOneReplacement)
{
    // The name field only labels a failing case in the output and plays no part in the check.
    const struct {
        const char* name;
        std::string bytes;
        std::wstring wide;
    } cases[] = {
        {"ASCII", "pacat", L"pacat"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5", L"\u00E9\u20AC\U0001F3B5"},
        {"Latin-1 is not UTF-8", "caf\xE9", L"caf\uFFFD"},
        {"a lone continuation byte", "a\x80z", L"a\uFFFDz"},
        {"a sequence cut short inside", "\xE2\x82z", L"\uFFFD\uFFFDz"},
        {"a sequence cut short at the end", "ab\xF0\x9F\x8E", L"ab\uFFFD\uFFFD\uFFFD"},
        {"an overlong form of '/'", "\xC0\xAF", L"\uFFFD\uFFFD"},
        {"an overlong three-byte form", "\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},
        {"a surrogate", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"bytes that never start a sequence", "\xF5\xFF", L"\uFFFD\uFFFD"},
        {"quotes and control characters are text", std::string("\"a\\b\"\x01\x1F\x7F", 8), L"\"a\\b\"\x01\x1F\x7F"},
        {"an embedded NUL stays", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
        {"the largest code point", "\xF4\x8F\xBF\xBF", L"\U0010FFFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WideFromUtf8(c.bytes), c.wide) << c.name;
    }
}

// The command name runs from the first '(' to the last ')', so a name that itself holds ") ("
// cannot shift the numeric fields that follow it.
TEST(ProcStatLine, FieldsAreReadAfterTheLastParenthesis)
{
    ProcStat stat;
    // After the last ')', the state is S, the parent is 7, and 11, 12 and 3456 sit where the user,
    // kernel and start ticks are read.
    ASSERT_TRUE(ParseProcStat("42 (a) (b) S 7 0 0 0 0 0 0 0 0 0 11 12 0 0 0 0 0 0 3456 0 0\n", &stat));
    EXPECT_EQ(stat.name, "a) (b");
    EXPECT_EQ(stat.parent, 7);
    EXPECT_EQ(stat.userTicks, 11u);
    EXPECT_EQ(stat.kernelTicks, 12u);
    EXPECT_EQ(stat.startTicks, 3456u);
    // The broken lines are, in turn: empty, without parentheses, too few fields, a parent that is
    // not a number, no closing parenthesis, and no opening one.
    const char* broken[] = {"", "42 a S 7", "42 (a) S 7 0 0", "42 (a) S x 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 0",
                            "42 (a S 7 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 0", "42 a) S 7"};
    for (const char* line : broken) {
        EXPECT_FALSE(ParseProcStat(line, &stat)) << line;
    }
}

// Reads through the layer with the hooks pointed at a stand-in tree.
class ProcessesTest : public ::testing::Test {
protected:
    // Every query in these tests reads from the FakeProc tree, whose root is created before the
    // hook is pointed at it; an empty root would send the layer to an empty path.
    void SetUp() override
    {
        ASSERT_FALSE(proc_.Root().empty());
        // The hook holds a pointer into proc_'s string, so proc_ must outlive any read the test
        // makes through the layer.
        HostHooks().procRoot = proc_.Root().c_str();
    }
    // Puts the real /proc back so later tests, including ProcessesOnThisMachine, read this
    // machine.
    void TearDown() override { HostHooks().procRoot = "/proc"; }

    struct Entry {
        DWORD pid;
        DWORD parent;
        std::wstring name;
    };
    // Walks the snapshot the way a caller of the toolhelp interface would, collecting pid, parent
    // and name for each entry.
    static std::vector<Entry> Snapshot()
    {
        std::vector<Entry> entries;
        const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        EXPECT_NE(snapshot, INVALID_HANDLE_VALUE);
        if (snapshot == INVALID_HANDLE_VALUE) {
            return entries;
        }
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
            entries.push_back({entry.th32ProcessID, entry.th32ParentProcessID, entry.szExeFile});
        }
        // The walk must end because the entries ran out, not because of some other failure.
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
        EXPECT_TRUE(CloseHandle(snapshot));
        return entries;
    }
    // Returns a marker in place of the name when the open or the query fails, so a single
    // comparison checks both outcome and text; error receives the query's own error code when
    // asked for.
    static std::wstring ImageName(DWORD pid, DWORD capacity = MAX_PATH, DWORD* error = nullptr)
    {
        const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (process == nullptr) {
            return L"<no process>";
        }
        // One slot past the capacity, filled with '#', so the check below shows the layer wrote a
        // NUL right after the returned length.
        std::vector<wchar_t> buffer(capacity + 1, L'#');
        DWORD size = capacity;
        const BOOL ok = QueryFullProcessImageNameW(process, 0, buffer.data(), &size);
        if (error != nullptr) {
            *error = ok ? ERROR_SUCCESS : GetLastError();
        }
        CloseHandle(process);
        if (!ok) {
            return L"<unreadable>";
        }
        EXPECT_EQ(buffer[size], L'\0');
        return std::wstring(buffer.data(), size);
    }

    FakeProc proc_;
};

// Builds a tree with names of arbitrary bytes, plus entries a snapshot must skip, then checks
// exactly the five real processes come back.
TEST_F(ProcessesTest, TheSnapshotHoldsEveryProcessWithItsParentAndNameOfAnyBytes)
{
    proc_.Add({1, 0, {1}, "/sbin/init", "systemd", ""});
    proc_.Add({310, 1, {310}, "/usr/bin/pacat", "pacat", ""});
    proc_.Add({311, 310, {311}, "/opt/caf\xE9/player", "caf\xE9", ""});
    proc_.Add({312, 310, {312}, "", "a) (b \"q\"\x01", ""});
    proc_.Add({313, 1, {313}, "", "\xE2\x99\xAA tune", ""});
    // Gone while the snapshot is taken: its directory is still listed, its stat no longer there.
    std::filesystem::create_directories(proc_.Root() + "/314");
    // Not processes.
    std::filesystem::create_directories(proc_.Root() + "/self");
    // A pid of zero and one written with a leading zero are not plain pid numbers, so neither
    // counts as a process.
    std::filesystem::create_directories(proc_.Root() + "/0");
    std::filesystem::create_directories(proc_.Root() + "/0315");

    std::vector<Entry> entries = Snapshot();
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.pid < b.pid; });
    // Five entries: 314 has no stat file, and self, 0 and 0315 are refused by name.
    ASSERT_EQ(entries.size(), 5u);
    const Entry expected[] = {{1, 0, L"systemd"},
                              {310, 1, L"pacat"},
                              {311, 310, L"caf\uFFFD"},
                              {312, 310, L"a) (b \"q\"\x01"},
                              {313, 1, L"\u266A tune"}};
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].pid, expected[i].pid);
        EXPECT_EQ(entries[i].parent, expected[i].parent) << entries[i].pid;
        EXPECT_EQ(entries[i].name, expected[i].name) << entries[i].pid;
    }
}

TEST_F(ProcessesTest, TheSnapshotRefusesWhatItIsNotAskedForAndRecordsTooShort)
{
    proc_.Add({1, 0, {1}, "/sbin/init", "systemd", ""});
    // Only a process snapshot is supported; asking just for modules fails outright.
    EXPECT_EQ(CreateToolhelp32Snapshot(0x8 /* modules */, 0), INVALID_HANDLE_VALUE);
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W entry{};
    // A size one byte short of the structure is refused with ERROR_BAD_LENGTH before anything is
    // written.
    entry.dwSize = sizeof entry - 1;
    EXPECT_FALSE(Process32FirstW(snapshot, &entry));
    EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
    entry.dwSize = sizeof entry;
    EXPECT_TRUE(Process32FirstW(snapshot, &entry));
    // The tree has one process, so the first Next after First is already past the end.
    EXPECT_FALSE(Process32NextW(snapshot, &entry));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    // First starts over.
    EXPECT_TRUE(Process32FirstW(snapshot, &entry));
    EXPECT_EQ(entry.th32ProcessID, 1u);
    // A snapshot is no process, and an event no snapshot.
    EXPECT_FALSE(QueryFullProcessImageNameW(snapshot, 0, entry.szExeFile, &entry.dwSize));
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(Process32FirstW(event, &entry));
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(snapshot));
    // With no readable /proc root there is nothing to snapshot, so creation fails rather than
    // giving an empty snapshot.
    HostHooks().procRoot = "/nonexistent/proc";
    EXPECT_EQ(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0), INVALID_HANDLE_VALUE);
}

// The image name is the process's executable path turned into wide text through WideFromUtf8, with
// a kernel thread, which has no path, reported as unreadable.
TEST_F(ProcessesTest, TheImageNameIsTheExecutablesPathAsWideText)
{
    proc_.Add({310, 1, {310}, "/usr/bin/pacat", "pacat", ""});
    proc_.Add({311, 1, {311}, "/opt/caf\xE9/\xE2\x99\xAA player", "player", ""});
    proc_.Add({312, 1, {312}, "/usr/lib/firefox/firefox (deleted)", "firefox", ""});
    proc_.Add({313, 1, {313}, "", "kthread", ""});
    EXPECT_EQ(ImageName(310), L"/usr/bin/pacat");
    EXPECT_EQ(ImageName(311), L"/opt/caf\uFFFD/\u266A player");
    // The " (deleted)" suffix is dropped from the path.
    EXPECT_EQ(ImageName(312), L"/usr/lib/firefox/firefox") << "a program replaced on disk is still that program";
    EXPECT_EQ(ImageName(313), L"<unreadable>");
    EXPECT_EQ(ImageName(4000), L"<no process>");
    // ImageName stopped at OpenProcess, so this is the open's error for a pid not in the tree.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ImageName(0), L"<no process>");

    // The size given counts the terminating NUL; what comes back does not.
    DWORD error = 0;
    // The path "/usr/bin/pacat" is 14 characters: a capacity of 14 leaves no room for its NUL and
    // fails, while 15 fits.
    EXPECT_EQ(ImageName(310, 14, &error), L"<unreadable>");
    EXPECT_EQ(error, ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(ImageName(310, 15, &error), L"/usr/bin/pacat");
}

// FILETIME counts 100-nanosecond units from 1601, so creation is the boot time plus start ticks
// over the clock rate, shifted by 11644473600 seconds between 1601 and 1970.
TEST_F(ProcessesTest, CreationTimeCountsFrom1601ByBootTimeAndStartTicks)
{
    const unsigned long long boot = 1765000000; // seconds since 1970
    const unsigned long long hz = static_cast<unsigned long long>(sysconf(_SC_CLK_TCK));
    proc_.SetBootTime(boot);
    FakeProc::Process process{310, 1, {310}, "/usr/bin/pacat", "pacat", ""};
    // Half a tick-rate added gives the half second, whatever the machine's clock rate.
    process.start = 123 * hz + hz / 2; // 123.5 s after boot
    process.userTicks = 3 * hz;
    process.kernelTicks = hz / 4;
    proc_.Add(process);

    const HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 310);
    ASSERT_NE(handle, nullptr);
    // The exit time starts non-zero so the test shows the layer clears it for a running process.
    FILETIME creation{}, exit{1, 1}, kernel{}, user{};
    ASSERT_TRUE(GetProcessTimes(handle, &creation, &exit, &kernel, &user));
    const auto value = [](const FILETIME& t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    // 123.5 s after boot is 1235000000 units of 100 ns, added to the boot time in seconds since
    // 1601 times 10^7.
    EXPECT_EQ(value(creation), (boot + 11644473600ull) * 10000000ull + 1235000000ull);
    EXPECT_EQ(value(exit), 0u);
    // Three seconds of user ticks give 30000000 units, and a quarter second of kernel ticks gives
    // 2500000.
    EXPECT_EQ(value(user), 30000000u);
    EXPECT_EQ(value(kernel), 2500000u);
    EXPECT_TRUE(CloseHandle(handle));

    // A system that does not give its boot time has no creation time to give.
    FakeProc bootless;
    bootless.Add(process);
    HostHooks().procRoot = bootless.Root().c_str();
    const HANDLE again = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 310);
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(GetProcessTimes(again, &creation, &exit, &kernel, &user));
    EXPECT_TRUE(CloseHandle(again));
}

// Replaces the process behind pid 310 with another program after the handle is opened and expects
// every query on the old handle to fail.
TEST_F(ProcessesTest, AHandleNeverAnswersForALaterProcessGivenTheSamePid)
{
    proc_.SetBootTime(1765000000);
    proc_.Add({310, 1, {310}, "/usr/bin/pacat", "pacat", ""});
    const HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 310);
    ASSERT_NE(handle, nullptr);
    // The process goes and its pid names another.
    std::filesystem::remove_all(proc_.Root() + "/310");
    // The same pid now runs another executable, the one difference the old handle must not take
    // for its own process.
    proc_.Add({310, 1, {310}, "/usr/bin/other", "other", ""});
    wchar_t name[MAX_PATH];
    DWORD size = MAX_PATH;
    EXPECT_FALSE(QueryFullProcessImageNameW(handle, 0, name, &size));
    FILETIME creation{}, exit{}, kernel{}, user{};
    EXPECT_FALSE(GetProcessTimes(handle, &creation, &exit, &kernel, &user));
    // Nor waits on it: the process it was opened on has ended.
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(handle));
}

// This machine's own /proc: the kernel ties a handle to its process.
TEST(ProcessesOnThisMachine, ThisProcessAndAChildThatExits)
{
    // Against the real /proc, the image name must equal the kernel's own link for this executable
    // after the same UTF-8 conversion.
    const HANDLE self = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(getpid()));
    ASSERT_NE(self, nullptr);
    wchar_t name[MAX_PATH];
    DWORD size = MAX_PATH;
    ASSERT_TRUE(QueryFullProcessImageNameW(self, 0, name, &size));
    char exe[4096];
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::wstring(name, size), WideFromUtf8(std::string(exe, static_cast<size_t>(length))));
    FILETIME creation{}, exit{}, kernel{}, user{};
    ASSERT_TRUE(GetProcessTimes(self, &creation, &exit, &kernel, &user));
    const unsigned long long created = (static_cast<unsigned long long>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
    // Dividing by 10^7 turns 100-ns units into seconds, and subtracting the 1601-to-1970 gap gives
    // Unix time to compare with time().
    const double createdUnix = static_cast<double>(created) / 1e7 - 11644473600.0;
    const double now = static_cast<double>(std::time(nullptr));
    // Started within the last ten minutes (boot time is whole seconds): not a unit off.
    EXPECT_LE(createdUnix, now + 2);
    // A creation time off by a unit factor would land far outside this ten-minute window.
    EXPECT_GE(createdUnix, now - 600);
    EXPECT_TRUE(CloseHandle(self));

    // The snapshot has this process under its parent.
    bool found = false;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == static_cast<DWORD>(getpid())) {
            found = true;
            EXPECT_EQ(entry.th32ParentProcessID, static_cast<DWORD>(getppid()));
        }
    }
    EXPECT_TRUE(found);
    CloseHandle(snapshot);

    // The child only pauses, so it is alive until killed below.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    const HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child));
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(GetProcessTimes(handle, &creation, &exit, &kernel, &user));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // Once the child is reaped, the handle opened on it answers no more queries.
    EXPECT_FALSE(GetProcessTimes(handle, &creation, &exit, &kernel, &user));
    size = MAX_PATH;
    EXPECT_FALSE(QueryFullProcessImageNameW(handle, 0, name, &size));
    EXPECT_TRUE(CloseHandle(handle));
}

// Waiting on a process handle for the end of the process, both ways the layer has: the process's
// pidfd, and (where there is none) its /proc directory looked at every few milliseconds, which
// this machine's /proc named another way makes the layer take.
class ProcessWait : public ::testing::TestWithParam<const char*> {
protected:
    // Both parameters name the same real directory; the second spelling makes the layer watch the
    // directory instead of using a pidfd.
    void SetUp() override { HostHooks().procRoot = GetParam(); }
    void TearDown() override
    {
        HostHooks().procRoot = "/proc";
        // Kills and reaps every child a test left, whether or not it already ended.
        for (pid_t child : children_) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
    // A child that ends after `seconds` (never, when negative), and a handle opened on it to wait
    // with (null if it could not be opened).
    struct Started {
        pid_t pid;
        HANDLE handle;
    };
    // The child sleeps for the given time and exits, or pauses forever when the time is negative;
    // the parent records it for cleanup before opening the handle.
    Started Child(double seconds)
    {
        const pid_t child = fork();
        if (child == 0) {
            if (seconds < 0) {
                for (;;) {
                    pause();
                }
            }
            usleep(static_cast<useconds_t>(seconds * 1e6));
            _exit(0);
        }
        if (child < 0) {
            return {child, nullptr};
        }
        children_.push_back(child);
        // SYNCHRONIZE is all the access a wait on the handle needs.
        return {child, OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child))};
    }
    // Whether `child` has ended and waits, unreaped, for its parent.
    static bool Zombie(pid_t child)
    {
        siginfo_t info{};
        // WNOWAIT leaves the child unreaped, so a true result shows the wait saw the end without
        // reaping it.
        return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
    }
    std::vector<pid_t> children_;
};

TEST_P(ProcessWait, TimesOutWhileTheProcessRunsAndIsSignalledOnceItHasEndedUnreaped)
{
    const auto [child, handle] = Child(-1);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_TIMEOUT);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(handle, 100), WAIT_TIMEOUT);
    // A timeout must really elapse, not return early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

    ASSERT_EQ(kill(child, SIGKILL), 0);
    // Watchdog only: the wait ends when the process does.
    EXPECT_EQ(WaitForSingleObject(handle, 10000), WAIT_OBJECT_0);
    // Waiting on the handle must not reap the child; it stays for its parent to collect.
    EXPECT_TRUE(Zombie(child));
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_OBJECT_0);
    // A process that has ended keeps the handle signalled, so even an infinite wait returns at
    // once.
    EXPECT_EQ(WaitForSingleObject(handle, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(handle));
}

TEST_P(ProcessWait, AWaitWithATimeoutReturnsWhenTheProcessExits)
{
    const auto [child, handle] = Child(0.3);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(WaitForSingleObject(handle, 0), WAIT_TIMEOUT);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(handle, 30000), WAIT_OBJECT_0);
    // Watchdog only (the child ends after 0.3 s): it did not wait out the 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The layer's wait left the exit status for the parent to collect.
    EXPECT_TRUE(Zombie(child));
    EXPECT_TRUE(CloseHandle(handle));
}

TEST_P(ProcessWait, AHandleStaysWithTheProcessItWasOpenedOn)
{
    const auto [first, earlier] = Child(-1);
    // A second live child shows the earlier handle's signal is not shared by other processes.
    const HANDLE later = Child(-1).handle;
    ASSERT_NE(earlier, nullptr);
    ASSERT_NE(later, nullptr);
    // Reaped: its pid is free for any process now, and the handle still tells of it.
    kill(first, SIGKILL);
    ASSERT_EQ(waitpid(first, nullptr, 0), first);
    // The first handle is signalled even though its pid was reaped and may already be reused.
    EXPECT_EQ(WaitForSingleObject(earlier, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(later, 0), WAIT_TIMEOUT);
    // A reaped pid names no process, so opening it anew fails.
    EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(first)), nullptr);
    EXPECT_TRUE(CloseHandle(earlier));
    EXPECT_TRUE(CloseHandle(later));
}

INSTANTIATE_TEST_SUITE_P(Ways, ProcessWait, ::testing::Values("/proc", "/proc/."),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Names each instance by which way of waiting its /proc spelling
                             // selects.
                             return std::string(info.param) == "/proc" ? "Pidfd" : "ProcDirectory";
                         });

} // namespace
