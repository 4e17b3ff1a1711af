// Which process played a stream, from what the stream says, over a stand-in /proc that holds two
// sandboxes running one program each as their pid 2, a third running another program, and plain
// processes whose names are read three ways. Include and exclude are judged on the same world.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/engines/loopback/stream_owner.h"
#include "tests/unit/fake_proc.h"

namespace {

const std::string kNul(1, '\0');

// Sandboxes A and C run pacat as their pid 2; sandbox B runs tone_player as its pid 2. Out here
// pid 2 is a kernel thread, and 800 a plain pacat.
class StreamOwnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(proc_.Root().empty());
        const FakeProc::Process world[] = {
            {1, 0, {1}, "/usr/lib/systemd/systemd", "systemd", "/sbin/init" + kNul},
            {2, 0, {2}, "", "kthreadd", ""},
            {500, 1, {500}, "/usr/bin/bwrap", "bwrap", "bwrap" + kNul + "--unshare-pid" + kNul},
            {501, 500, {501, 1}, "/usr/bin/bwrap", "bwrap", "bwrap" + kNul},
            {502, 501, {502, 2}, "/usr/bin/pacat", "paplay", "paplay" + kNul + "a.wav" + kNul},
            {600, 1, {600}, "/usr/bin/bwrap", "bwrap", "bwrap" + kNul},
            {601, 600, {601, 1}, "/usr/bin/bwrap", "bwrap", "bwrap" + kNul},
            {602, 601, {602, 2}, "/opt/t/tone_player", "tone_player", "/opt/t/tone_player" + kNul + "2500" + kNul},
            {700, 1, {700}, "/usr/bin/bwrap", "bwrap", "bwrap" + kNul},
            {701, 700, {701, 1}, "/usr/bin/bwrap", "bwrap", "bwrap" + kNul},
            {702, 701, {702, 2}, "/usr/bin/pacat", "paplay", "paplay" + kNul + "c.wav" + kNul},
            {800, 1, {800}, "/usr/bin/pacat", "paplay", "paplay" + kNul + "o.wav" + kNul},
            // Replaced on disk since it started.
            {810, 1, {810}, "/usr/bin/player (deleted)", "player", "player" + kNul},
            // Started through a link: the executable is pw-cat, the program and its name pw-play.
            {820, 1, {820}, "/usr/bin/pw-cat", "pw-play", "pw-play" + kNul + "x.wav" + kNul},
            // Another user's: no executable to read; a short name cut to 15 characters.
            {830, 1, {830}, "", "averyverylongpl", "/usr/bin/averyverylongplayer" + kNul},
        };
        for (const auto& process : world) {
            proc_.Add(process);
        }
    }

    StreamOwners Resolve(pid_t said, const std::string& binary, pid_t checked = -1) const
    {
        StreamClaim claim;
        claim.saidPid = said;
        claim.saidBinary = binary;
        claim.checkedPid = checked;
        return ResolveOwners(claim, proc_.Root());
    }

    FakeProc proc_;
};

TEST_F(StreamOwnerTest, ASaidPidIsBelievedOnlyWhereItsProcessRunsTheNamedBinary)
{
    const struct {
        const char* name;
        pid_t said;
        const char* binary;
        pid_t checked;
        std::vector<pid_t> fits;
    } cases[] = {
        {"a plain player names itself", 800, "pacat", -1, {800}},
        {"the kernel's word needs no more", 2, "pacat", 502, {502}},
        {"the kernel's word outranks the player's", 800, "pacat", 602, {602}},
        {"a sandbox's pid 2 running another program: the one sandbox that runs it", 2, "tone_player", -1, {602}},
        {"two sandboxes run the same program as pid 2: both fit", 2, "pacat", -1, {502, 702}},
        {"a sandbox's pid 1", 1, "bwrap", -1, {501, 601, 701}},
        {"the pid out here runs another binary, and no sandbox has it", 800, "tone_player", -1, {}},
        {"a pid of no process", 4000, "pacat", -1, {}},
        {"no binary named: taken at its word", 2, "", -1, {2}},
        {"no binary named, a pid of no process: still its word", 4000, "", -1, {4000}},
        {"no pid said", -1, "pacat", -1, {}},
        {"a binary replaced on disk", 810, "player", -1, {810}},
        {"the name the program was started as", 820, "pw-play", -1, {820}},
        {"the executable behind that name", 820, "pw-cat", -1, {820}},
        {"no executable to read: the kernel's short name", 830, "averyverylongplayer", -1, {830}},
        {"the short name cannot tell names apart past 15 characters", 830, "averyverylongpl-other", -1, {830}},
        {"no executable to read and another name", 830, "anotherplayer", -1, {}},
        {"a path is no binary name", 800, "/usr/bin/pacat", -1, {}},
        {"nor a relative one", 800, "../bin/pacat", -1, {}},
        {"nor a dot", 800, ".", -1, {}},
        {"a prefix of the binary is another binary", 800, "pac", -1, {}},
    };
    for (const auto& c : cases) {
        const StreamOwners owners = Resolve(c.said, c.binary, c.checked);
        EXPECT_EQ(owners.fits, c.fits) << c.name;
        EXPECT_EQ(owners.said, c.checked > 0 ? -1 : c.said) << c.name;
    }
}

