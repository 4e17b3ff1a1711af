// The pump thread's registration with the multimedia class scheduler: the layer's avrt.dll keeps the
// books of registrations as Windows answers them, and the tool registers the pump as an "Audio" task
// and takes it back, silently, or goes on without avrt as before.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

#include "capture/pump_scheduling.h"
#include "platform/host/layer_hooks.h"
#include "tests/support/stderr_capture.h"

namespace {

// Every test leaves the hooks as it found them.
class PumpScheduling : public testing::Test {
protected:
    void SetUp() override
    {
        saved_ = HostHooks();
        HostHooks().onAvrtCall = [](const char* line) { Calls().push_back(line); };
        Calls().clear();
    }
    void TearDown() override { HostHooks() = saved_; }
    static std::vector<std::string>& Calls()
    {
        static std::vector<std::string> calls;
        return calls;
    }

private:
    HostLayerHooks saved_;
};

TEST_F(PumpScheduling, LayerRefusesUnknownClassesAndHandlesItDidNotGive)
{
    DWORD index = 0;
    EXPECT_EQ(AvSetMmThreadCharacteristicsW(L"Loud Music", &index), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_TASK_NAME);
    EXPECT_EQ(AvSetMmThreadCharacteristicsW(nullptr, &index), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_TASK_NAME);
    EXPECT_EQ(AvSetMmThreadCharacteristicsW(L"Audio", nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(index, 0u);

    const HANDLE task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &index);
    ASSERT_NE(task, nullptr);
    EXPECT_NE(index, 0u);
    EXPECT_EQ(AvRevertMmThreadCharacteristics(task), TRUE);
    EXPECT_EQ(AvRevertMmThreadCharacteristics(task), FALSE) << "taken back twice";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    int notATask = 0;
    EXPECT_EQ(AvRevertMmThreadCharacteristics(&notATask), FALSE);
    EXPECT_EQ(Calls().size(), 7u);
}

TEST_F(PumpScheduling, PumpIsAnAudioTaskUntilItIsTakenBackAndNothingIsWritten)
{
    StderrCapture err;
    const PumpThreadTask registration = BeginPumpThreadTask();
    ASSERT_NE(registration.task, nullptr);
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].rfind("AvSetMmThreadCharacteristicsW Audio -> task ", 0), 0u) << Calls()[0];
    EndPumpThreadTask(registration);
    EXPECT_EQ(Calls().back(), "AvRevertMmThreadCharacteristics -> 1");
    EXPECT_EQ(Calls().size(), 2u);
    EXPECT_EQ(err.Finish(), "");
}

int PolicyOfThisThread()
{
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    return policy;
}

// Whether this process may run a thread at a real-time priority (root, or RLIMIT_RTPRIO above 0):
// asked of a thread of its own, set back at once.
bool MayRunRealTime()
{
    bool may = false;
    std::thread([&] {
        sched_param param{};
        param.sched_priority = sched_get_priority_min(SCHED_RR);
        may = pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
        param.sched_priority = 0;
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    }).join();
    return may;
}

// A device fed from the registered thread goes silent when ordinary work holds it back: the layer
// raises it as the class scheduler does, where the process may, and puts it back when taken back.
TEST_F(PumpScheduling, ARegisteredThreadRunsAheadOfOrdinaryWorkUntilTakenBack)
{
    const bool may = MayRunRealTime();
    int before = -1, during = -1, after = -1;
    std::thread([&] {
        before = PolicyOfThisThread();
        const PumpThreadTask registration = BeginPumpThreadTask();
        during = PolicyOfThisThread();
        EndPumpThreadTask(registration);
        after = PolicyOfThisThread();
    }).join();
    EXPECT_EQ(before, SCHED_OTHER);
    EXPECT_EQ(during, may ? SCHED_RR : SCHED_OTHER) << (may ? "real-time allowed" : "real-time not allowed");
    EXPECT_EQ(after, SCHED_OTHER);
}

TEST_F(PumpScheduling, WithoutAvrtNothingIsAskedOrGivenBack)
{
    HostHooks().avrtAbsent = true;
    StderrCapture err;
    const PumpThreadTask registration = BeginPumpThreadTask();
    EXPECT_EQ(registration.task, nullptr);
    EXPECT_EQ(registration.revert, nullptr);
    EndPumpThreadTask(registration);
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(err.Finish(), "");
}

} // namespace
