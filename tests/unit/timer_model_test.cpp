// The layer's system timer and the tool's request for a fine one. Sleep ends on a tick of the
// model's clock: 15.625 ms apart unless the process has asked winmm for less, and on Windows 11 a process without visible
// windows has its requests ignored unless it opts out. The tool asks for 1 ms around the pump and
// gives it back, opting out first; without winmm or without the opt-out call it goes on as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <time.h>
#include <vector>

#include "capture/timer_resolution.h"
#include "platform/host/layer_hooks.h"
#include "tests/support/stderr_capture.h"

namespace {

constexpr long long kDefaultTickNs = 15625000;
constexpr long long kMs = 1000000;

long long NowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Every test leaves the process's timer and the hooks as it found them.
class TimerModel : public testing::Test {
protected:
    void SetUp() override
    {
        saved_ = HostHooks();
        HostHooks().onTimerCall = [](const char* line) { Calls().push_back(line); };
        Calls().clear();
        ASSERT_EQ(HostTimerTickNanoseconds(), kDefaultTickNs) << "an earlier test left a request behind";
    }
    void TearDown() override
    {
        // Back to the system's choice of throttling, then the hooks as they were.
        PROCESS_POWER_THROTTLING_STATE none{PROCESS_POWER_THROTTLING_CURRENT_VERSION, 0, 0};
        SetProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, &none, sizeof none);
        HostHooks() = saved_;
        EXPECT_EQ(HostTimerTickNanoseconds(), kDefaultTickNs);
    }
    static std::vector<std::string>& Calls()
    {
        static std::vector<std::string> calls;
        return calls;
    }

private:
    HostLayerHooks saved_;
};

TEST_F(TimerModel, WithoutARequestSleepEndsOnTheNextDefaultTick)
{
    Sleep(3);
    const long long from = HostModelClockNanoseconds();
    EXPECT_EQ(from % kDefaultTickNs, 0) << "every Sleep ends on a tick";
    for (const DWORD ms : {1u, 5u, 15u, 16u, 31u, 32u}) {
        const long long start = NowNs();
        const long long before = HostModelClockNanoseconds();
        Sleep(ms);
        const long long moved = HostModelClockNanoseconds() - before;
        // The next tick at or after the time asked for, from a start on a tick.
        EXPECT_EQ(moved, (ms * kMs + kDefaultTickNs - 1) / kDefaultTickNs * kDefaultTickNs) << "Sleep(" << ms << ")";
        EXPECT_GE(NowNs() - start, moved) << "the machine's clock waits as long";
    }
}

TEST_F(TimerModel, OneMillisecondRequestMakesSleepFiveTakeFive)
{
    ASSERT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(HostTimerTickNanoseconds(), 1 * kMs);
    Sleep(1); // onto a tick
    long long before = HostModelClockNanoseconds();
    long long start = NowNs();
    Sleep(5);
    EXPECT_EQ(HostModelClockNanoseconds() - before, 5 * kMs);
    EXPECT_GE(NowNs() - start, 5 * kMs);
    EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
    // Given back: the same Sleep(5) lasts a whole default tick again.
    Sleep(1);
    before = HostModelClockNanoseconds();
    start = NowNs();
    Sleep(5);
    EXPECT_EQ(HostModelClockNanoseconds() - before, kDefaultTickNs);
    EXPECT_GE(NowNs() - start, kDefaultTickNs);
}

TEST_F(TimerModel, SleepZeroGivesUpTheSliceAndMovesNoClock)
{
    const long long before = HostModelClockNanoseconds();
    Sleep(0);
    EXPECT_EQ(HostModelClockNanoseconds(), before);
}

