// The Windows binary under Wine, compared byte for byte: standard error is in text mode there (every
// line ends CR LF), standard output is binary. Two audio stacks: Wine's own mmdevapi, which has the
// entry point but no process loopback, and the scripted engine built as a test Mmdevapi.dll beside a
// copy of harkwire.exe, chosen with WINEDLLOVERRIDES=mmdevapi=n (Wine loads its builtin first
// otherwise).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/cases/argument_table.h"
#include "tests/cases/failure_table.h"
#include "tests/support/process.h"
#include "tests/support/utf8.h"
#include "tests/wine/runner/wine_run.h"

namespace {

using namespace std::chrono_literals;

const std::string kUsage = "Usage: harkwire.exe <PID> [include|exclude]\r\n";
const std::string kCom = "[com] CoInitializeEx(MTA): 0x00000000\r\n";
const std::string kDllPattern = R"(\[dll\] ActivateAudioInterfaceAsync proc: [0-9A-F]{16}\r\n)";
const std::string kFtm = "[ftm] CoCreateFreeThreadedMarshaler: 0x00000000\r\n";
const std::string kQiAgile = "[qi] asked for {94EA2B94-E9CC-49E0-C0FF-EE64CA8F5B90}\r\n";
const std::string kCb = "[cb] ActivateCompleted fired\r\n";
const std::string kFormat = "FORMAT 48000 2 32\r\n";
const std::string kAny = R"([\s\S]*)"; // any text, line ends included

std::string Act(const std::string& pid, const std::string& mode)
{
    return "[act] activating pid=" + pid + " mode=" + mode + "\r\n";
}

std::string Crlf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string Escape(const std::string& text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// Whole-text match, so nothing before or after the expected lines slips through.
bool Matches(const std::string& text, const std::string& pattern)
{
    return std::regex_match(text, std::regex(pattern));
}

uint64_t Fnv1a(const std::string& bytes)
{
    uint64_t hash = 0xCBF29CE484222325ull;
    for (unsigned char b : bytes) hash = (hash ^ b) * 0x100000001B3ull;
    return hash;
}

std::string Hex16(uint64_t value)
{
    char text[24];
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// The engine's totals line for what reached standard output; `lost` is the frames it lost in real
// time while its buffer was full (any number when empty).
std::string DeliveredLine(const std::string& out, const std::string& lost = "\\d+")
{
    return "delivered packets=\\d+ frames=\\d+ bytes=" + std::to_string(out.size()) + " checksum=" + Hex16(Fnv1a(out)) +
           " lost=" + lost;
}

ProcessResult RunOwnStack(const std::vector<std::string>& args)
{
    ProcessSpec launch;
    launch.argv = {HARKWIRE_WINE, HARKWIRE_EXE};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = WineEnv();
    launch.timeout = 15s;
    return RunUnderWine(launch);
}

// From a stop, or from the reader's going, to the end of the run: a watchdog, ten times the longest a
// busy machine has shown (2.25 s, with one core busy on a new machine's first run; about 10 ms
// undisturbed, bench/stop_time.py), so that it fails only for a tool that does not end by itself.
// Those runs are killed only well after it.
constexpr double kEndWatchdogSeconds = 20.0;
constexpr auto kEndWatchdogRunTimeout = 60s;

// A run over the scripted engine: the script goes to a file, the record comes back.
class EngineRun {
public:
    explicit EngineRun(const std::string& script)
        : launch(EngineLaunch(dir_, script, "harkwire.exe", {"1234"}, 20s))
    {
    }
    ~EngineRun() { std::filesystem::remove_all(dir_); }

    ProcessResult Run()
    {
        const auto start = std::chrono::steady_clock::now();
        ProcessResult result = RunUnderWine(launch);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        record = EngineRecord(dir_);
        return result;
    }

private:
    std::string dir_ = MakeTempDir("wine");

public:
    ProcessSpec launch;
    std::vector<std::string> record;
    double seconds = 0;
};

// ---- Wine's own audio stack --------------------------------------------------------------------

TEST(WineOwnStack, NoArgumentsGivesTheUsageLineAlone)
{
    const ProcessResult r = RunOwnStack({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
}

TEST(WineOwnStack, TrailEndsWhereWineRefusesProcessLoopback)
{
    const ProcessResult r = RunOwnStack({"1234"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Wine 8.0 answers the request, then the activation result is ERROR_FILE_NOT_FOUND.
    const std::string trail = Escape(kCom) + kDllPattern + Escape(kFtm) + Escape(Act("1234", "include")) +
                              R"((\[qi\] asked for \{[0-9A-F-]{36}\}\r\n)*)" + Escape(kCb) +
                              R"((\[qi\] asked for \{[0-9A-F-]{36}\}\r\n)*)" +
                              Escape("[err] GetActivateResult: hr=0x00000000 result=0x80070002\r\n");
    EXPECT_TRUE(Matches(r.err, trail)) << r.err;
    EXPECT_EQ(r.err.find("[dll] ActivateAudioInterfaceAsync proc: 0000000000000000"), std::string::npos);
}

class WineArguments : public ::testing::TestWithParam<ArgumentCase> {};

std::string ExpectedAct(const ArgumentCase& c)
{
    return Act(std::to_string(c.processId), c.exclude ? "exclude" : "include");
}

std::vector<std::string> Utf8Args(const ArgumentCase& c)
{
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(Utf8(a));
    return args;
}

// The Windows C run time's reading of the command line, as Wine gives it from a UTF-8 argv.
TEST_P(WineArguments, ActLineAsTheWindowsRunTimeReadsTheCommandLine)
{
    const ArgumentCase& c = GetParam();
    const ProcessResult r = RunOwnStack(Utf8Args(c));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string prefix = Escape(kCom) + kDllPattern + Escape(kFtm) + Escape(ExpectedAct(c)) + kAny;
    EXPECT_TRUE(Matches(r.err, prefix)) << r.err;
}

// The host layer's conversion must agree with the Windows one on the same UTF-8 argv.
TEST_P(WineArguments, HostBinaryReadsTheSameCommandLine)
{
    const std::string host = std::string(HARKWIRE_HOST_DIR) + "/harkwire_scripted";
    if (!std::filesystem::exists(host)) {
        GTEST_SKIP() << host << " is not built";
    }
    const ArgumentCase& c = GetParam();
    const std::string dir = MakeTempDir("wine-host");
    WriteFile(dir + "/script.txt", "activate refuse 0x80070005\n");
    ProcessSpec launch;
    launch.argv = {host};
    for (const auto& a : Utf8Args(c)) launch.argv.push_back(a);
    launch.env = {{"HARKWIRE_ENGINE_SCRIPT", dir + "/script.txt"}};
    launch.timeout = 10s;
    const ProcessResult r = RunProcess(launch);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(r.status, 1);
    std::string act = ExpectedAct(c);
    act.erase(act.size() - 2, 1); // the host has no text mode
    EXPECT_NE(r.err.find("\n" + act), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Table, WineArguments, ::testing::ValuesIn(ArgumentCases()),
                         [](const ::testing::TestParamInfo<ArgumentCase>& info) { return info.param.name; });

// ---- The scripted engine as Mmdevapi.dll -------------------------------------------------------

// Everything a successful set-up writes, in order, up to the format line.
std::string SetUpTrail(const std::string& act = Act("1234", "include"))
{
    return Escape(kCom) + kDllPattern + Escape(kFtm) + Escape(act) + Escape(kQiAgile) + Escape(kCb) + Escape(kFormat);
}

TEST(WineEngine, FullCaptureWritesEveryByteInOrderAfterTheFormatLine)
{
    // Packets: explicit bytes with CR and LF in them, a silent one whose buffer is not zero, the
    // engine's pattern, a packet that turns out empty, a discontinuity flag; then the service fails,
    // which ends the run with its line after the last sample byte, and status 1.
    EngineRun run("packet 2 bytes 0A0D0A0D0D0A0A0A0D0D0D0D1A000A0D\n"
                  "packet 480 silent fill 0x0a\n"
                  "packet 3 flags 0x1 bytes 0D0A0D0A0D0A0D0A0D0A0D0A0D0A0D0A0D0A0D0A0D0A0D0A\n"
                  "packet 0\n"
                  "packet 480 x 3\n"
                  "packet 8193 silent\n"
                  "packet 7\n"
                  "end fail 0x88890004\n");
    // Both streams into one pipe: the bytes keep the order in which they were written.
    run.launch.mergeErrIntoOut = true;
    const ProcessResult r = run.Run();
    EXPECT_EQ(r.status, 1);
    const std::string& all = r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(all, m, std::regex("^" + SetUpTrail()))) << all.substr(0, 400);
    const std::string failure = "[err] GetNextPacketSize: 0x88890004\r\n";
    ASSERT_GE(all.size(), static_cast<size_t>(m.length(0)) + failure.size());
    EXPECT_EQ(all.substr(all.size() - failure.size()), failure);
    const std::string samples =
        all.substr(static_cast<size_t>(m.length(0)), all.size() - static_cast<size_t>(m.length(0)) - failure.size());

    std::string expected;
    expected += std::string("\x0A\x0D\x0A\x0D\x0D\x0A\x0A\x0A\x0D\x0D\x0D\x0D\x1A\x00\x0A\x0D", 16);
    expected += std::string(480 * 8, '\0');
    for (int i = 0; i < 12; ++i) expected += "\x0D\x0A";
    ASSERT_GE(samples.size(), expected.size());
    EXPECT_EQ(samples.substr(0, expected.size()), expected);
    // The pattern packets are what the engine says it handed out; silence is zeros.
    const size_t patterned = 480 * 3 * 8;
    EXPECT_EQ(samples.size(), expected.size() + patterned + 8193 * 8 + 7 * 8);
    EXPECT_EQ(samples.substr(expected.size() + patterned, 8193 * 8), std::string(8193 * 8, '\0'));
    EXPECT_TRUE(HasLine(run.record, DeliveredLine(samples))) << RecordText(run.record);
    EXPECT_NE(samples.find('\n', expected.size()), std::string::npos);
    // The failure's line is the only one, and the run still ends through teardown.
    EXPECT_EQ(all.find("[err]"), all.size() - failure.size());
    const std::string record = RecordText(run.record);
    EXPECT_TRUE(Matches(record, kAny + "\nStop\n" + kAny + "\nRelease capture-client 0\n" + kAny + "Release audio-client 1\n" + kAny)) << record;
    EXPECT_TRUE(HasLine(run.record, "ReleaseBuffer 0")) << record;
}

TEST(WineEngine, ActivationParametersNameTheProcessAndTheMode)
{
    EngineRun run("activate refuse 0x80070005\n");
    run.launch.argv = {HARKWIRE_WINE, std::string(HARKWIRE_ENGINE_APP) + "/harkwire.exe", "77", "Exclude"};
    const ProcessResult r = run.Run();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(HasLine(run.record, R"(activate path=VAD\\Process_Loopback iid=\{1CB9AD4C-DBFA-4C32-B178-C2F568A703B2\} )"
                                    R"(vt=65 size=12 type=1 pid=77 mode=1)"))
        << RecordText(run.record);
    EXPECT_NE(r.err.find(Act("77", "exclude")), std::string::npos) << r.err;
}

// Where each failure's lines start in the trail of a successful set-up.
size_t LinesBefore(const std::string& trailEnd)
{
    static const std::vector<std::pair<std::string, size_t>> starts = {
        {"[err] LoadLibrary", 1}, {"[dll]", 1}, {"[err] API not available", 2}, {"[act]", 3},
        {"[err] ActivateAudioInterfaceAsync failed", 4}, {"[cb]", 5}, {"[err] GetActivateResult", 6},
        {"[err] QI(IAudioClient)", 6}, {"[err] IAudioClient::Initialize", 6}, {"[err] GetService", 6},
        {"FORMAT", 6}, {"[err] IAudioClient::Start", 7}};
    for (const auto& [start, count] : starts) {
        if (trailEnd.rfind(start, 0) == 0) return count;
    }
    ADD_FAILURE() << "no place in the trail for " << trailEnd;
    return 0;
}

class WineFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WineFailures, ExactTrailAndStatus)
{
    const FailureCase& c = GetParam();
    if (c.hostOnly) {
        GTEST_SKIP() << "provoked through the host layer only";
    }
    EngineRun run(c.script);
    if (std::string(c.script).find("library absent") != std::string::npos) {
        // A disabled DLL: LoadLibraryW fails as for a missing file.
        run.launch.env["WINEDLLOVERRIDES"] = "mscoree,mshtml,winemenubuilder.exe=;mmdevapi=d";
    }
    if (std::string(c.script).find("entry absent") != std::string::npos) {
        run.launch.argv[1] = std::string(HARKWIRE_NO_ENTRY_APP) + "/harkwire.exe";
    }
    const ProcessResult r = run.Run();
    const std::vector<std::string> trail = {Escape(kCom), kDllPattern, Escape(kFtm), Escape(Act("1234", "include")),
                                            Escape(kQiAgile), Escape(kCb), Escape(kFormat)};
    std::string pattern;
    for (size_t i = 0; i < LinesBefore(c.trailEnd); ++i) pattern += trail[i];
    pattern += Escape(Crlf(c.trailEnd));
    EXPECT_TRUE(Matches(r.err, pattern)) << r.err;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Table, WineFailures, ::testing::ValuesIn(FailureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

struct ServiceFailure {
    const char* name;
    const char* script;
    size_t packetsWritten;
    const char* line; // the trail's last line, written after every byte before the failure is out
};

class WineServiceFailures : public ::testing::TestWithParam<ServiceFailure> {};

// A failing capture service ends the run with one line naming the call and its code, through
// teardown, with status 1; what was handed out before the failure is all on standard output.
TEST_P(WineServiceFailures, EndWithTheirLineAndStatusOne)
{
    const ServiceFailure& c = GetParam();
    EngineRun run(std::string("packet 480 x 3\n") + c.script);
    const ProcessResult r = run.Run();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Matches(r.err, SetUpTrail() + Escape(Crlf(c.line)))) << r.err;
    EXPECT_EQ(r.out.size(), c.packetsWritten * 480 * 8);
    EXPECT_TRUE(HasLine(run.record, DeliveredLine(r.out))) << RecordText(run.record);
    EXPECT_TRUE(HasLine(run.record, "Release audio-client 1")) << RecordText(run.record);
}

INSTANTIATE_TEST_SUITE_P(Table, WineServiceFailures,
                         ::testing::Values(ServiceFailure{"GetNextPacketSize", "fail GetNextPacketSize 3 0x88890004\n", 2,
                                                          "[err] GetNextPacketSize: 0x88890004\n"},
                                           ServiceFailure{"GetBuffer", "fail GetBuffer 2 0x8889000a\n", 1,
                                                          "[err] GetBuffer: 0x8889000a\n"},
                                           ServiceFailure{"ReleaseBuffer", "fail ReleaseBuffer 2 0x88890006\n", 2,
                                                          "[err] ReleaseBuffer: 0x88890006\n"},
                                           ServiceFailure{"AfterTheLastPacket", "end fail 0x88890010\n", 3,
                                                          "[err] GetNextPacketSize: 0x88890010\n"}),
                         [](const ::testing::TestParamInfo<ServiceFailure>& info) { return info.param.name; });

// Wine turns SIGINT into CTRL_C_EVENT for the process's control handlers, with no console needed.
TEST(WineStop, SigintWhilePacketsFlowFlushesEveryByte)
{
    EngineRun run("pace realtime\nquiet\npacket 480 x 100000\n");
    run.launch.timeout = kEndWatchdogRunTimeout;
    std::chrono::steady_clock::time_point sent;
    run.launch.whileRunning = [&](pid_t pid, const std::function<std::string()>&, const std::function<size_t()>& outBytes) {
        if (WaitFor([&] { return outBytes() >= 20 * 3840; }, 15s)) {
            sent = std::chrono::steady_clock::now();
            kill(pid, SIGINT);
            std::this_thread::sleep_for(20ms);
            kill(pid, SIGINT); // pressed twice: the same as once
        }
    };
    const ProcessResult r = run.Run();
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(Matches(r.err, SetUpTrail())) << r.err;
    EXPECT_GE(r.out.size(), 20u * 3840);
    EXPECT_EQ(r.out.size() % 3840, 0u);
    EXPECT_TRUE(HasLine(run.record, DeliveredLine(r.out))) << RecordText(run.record);
    const std::string record = RecordText(run.record);
    EXPECT_TRUE(Matches(record, kAny + "\nStop\n" + kAny + "Release capture-client 0\n" + kAny + "Release audio-client 1\n" + kAny)) << record;
    const double stopToEnd = std::chrono::duration<double>(r.endedAt - sent).count();
    std::printf("SIGINT to the end: %.3f s\n", stopToEnd);
    EXPECT_LT(stopToEnd, kEndWatchdogSeconds);
}

TEST(WineStop, SigintDuringTheActivationWaitStillSetsUpThenStops)
{
    EngineRun run("complete-after 800\npacket 480 x 10\n");
    run.launch.whileRunning = [&](pid_t pid, const std::function<std::string()>& err, const std::function<size_t()>&) {
        if (WaitFor([&] { return err().find("[qi]") != std::string::npos; }, 15s)) {
            kill(pid, SIGINT);
        }
    };
    const ProcessResult r = run.Run();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Matches(r.err, SetUpTrail())) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string record = RecordText(run.record);
    EXPECT_TRUE(Matches(record, kAny + "\nInitialize " + kAny + "\nStart\nStop\ndelivered packets=0 " + kAny + "Release audio-client 1\n" + kAny))
        << record;
}

// The reader of standard output goes away: the failed write ends the capture, status 0, at once.
TEST(WineStop, ReaderGoneEndsTheCapturePromptly)
{
    EngineRun run("quiet\npacket 480 x 10000000\n");
    run.launch.closeOutAfter = 4 * 3840;
    run.launch.timeout = kEndWatchdogRunTimeout;
    const ProcessResult r = run.Run();
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(Matches(r.err, SetUpTrail())) << r.err;
    // From the close (Wine's start-up excluded): it ends by itself, not at the run's kill.
    ASSERT_NE(r.outClosedAt, std::chrono::steady_clock::time_point{});
    const double closeToEnd = std::chrono::duration<double>(r.endedAt - r.outClosedAt).count();
    std::printf("reader gone to the end: %.3f s\n", closeToEnd);
    EXPECT_LT(closeToEnd, kEndWatchdogSeconds);
    EXPECT_TRUE(HasLine(run.record, "Release audio-client 1")) << RecordText(run.record);
}

// ---- A capture held up --------------------------------------------------------------------------

class WineHeldUp : public ::testing::TestWithParam<int> {};

// The whole Wine process is stopped (SIGSTOP) for a while in the middle of a 3 s stream, as a
// Windows machine holds a ready thread back when every core is busy; the engine's packets keep
// coming due on the machine's clock meanwhile. Every frame the engine had comes out, in order:
// nothing overflowed its buffer, and what it handed out is what is on standard output.
TEST_P(WineHeldUp, KeepsEveryFrameInOrder)
{
    const int holdMs = GetParam();
    constexpr int kPackets = 300; // 10 ms each
    EngineRun run("pace realtime\nquiet\npacket 480 x " + std::to_string(kPackets) + "\nend fail 0x88890004\n");
    run.launch.timeout = 60s; // ten times a run's 3-4 s, and more
    bool held = false;
    run.launch.whileRunning = [&](pid_t pid, const std::function<std::string()>&, const std::function<size_t()>& outBytes) {
        if (WaitFor([&] { return outBytes() >= 100 * 3840; }, 15s)) {
            kill(pid, SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
            kill(pid, SIGCONT);
            held = true;
        }
    };
    const ProcessResult r = run.Run();
    ASSERT_TRUE(held) << r.err;
    EXPECT_EQ(r.status, 1); // the script's end: the capture service fails
    EXPECT_TRUE(Matches(r.err, SetUpTrail() + Escape(Crlf("[err] GetNextPacketSize: 0x88890004\n")))) << r.err;
    std::smatch lost;
    const std::string record = RecordText(run.record);
    ASSERT_TRUE(std::regex_search(record, lost, std::regex(" lost=(\\d+)\n"))) << record;
    std::printf("held up %d ms: %s frames lost, %zu of %d written\n", holdMs, lost[1].str().c_str(), r.out.size() / 8,
                kPackets * 480);
    EXPECT_EQ(r.out.size(), kPackets * 3840u);
    EXPECT_TRUE(HasLine(run.record, DeliveredLine(r.out, "0"))) << record;
}

INSTANTIATE_TEST_SUITE_P(Holds, WineHeldUp, ::testing::Values(10, 30, 100, 300),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "ms"; });

// ---- The reader going away while nothing plays ---------------------------------------------------

class WineReaderGoneWhileIdle : public ::testing::TestWithParam<const char*> {};

// Five packets, then none, as Windows hands none while the captured app plays nothing: no write can
// fail, and the tool sees in its idle loop that the reader has closed its end, then ends as after a
// failed write (teardown, status 0, no line). The reader is a Windows program on a Windows pipe
// (pipe_reader.exe), of both kinds a Windows parent makes: on the Unix pipe that Wine gives a
// program started from Linux, a write of no bytes never fails (Linux's write(2) of nothing does
// not look at the other end), so no Windows call can tell a reader gone there.
TEST_P(WineReaderGoneWhileIdle, EndsTheCaptureWithStatusZero)
{
    EngineRun run("packet 480 x 5\n");
    run.launch.argv = {HARKWIRE_WINE,      std::string(HARKWIRE_ENGINE_APP) + "/pipe_reader.exe",
                       GetParam(),         std::to_string(5 * 3840),
                       "60000",            WinCommandPath(std::string(HARKWIRE_ENGINE_APP) + "/harkwire.exe"),
                       "1234"};
    run.launch.timeout = 90s;
    const ProcessResult r = run.Run();
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, std::regex(R"(read=19200 status=(\d+) ms=(\d+)\r?\n)")))
        << "harkwire.exe still ran 60 s after its reader had gone: " << r.out;
    EXPECT_EQ(m[1].str(), "0");
    // Seen within 1 s (a look every 100 ms; 100-300 ms is seen here, Wine's process end included).
    std::printf("reader gone to the end: %s ms\n", m[2].str().c_str());
    EXPECT_LT(std::stoi(m[2].str()), kEndWatchdogSeconds * 1000);
    EXPECT_TRUE(Matches(r.err, SetUpTrail())) << r.err;
    const std::string record = RecordText(run.record);
    EXPECT_TRUE(HasLine(run.record, "delivered packets=5 frames=2400 bytes=19200 .*")) << record;
    EXPECT_TRUE(Matches(record, kAny + "\nStop\n" + kAny + "Release capture-client 0\n" + kAny + "Release audio-client 1\n" + kAny))
        << record;
}

INSTANTIATE_TEST_SUITE_P(Pipes, WineReaderGoneWhileIdle, ::testing::Values("anonymous", "named"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A file or the null device has no reader to lose: idle, the capture goes on until a stop request,
// long past the time a gone reader is seen in.
TEST(WineReaderGoneWhileIdle, OutputToAFileOrTheNullDeviceRunsOnUntilAStop)
{
    const std::string dir = MakeTempDir("wine-file");
    for (const std::string& target : {dir + "/out.raw", std::string("/dev/null")}) {
        SCOPED_TRACE(target);
        EngineRun run("packet 480 x 5\n");
        run.launch.outFile = target;
        std::chrono::steady_clock::time_point sent{};
        run.launch.whileRunning = [&](pid_t pid, const std::function<std::string()>& err, const std::function<size_t()>&) {
            if (WaitFor([&] { return err().find(kFormat) != std::string::npos; }, 15s)) {
                std::this_thread::sleep_for(1500ms);
                sent = std::chrono::steady_clock::now();
                kill(pid, SIGINT);
            }
        };
        const ProcessResult r = run.Run();
        ASSERT_NE(sent, std::chrono::steady_clock::time_point{}) << r.err;
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(r.timedOut);
        EXPECT_GT(r.endedAt, sent) << "the capture ended before the stop request";
        EXPECT_TRUE(Matches(r.err, SetUpTrail())) << r.err;
        const std::string record = RecordText(run.record);
        EXPECT_TRUE(Matches(record, kAny + "\nStop\n" + kAny + "Release audio-client 1\n" + kAny)) << record;
        if (target != "/dev/null") {
            const std::string written = ReadFile(target);
            EXPECT_EQ(written.size(), 5u * 3840);
            EXPECT_TRUE(HasLine(run.record, DeliveredLine(written))) << record;
        }
    }
    std::filesystem::remove_all(dir);
}

// ---- The timer resolution and the pump's scheduling, through Wine's own winmm and avrt -------------

// Wine's relay trace shows the tool's calls into the system's DLLs from outside the tool. The suite's
// prefix limits it to the calls that harkwire.exe itself makes of LoadLibraryExW,
// SetProcessInformation, timeBeginPeriod, timeEndPeriod, AvSetMmThreadCharacteristicsW and
// AvRevertMmThreadCharacteristics (prefix.cmake); WINEDEBUG=+relay turns it on for one run. Its lines go to standard error, each after the thread's number and a colon.
struct RelayRun {
    std::string trail;               // standard error without Wine's lines
    std::vector<std::string> calls;  // "Call winmm.timeBeginPeriod(00000001)", "Ret  winmm...", in order
    size_t firstCallAt = std::string::npos; // where in standard error the first of them was written
};

RelayRun SplitRelay(const std::string& err)
{
    static const std::regex wine(R"(^[0-9a-f]{4}:([^\r\n]*)\n)");
    static const std::regex call(R"(^((Call|Ret ) (KERNEL32|winmm|avrt)\.[^ ]+(\([^)]*\))?( retval=[0-9a-f]+)?)( ret=[0-9a-f]+)?$)");
    RelayRun relay;
    size_t start = 0;
    for (size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = err.substr(start, end - start + 1);
        std::smatch m;
        if (!std::regex_match(line, m, wine)) {
            relay.trail += line;
            continue;
        }
        const std::string text = m[1].str();
        std::smatch c;
        if (std::regex_match(text, c, call)) {
            if (relay.calls.empty()) relay.firstCallAt = start;
            relay.calls.push_back(c[1].str());
        }
    }
    relay.trail += err.substr(start);
    return relay;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// What the tool asks of the system for the capture, piece by piece: the opt-out of Windows 11's
// throttling (Wine 8 has the call but refuses the class), each library from the system directory
// only, 1 ms of winmm, the pump's thread as an "Audio" task of avrt (Wine's answers with a fixed
// handle and changes no scheduling), and each given back, the task first.
const std::string kOptOutCalls = R"(Call KERNEL32\.SetProcessInformation\(ffffffffffffffff,00000004,[0-9a-f]+,0000000c\)
Ret  KERNEL32\.SetProcessInformation\(\) retval=[0-9a-f]{8}
)";
const std::string kTimeBeginCalls = R"(Call winmm\.timeBeginPeriod\(00000001\)
Ret  winmm\.timeBeginPeriod\(\) retval=00000000
)";
const std::string kTimeEndCalls = R"(Call winmm\.timeEndPeriod\(00000001\)
Ret  winmm\.timeEndPeriod\(\) retval=00000000
)";
// The handle AvSetMmThreadCharacteristicsW gave is the one given back: the pattern's only group.
const std::string kTaskCalls = R"(Call avrt\.AvSetMmThreadCharacteristicsW\([0-9a-f]+ L"Audio",[0-9a-f]+\)
Ret  avrt\.AvSetMmThreadCharacteristicsW\(\) retval=([0-9a-f]*[1-9a-f][0-9a-f]*)
Call avrt\.AvRevertMmThreadCharacteristics\(\1\)
Ret  avrt\.AvRevertMmThreadCharacteristics\(\) retval=00000001
)";

std::string LoadCalls(const std::string& library, bool found)
{
    return R"(Call KERNEL32\.LoadLibraryExW\([0-9a-f]+ L")" + Escape(library) + R"(",00000000,00000800\)
Ret  KERNEL32\.LoadLibraryExW\(\) retval=)" + (found ? "[0-9a-f]*[1-9a-f][0-9a-f]*" : "00000000") + "\n";
}

// Ten seconds of 10 ms packets paced in real time: nothing is lost, winmm's resolution is asked for
// once and given back once, and so is the pump's task. Here the engine is the Windows DLL, on the
// machine's own clock, and Wine's Sleep keeps no 15.625 ms tick, so the request changes nothing (the
// host tests show what it changes); a pump that stopped polling for over a second still loses frames.
TEST(WineTimer, RealtimeCaptureLosesNothingAndGivesTheResolutionAndTheTaskBack)
{
    EngineRun run("pace realtime\nquiet\npacket 480 x 1000\nend fail 0x88890004\n");
    run.launch.env["WINEDEBUG"] = "-all,+relay";
    run.launch.timeout = 120s; // ten times a run's 10-13 s, and more
    const ProcessResult r = run.Run();
    EXPECT_EQ(r.status, 1); // the script's end: the capture service fails
    const RelayRun relay = SplitRelay(r.err);
    EXPECT_TRUE(Matches(relay.trail, SetUpTrail() + Escape(Crlf("[err] GetNextPacketSize: 0x88890004\n")))) << relay.trail;
    const std::string calls = kOptOutCalls + LoadCalls("winmm.dll", true) + kTimeBeginCalls +
                              LoadCalls("avrt.dll", true) + kTaskCalls + kTimeEndCalls;
    EXPECT_TRUE(Matches(Joined(relay.calls), calls)) << Joined(relay.calls);
    // Asked for after the set-up, in the capture phase.
    EXPECT_GT(relay.firstCallAt, r.err.find(kFormat)) << r.err.substr(0, 2000);
    EXPECT_EQ(r.out.size(), 480000u * 8);
    EXPECT_TRUE(HasLine(run.record, DeliveredLine(r.out, "0"))) << RecordText(run.record);
}

struct MissingLibrary {
    const char* name;
    const char* overrides; // added to WINEDLLOVERRIDES
    std::string calls;
};

class WineWithoutASystemLibrary : public ::testing::TestWithParam<MissingLibrary> {};

// Without winmm or avrt (disabled in Wine) the tool goes on as before: the same trail, every byte,
// the same end (the script's failing capture service), and nothing asked of the missing library.
TEST_P(WineWithoutASystemLibrary, NothingChanges)
{
    const MissingLibrary& c = GetParam();
    EngineRun run("pace realtime\nquiet\npacket 480 x 100\nend fail 0x88890004\n");
    run.launch.env["WINEDEBUG"] = "-all,+relay";
    run.launch.env["WINEDLLOVERRIDES"] = std::string("mscoree,mshtml,winemenubuilder.exe=;mmdevapi=n;") + c.overrides;
    const ProcessResult r = run.Run();
    EXPECT_EQ(r.status, 1);
    const RelayRun relay = SplitRelay(r.err);
    EXPECT_TRUE(Matches(relay.trail, SetUpTrail() + Escape(Crlf("[err] GetNextPacketSize: 0x88890004\n")))) << relay.trail;
    EXPECT_TRUE(Matches(Joined(relay.calls), c.calls)) << Joined(relay.calls);
    EXPECT_EQ(r.out.size(), 48000u * 8);
    EXPECT_TRUE(HasLine(run.record, DeliveredLine(r.out))) << RecordText(run.record);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WineWithoutASystemLibrary,
    ::testing::Values(MissingLibrary{"Winmm", "winmm=d",
                                     kOptOutCalls + LoadCalls("winmm.dll", false) + LoadCalls("avrt.dll", true) + kTaskCalls},
                      MissingLibrary{"Avrt", "avrt=d",
                                     kOptOutCalls + LoadCalls("winmm.dll", true) + kTimeBeginCalls +
                                         LoadCalls("avrt.dll", false) + kTimeEndCalls}),
    [](const ::testing::TestParamInfo<MissingLibrary>& info) { return std::string(info.param.name); });

} // namespace
