// The pump thread's registration with the multimedia class scheduler: the layer's avrt.dll keeps the
// books of registrations as Windows answers them, and the tool registers the pump as an "Audio" task
// and takes it back, silently, or goes on without avrt as before.
#include <gtest/gtest.h>

#include <string>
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
