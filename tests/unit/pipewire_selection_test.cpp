// Which PipeWire playback streams a capture takes: the process ids read from properties any
// client may set (only a plain number in range is believed), a stream's owner (its node's process,
// else its client's), include and exclude by the process tree, streams decided only once their
// client has been heard from, and streams that join or leave.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/engines/loopback/property_numbers.h"
#include "platform/engines/pipewire/stream_selection.h"

namespace {

TEST(ParseProcessId, BelievesOnlyAPlainDecimalPidInRange)
{
    const struct {
        const char* text;
        pid_t expected;
    } cases[] = {
        {"1234", 1234},
        {"1", 1},
        {"4194304", 4194304},          // the largest pid Linux can hand out
        {"4194305", -1},
        {"2147483648", -1},            // past int
        {"99999999999999999999999", -1}, // past 64 bits
        {"0", -1},
        {"-5", -1},
        {"+5", -1},
        {" 5", -1},
        {"5 ", -1},
        {"5\n", -1},
        {"12abc", -1},
        {"0x10", -1},
        {"007", -1},
        {"1e3", -1},
        {"", -1},
        {nullptr, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseProcessId(c.text), c.expected) << (c.text ? c.text : "(null)");
    }
}

TEST(ParseObjectNumber, TakesTheWholeRangeUpToItsLimitAndNothingElse)
{
    const struct {
        const char* text;
        uint64_t max;
        bool taken;
        uint64_t expected;
    } cases[] = {
        {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, false, 0},
        {"10", 10, true, 10},
        {"11", 10, false, 0},
        {"0", 10, true, 0},
        {"9", 5, false, 0}, // a single digit past a small limit
        {"", 10, false, 0},
        {"-1", 10, false, 0},
        {"1 ", 10, false, 0},
        {"x", 10, false, 0},
        {nullptr, 10, false, 0},
    };
    for (const auto& c : cases) {
        uint64_t value = 7;
        EXPECT_EQ(ParseObjectNumber(c.text, c.max, &value), c.taken) << (c.text ? c.text : "(null)");
        EXPECT_EQ(value, c.taken ? c.expected : 7u) << "a refused value leaves the output alone";
    }
}

constexpr uint32_t kClient = 40;
constexpr uint32_t kNode = 41;
constexpr uint64_t kSerial = 1041;
constexpr uint32_t kNoClient = 0xffffffffu; // a node the server made itself

// How far the registry has told about the stream's client.
enum class ClientState { None, Announced, Heard };

struct OwnerCase {
    const char* name;
    const char* nodePid;    // "in" / "out" stand for a pid inside / outside the tree
    ClientState client;
    const char* clientPid;
    bool include;           // wanted by an include capture
    bool exclude;           // wanted by an exclude capture
};

std::string Pid(const char* text)
{
    if (text == nullptr) {
        return {};
    }
    const std::string value = text;
    if (value == "in") {
        return std::to_string(getpid());
    }
    if (value == "out") {
        return std::to_string(getppid());
    }
    return value;
}

// What a client or node says of its process.
ProcessProperties Says(const char* processId, const char* binary = nullptr, const char* secPid = nullptr,
                       const char* api = nullptr)
{
    ProcessProperties properties;
    properties.processId = processId;
    properties.binary = binary;
    properties.secPid = secPid;
    properties.api = api;
    return properties;
}

bool WantedFor(const OwnerCase& c, bool exclude)
{
    StreamSelection selection(getpid(), exclude);
    const std::string nodePid = Pid(c.nodePid);
    const std::string clientPid = Pid(c.clientPid);
    if (c.client != ClientState::None) {
        selection.AddClient(kClient);
    }
    if (c.client == ClientState::Heard) {
        selection.SetClientProperties(kClient, Says(c.clientPid ? clientPid.c_str() : nullptr));
    }
    selection.AddNode(kNode, kClient, kSerial);
    selection.SetNodeProperties(kNode, Says(c.nodePid ? nodePid.c_str() : nullptr));
    const auto wanted = selection.Wanted();
    return wanted.count(kNode) != 0 && wanted.at(kNode) == kSerial;
}

TEST(StreamSelection, AStreamBelongsToItsNodesProcessElseItsClientsAndIsSelectedByTheTree)
{
    const OwnerCase cases[] = {
        {"node names a tree process", "in", ClientState::Heard, nullptr, true, false},
        {"node names another process", "out", ClientState::Heard, nullptr, false, true},
        {"node names none, its client a tree process", nullptr, ClientState::Heard, "in", true, false},
        {"node names none, its client another process", nullptr, ClientState::Heard, "out", false, true},
        {"the node's own process wins over its client's", "out", ClientState::Heard, "in", false, true},
        {"nobody names a process", nullptr, ClientState::Heard, nullptr, false, true},
        {"no client at all and no process", nullptr, ClientState::None, nullptr, false, true},
        // The client may carry the pid the kernel vouched for, which outranks the node's word.
        {"a node's process still waits for its client's word", "in", ClientState::Announced, nullptr, false, false},
        {"a malformed node pid is ignored, the client's taken", "123abc", ClientState::Heard, "in", true, false},
        {"a negative node pid is ignored", "-1", ClientState::Heard, nullptr, false, true},
        {"a huge node pid is ignored", "99999999999999999999", ClientState::Heard, nullptr, false, true},
        {"a hostile client pid is ignored", nullptr, ClientState::Heard, " 1 ", false, true},
        {"pid 0 is nobody", "0", ClientState::Heard, "0", false, true},
        // Undecided until the client's properties come: neither mode takes it yet.
        {"client announced but not heard from", nullptr, ClientState::Announced, nullptr, false, false},
    };
    for (const OwnerCase& c : cases) {
        EXPECT_EQ(WantedFor(c, false), c.include) << "include: " << c.name;
        EXPECT_EQ(WantedFor(c, true), c.exclude) << "exclude: " << c.name;
    }
}

TEST(StreamSelection, AStreamWaitsForItsOwnPropertiesAndItsClients)
{
    StreamSelection selection(getpid(), true);
    selection.AddClient(kClient);
    selection.AddNode(kNode, kClient, kSerial);
    EXPECT_TRUE(selection.Wanted().empty()) << "nothing heard from the node yet";
    selection.SetNodeProperties(kNode, Says(nullptr));
    EXPECT_TRUE(selection.Wanted().empty()) << "its client may still name a tree process";
    const std::string own = std::to_string(getpid());
    selection.SetClientProperties(kClient, Says(own.c_str()));
    EXPECT_TRUE(selection.Wanted().empty()) << "the client named a tree process: excluded";

    // A client that goes before it was heard from leaves its nodes without a process.
    StreamSelection orphan(getpid(), true);
    orphan.AddClient(kClient);
    orphan.AddNode(kNode, kClient, kSerial);
    orphan.SetNodeProperties(kNode, Says(nullptr));
    orphan.Remove(kClient);
    EXPECT_EQ(orphan.Wanted().count(kNode), 1u);

    // One heard before it went keeps counting for its nodes.
    StreamSelection gone(getpid(), false);
    gone.AddClient(kClient);
    gone.SetClientProperties(kClient, Says(own.c_str()));
    gone.AddNode(kNode, kClient, kSerial);
    gone.SetNodeProperties(kNode, Says(nullptr));
    gone.Remove(kClient);
    EXPECT_EQ(gone.Wanted().count(kNode), 1u);
}

TEST(StreamSelection, StreamsJoinAndLeave)
{
    StreamSelection selection(getpid(), true);
    EXPECT_TRUE(selection.Wanted().empty());
    selection.AddNode(1, kNoClient, 101);
    selection.SetNodeProperties(1, Says(nullptr));
    selection.AddNode(2, kNoClient, 102);
    selection.SetNodeProperties(2, Says(nullptr));
    EXPECT_EQ(selection.Wanted(), (std::map<uint32_t, uint64_t>{{1, 101}, {2, 102}}));
    selection.Remove(1);
    EXPECT_EQ(selection.Wanted(), (std::map<uint32_t, uint64_t>{{2, 102}}));
    selection.AddNode(3, kNoClient, 103);
    selection.SetNodeProperties(3, Says(nullptr));
    EXPECT_EQ(selection.Wanted(), (std::map<uint32_t, uint64_t>{{2, 102}, {3, 103}}));
    selection.Remove(2);
    selection.Remove(3);
    EXPECT_TRUE(selection.Wanted().empty());
}

TEST(StreamSelection, AStreamOfAProcessStartedAfterTheFirstLookIsInTheTree)
{
    StreamSelection selection(getpid(), false);
    selection.AddNode(1, kNoClient, 101);
    selection.SetNodeProperties(1, Says(std::to_string(getpid()).c_str()));
    ASSERT_EQ(selection.Wanted().size(), 1u); // the tree has been read once

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    selection.AddNode(2, kNoClient, 102);
    selection.SetNodeProperties(2, Says(std::to_string(child).c_str()));
    const auto wanted = selection.Wanted();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(wanted.count(2), 1u) << "the new stream's process was started after the first look";
}

// The client's pipewire.sec.pid is set by the daemon from the socket: the truth where the daemon
// sees our processes as we do (our own client's sec.pid is our pid) and the client is the player
// itself, not PipeWire's PulseAudio server speaking for one of its clients.
TEST(StreamSelection, TheKernelsPidIsBelievedOnlyWhereTheDaemonSeesUsAsWeAre)
{
    constexpr uint32_t kOwn = 30;
    enum class Own { Us, Elsewhere, Unheard, GoneUnheard };
    const struct {
        const char* name;
        Own own;
        const char* api;
        const char* secPid; // the player's client
        const char* nodePid;
        bool include, exclude;
    } cases[] = {
        {"a sandboxed player: the kernel's pid is the tree's", Own::Us, nullptr, "in", "out", true, false},
        {"a player naming a tree process it is not", Own::Us, nullptr, "out", "in", false, true},
        {"through PipeWire's PulseAudio server the player's word counts", Own::Us, "pipewire-pulse", "out", "in", true, false},
        {"nor is that server's pid taken for the player", Own::Us, "pipewire-pulse", "in", "out", false, true},
        {"another client.api is no bridge", Own::Us, "jack", "in", "out", true, false},
        {"the daemon is not in our PID namespace", Own::Elsewhere, nullptr, "out", "in", true, false},
        {"nor then is its pid taken for the tree's", Own::Elsewhere, nullptr, "in", "out", false, true},
        {"until our own client is heard from nothing is decided", Own::Unheard, nullptr, "in", "in", false, false},
        {"our own client gone unheard: the player's word counts", Own::GoneUnheard, nullptr, "in", "out", false, true},
    };
    for (const auto& c : cases) {
        for (const bool exclude : {false, true}) {
            StreamSelection selection(getpid(), exclude, kOwn);
            selection.AddClient(kOwn);
            if (c.own == Own::Us || c.own == Own::Elsewhere) {
                const std::string own = c.own == Own::Us ? std::to_string(getpid()) : "1";
                selection.SetClientProperties(kOwn, Says(own.c_str(), "harkwire", own.c_str()));
            } else if (c.own == Own::GoneUnheard) {
                selection.Remove(kOwn);
            }
            const std::string secPid = Pid(c.secPid), nodePid = Pid(c.nodePid);
            selection.AddClient(kClient);
            selection.SetClientProperties(kClient, Says(nodePid.c_str(), nullptr, secPid.c_str(), c.api));
            selection.AddNode(kNode, kClient, kSerial);
            selection.SetNodeProperties(kNode, Says(nodePid.c_str(), nullptr, nullptr, c.api));
            EXPECT_EQ(selection.Wanted().count(kNode) == 1, exclude ? c.exclude : c.include)
                << (exclude ? "exclude: " : "include: ") << c.name;
        }
    }
}

// A node's own properties are its client's to write: a sec.pid there is never believed.
TEST(StreamSelection, ANodesOwnSecPidIsNotTheKernels)
{
    const std::string self = std::to_string(getpid()), other = std::to_string(getppid());
    StreamSelection selection(getpid(), false, 30);
    selection.AddClient(30);
    selection.SetClientProperties(30, Says(self.c_str(), nullptr, self.c_str()));
    selection.AddClient(kClient);
    selection.SetClientProperties(kClient, Says(other.c_str()));
    selection.AddNode(kNode, kClient, kSerial);
    selection.SetNodeProperties(kNode, Says(nullptr, nullptr, self.c_str()));
    EXPECT_TRUE(selection.Wanted().empty());
}

// The binary a stream names must be the one its said process runs; where it is not, include does
// not believe the pid and exclude still keeps the stream out.
TEST(StreamSelection, ASaidPidCountsForIncludeOnlyWithItsBinary)
{
    const std::string self = std::to_string(getpid());
    const struct {
        const char* binary;
        bool include, exclude;
    } cases[] = {
        {program_invocation_short_name, true, false},
        {"some-other-player", false, false},
        {"../x", false, false},
    };
    for (const auto& c : cases) {
        for (const bool exclude : {false, true}) {
            StreamSelection selection(getpid(), exclude);
            selection.AddNode(kNode, kNoClient, kSerial);
            selection.SetNodeProperties(kNode, Says(self.c_str(), c.binary));
            EXPECT_EQ(selection.Wanted().count(kNode) == 1, exclude ? c.exclude : c.include)
                << (exclude ? "exclude: " : "include: ") << c.binary;
        }
    }
}

// A stream that names another process later is judged again.
TEST(StreamSelection, AStreamThatSaysSomethingNewIsDecidedAgain)
{
    const std::string self = std::to_string(getpid()), other = std::to_string(getppid());
    StreamSelection selection(getpid(), true);
    selection.AddNode(kNode, kNoClient, kSerial);
    selection.SetNodeProperties(kNode, Says(other.c_str()));
    EXPECT_EQ(selection.Wanted().count(kNode), 1u);
    selection.SetNodeProperties(kNode, Says(self.c_str()));
    EXPECT_TRUE(selection.Wanted().empty()) << "it now names the tree's process";
}

} // namespace