TEST_F(TimerModel, RequestsAreCountedPerPeriodAndTheFinestCounts)
{
    EXPECT_EQ(timeBeginPeriod(0), TIMERR_NOCANDO);
    EXPECT_EQ(timeBeginPeriod(1000001), TIMERR_NOCANDO);
    EXPECT_EQ(timeEndPeriod(1), TIMERR_NOCANDO) << "nothing to take back";
    ASSERT_EQ(timeBeginPeriod(8), TIMERR_NOERROR);
    EXPECT_EQ(HostTimerTickNanoseconds(), 8 * kMs);
    ASSERT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
    ASSERT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(HostTimerTickNanoseconds(), 1 * kMs);
    EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(HostTimerTickNanoseconds(), 1 * kMs) << "one request of 1 ms is still there";
    EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(HostTimerTickNanoseconds(), 8 * kMs);
    EXPECT_EQ(timeEndPeriod(8), TIMERR_NOERROR);
    ASSERT_EQ(timeBeginPeriod(40), TIMERR_NOERROR);
    EXPECT_EQ(HostTimerTickNanoseconds(), kDefaultTickNs) << "a coarser request does not slow the timer";
    EXPECT_EQ(timeEndPeriod(40), TIMERR_NOERROR);
    EXPECT_EQ(Calls().front(), "timeBeginPeriod 0 -> 97");
    EXPECT_EQ(Calls().back(), "timeEndPeriod 40 -> 0");
}

TEST_F(TimerModel, ThrottledRequestsCountOnlyAfterTheOptOut)
{
    HostHooks().timerRequestsThrottled = true;
    ASSERT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(HostTimerTickNanoseconds(), kDefaultTickNs) << "ignored, as Windows 11 does for hidden windows";
    PROCESS_POWER_THROTTLING_STATE optOut{PROCESS_POWER_THROTTLING_CURRENT_VERSION,
                                          PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION, 0};
    ASSERT_TRUE(SetProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, &optOut, sizeof optOut));
    EXPECT_EQ(HostTimerTickNanoseconds(), 1 * kMs);
    // Asking for the throttling explicitly ignores the requests even where the system would not.
    HostHooks().timerRequestsThrottled = false;
    PROCESS_POWER_THROTTLING_STATE optIn{PROCESS_POWER_THROTTLING_CURRENT_VERSION,
                                         PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION,
                                         PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION};
    ASSERT_TRUE(SetProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, &optIn, sizeof optIn));
    EXPECT_EQ(HostTimerTickNanoseconds(), kDefaultTickNs);
    EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
}