TEST_F(StreamOwnerTest, IncludeNeedsEveryProcessItFitsInTheTreeAndExcludeAnyOfThem)
{
    const struct {
        const char* name;
        pid_t target;
        pid_t said;
        const char* binary;
        bool include, exclude;
    } cases[] = {
        {"by the sandbox's own process", 600, 2, "tone_player", true, false},
        {"by the app's own process", 602, 2, "tone_player", true, false},
        {"another sandbox's app", 500, 2, "tone_player", false, true},
        {"a plain player is not the sandbox's", 500, 800, "pacat", false, true},
        // One program, two sandboxes: the stream may be either's.
        {"ambiguous, one of them the target's", 500, 2, "pacat", false, false},
        {"ambiguous, both in the target's tree", 1, 2, "pacat", true, false},
        {"ambiguous, neither the target's", 600, 2, "pacat", false, true},
        // The pid said out here runs another binary: include does not believe it, exclude does not
        // risk it.
        {"a said pid of the tree running another binary", 800, 800, "tone_player", false, false},
        {"fits nothing and names no process of the tree", 600, 4000, "pacat", false, true},
        {"a kernel thread's pid, no binary named", 500, 2, "", false, true},
    };
    for (const auto& c : cases) {
        ProcessTree tree(c.target, proc_.Root());
        tree.Refresh();
        const StreamOwners owners = Resolve(c.said, c.binary);
        EXPECT_EQ(SelectedBy(owners, tree, false), c.include) << "include: " << c.name;
        EXPECT_EQ(SelectedBy(owners, tree, true), c.exclude) << "exclude: " << c.name;
    }
}

TEST_F(StreamOwnerTest, ClaimsResolvedTogetherFitWhatEachFitsAlone)
{
    // A listing resolves every stream in one pass over the processes: what one claim finds must not
    // leak into another's, whatever their order.
    const std::vector<StreamClaim> claims = {
        {2, "pacat", -1},  {2, "tone_player", -1}, {800, "pacat", -1}, {2, "pacat", 502}, {1, "bwrap", -1},
        {2, "", -1},       {800, "tone_player", -1}, {-1, "pacat", -1}, {830, "averyverylongplayer", -1},
        {2, "pacat", -1},  {4000, "pacat", -1},   {800, "/usr/bin/pacat", -1},
    };
    const std::vector<StreamOwners> together = ResolveOwners(claims, proc_.Root());
    ASSERT_EQ(together.size(), claims.size());
    for (size_t i = 0; i < claims.size(); ++i) {
        const StreamOwners alone = ResolveOwners(claims[i], proc_.Root());
        EXPECT_EQ(together[i].fits, alone.fits) << "claim " << i;
        EXPECT_EQ(together[i].said, alone.said) << "claim " << i;
    }
    // The same over the nested processes read beforehand.
    const std::vector<NestedProcess> nested = ReadNestedProcesses(proc_.Root());
    const std::vector<StreamOwners> overRead = ResolveOwners(claims, nested, proc_.Root());
    for (size_t i = 0; i < claims.size(); ++i) {
        EXPECT_EQ(overRead[i].fits, together[i].fits) << "claim " << i;
    }
    EXPECT_EQ(nested.size(), 6u); // inside each of the three sandboxes, its bwrap and its app
    EXPECT_EQ(together[0].fits, (std::vector<pid_t>{502, 702}));
    EXPECT_EQ(together[1].fits, std::vector<pid_t>{602});
    EXPECT_TRUE(ResolveOwners(std::vector<StreamClaim>{}, proc_.Root()).empty());
}

TEST_F(StreamOwnerTest, HostileStatusFilesSelectNothing)
{
    // NSpid lines that are not numbers, run past the range, or carry no nested pid.
    const char* lines[] = {"NSpid:\t900\tx", "NSpid:\t900\t99999999999", "NSpid:\t900\t-2", "NSpid:\t900\t2x",
                           "NSpid:\t900\t0", "NSpid:", "NSpid:\t900", "NSsid:\t900\t2"};
    const std::string dir = proc_.Root() + "/900";
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink("/usr/bin/tone_player", dir + "/exe");
    for (const char* line : lines) {
        std::ofstream(dir + "/status") << "Name:\ttone_player\n" << line << "\n";
        EXPECT_EQ(Resolve(2, "tone_player").fits, std::vector<pid_t>{602}) << line;
    }
}

TEST(StreamOwner, AStandInForProcThatIsNotThereFitsOnlyWhatIsTakenAtItsWord)
{
    StreamClaim claim;
    claim.saidPid = 42;
    claim.saidBinary = "pacat";
    EXPECT_TRUE(ResolveOwners(claim, "/nonexistent/proc").fits.empty());
    claim.saidBinary.clear();
    EXPECT_EQ(ResolveOwners(claim, "/nonexistent/proc").fits, std::vector<pid_t>{42});
}

TEST(StreamOwner, ThisProcessIsFoundByItsOwnPidAndBinary)
{
    StreamClaim claim;
    claim.saidPid = getpid();
    claim.saidBinary = program_invocation_short_name;
    EXPECT_EQ(ResolveOwners(claim).fits, std::vector<pid_t>{getpid()});
    claim.saidBinary = "not-this-binary";
    EXPECT_TRUE(ResolveOwners(claim).fits.empty());
}

} // namespace