TEST_F(TimerModel, SetProcessInformationRefusesWhatItDoesNotKnow)
{
    PROCESS_POWER_THROTTLING_STATE state{PROCESS_POWER_THROTTLING_CURRENT_VERSION,
                                         PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION, 0};
    EXPECT_FALSE(SetProcessInformation(GetCurrentProcess(), ProcessMemoryPriority, &state, sizeof state));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(SetProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state - 1));
    PROCESS_POWER_THROTTLING_STATE unknownBit{PROCESS_POWER_THROTTLING_CURRENT_VERSION, 0x8, 0};
    EXPECT_FALSE(SetProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, &unknownBit, sizeof unknownBit));
    PROCESS_POWER_THROTTLING_STATE stateOutsideControl{PROCESS_POWER_THROTTLING_CURRENT_VERSION, 0, 0x4};
    EXPECT_FALSE(SetProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, &stateOutsideControl,
                                       sizeof stateOutsideControl));
    EXPECT_FALSE(SetProcessInformation(reinterpret_cast<HANDLE>(0x1234), ProcessPowerThrottling, &state, sizeof state));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(TimerModel, SystemLibrariesAreFoundByNameInAnyCase)
{
    const HMODULE winmm = LoadLibraryExW(L"WinMM.DLL", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(winmm, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(winmm, "timeBeginPeriod")), reinterpret_cast<void*>(&timeBeginPeriod));
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(winmm, "timeEndPeriod")), reinterpret_cast<void*>(&timeEndPeriod));
    EXPECT_EQ(GetProcAddress(winmm, "timeGetTime"), nullptr);
    const HMODULE kernel = GetModuleHandleW(L"KERNEL32.dll");
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(kernel, "SetProcessInformation")),
              reinterpret_cast<void*>(&SetProcessInformation));

    HostHooks().winmmAbsent = true;
    HostHooks().setProcessInformationAbsent = true;
    EXPECT_EQ(LoadLibraryExW(L"winmm.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(GetProcAddress(kernel, "SetProcessInformation"), nullptr);
}

// ---- The tool's request -------------------------------------------------------------------------

TEST_F(TimerModel, CaptureAsksForOneMillisecondAndGivesItBackSilently)
{
    StderrCapture err;
    const TimePeriodFn giveBack = BeginCaptureTimerResolution();
    ASSERT_NE(giveBack, nullptr);
    EXPECT_EQ(HostTimerTickNanoseconds(), 1 * kMs);
    EndCaptureTimerResolution(giveBack);
    EXPECT_EQ(HostTimerTickNanoseconds(), kDefaultTickNs);
    EXPECT_EQ(Calls(), (std::vector<std::string>{
                           "SetProcessInformation ProcessPowerThrottling version=1 control=0x4 state=0x0 -> 1",
                           "timeBeginPeriod 1 -> 0", "timeEndPeriod 1 -> 0"}));
    EXPECT_EQ(err.Finish(), "");
}

TEST_F(TimerModel, CaptureRequestHoldsWhereTheSystemThrottlesHiddenProcesses)
{
    HostHooks().timerRequestsThrottled = true;
    const TimePeriodFn giveBack = BeginCaptureTimerResolution();
    ASSERT_NE(giveBack, nullptr);
    EXPECT_EQ(HostTimerTickNanoseconds(), 1 * kMs);
    EndCaptureTimerResolution(giveBack);
}

struct MissingCase {
    const char* name;
    bool winmmAbsent;
    bool setProcessInformationAbsent;
    bool throttled;
    long long tickDuringCapture;
    std::vector<std::string> calls;
};

class CaptureTimerWithoutSupport : public TimerModel, public testing::WithParamInterface<MissingCase> {};

// What is missing is skipped: no line, nothing to give back, and the rest still done.
TEST_P(CaptureTimerWithoutSupport, SkipsWhatIsMissingAndWritesNothing)
{
    const MissingCase& c = GetParam();
    HostHooks().winmmAbsent = c.winmmAbsent;
    HostHooks().setProcessInformationAbsent = c.setProcessInformationAbsent;
    HostHooks().timerRequestsThrottled = c.throttled;
    StderrCapture err;
    const TimePeriodFn giveBack = BeginCaptureTimerResolution();
    EXPECT_EQ(giveBack == nullptr, c.winmmAbsent);
    EXPECT_EQ(HostTimerTickNanoseconds(), c.tickDuringCapture);
    EndCaptureTimerResolution(giveBack);
    EXPECT_EQ(HostTimerTickNanoseconds(), kDefaultTickNs);
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(err.Finish(), "");
}

const std::string kOptOut = "SetProcessInformation ProcessPowerThrottling version=1 control=0x4 state=0x0 -> 1";

INSTANTIATE_TEST_SUITE_P(
    Table, CaptureTimerWithoutSupport,
    testing::Values(MissingCase{"NoWinmm", true, false, false, kDefaultTickNs, {kOptOut}},
                    MissingCase{"NoSetProcessInformation", false, true, false, 1 * kMs,
                                {"timeBeginPeriod 1 -> 0", "timeEndPeriod 1 -> 0"}},
                    MissingCase{"NoSetProcessInformationWhileThrottled", false, true, true, kDefaultTickNs,
                                {"timeBeginPeriod 1 -> 0", "timeEndPeriod 1 -> 0"}},
                    MissingCase{"Neither", true, true, false, kDefaultTickNs, {}}),
    [](const testing::TestParamInfo<MissingCase>& info) { return std::string(info.param.name); });

} // namespace
