// The layer's session notifications against a real server, in this process as a program that
// follows an app uses them: a registered sink is told when a player's stream appears (with a
// session of the player's process), is resumed, and goes, is told nothing once it is unregistered, and
// the manager's release ends the watcher that told it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/resource.h>
#include <string>
#include <thread>
#include <vector>

#include "platform/engines/com_object.h"
#include "platform/platform.h"
#include "tests/pulse/capture_fixture.h"

namespace {

using std::chrono::milliseconds;

// A normal wait is well under a second; this is only against a hang.
constexpr auto kWatchdog = std::chrono::seconds(10);

// Records every session it is told of: the pid the session answers (0 where the process is not
// known) and whether it is active ("+" in the failure messages). A slow sink takes a while over each call, so that a call can be caught under way.
class RecordingSink final : public ComObject<IAudioSessionNotification, IID_IAudioSessionNotification> {
public:
    explicit RecordingSink(milliseconds slowness = milliseconds(0)) : slowness_(slowness) {}

    HRESULT STDMETHODCALLTYPE OnSessionCreated(IAudioSessionControl* session) override
    {
        Call told;
        IAudioSessionControl2* control = nullptr;
        if (session != nullptr &&
            session->QueryInterface(IID_IAudioSessionControl2, reinterpret_cast<void**>(&control)) == S_OK) {
            control->GetProcessId(&told.pid);
            AudioSessionState state = AudioSessionStateExpired;
            control->GetState(&state);
            told.active = state == AudioSessionStateActive;
            control->Release();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            inCall_ = true;
            told_.push_back(told);
        }
        changed_.notify_all();
        std::this_thread::sleep_for(slowness_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            inCall_ = false;
        }
        return S_OK;
    }

    // Whether, within the watchdog, it is told (after the first `from` calls) a session whose pid is
    // `pid` (and that is active or not, when asked).
    bool WaitFor(DWORD pid, size_t from, std::optional<bool> active = std::nullopt)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kWatchdog, [&] {
            for (size_t i = from; i < told_.size(); ++i) {
                if (told_[i].pid == pid && (!active || told_[i].active == *active)) {
                    return true;
                }
            }
            return false;
        });
    }
    bool WaitInCall()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kWatchdog, [&] { return inCall_; });
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return told_.size();
    }
    bool InCall()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return inCall_;
    }
    std::string Told()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text;
        for (const Call& told : told_) {
            text += std::to_string(told.pid) + (told.active ? "+ " : " ");
        }
        return text;
    }
    // Its references as they stand (one more and one fewer).
    ULONG References()
    {
        AddRef();
        return Release();
    }

private:
    struct Call {
        DWORD pid = 0;
        bool active = false;
    };
    milliseconds slowness_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> told_;
    bool inCall_ = false;
};

size_t ThreadCount()
{
    size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            count += entry->d_name[0] != '.';
        }
        closedir(tasks);
    }
    return count;
}

// This process reaches the server harkwire does in this suite's runs; natively by forcing PipeWire,
// since the players started from here need the PulseAudio server that ToolEnvironment hides.
void ChooseServerAsHarkwireDoes()
{
    for (const auto& [name, value] : ToolEnvironment(Kind())) {
        if (name != "PULSE_SERVER") {
            setenv(name.c_str(), value.c_str(), 1);
        }
    }
    if (ToolCapturesNatively(Kind())) {
        setenv("HARKWIRE_AUDIO", "pipewire", 1);
    }
}

// The session manager of the default render device, as a program asks for it.
IAudioSessionManager2* DefaultSessionManager()
{
    IMMDeviceEnumerator* enumerator = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                               reinterpret_cast<void**>(&enumerator)),
              S_OK);
    if (enumerator == nullptr) {
        return nullptr;
    }
    IMMDevice* device = nullptr;
    EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device), S_OK);
    enumerator->Release();
    if (device == nullptr) {
        return nullptr;
    }
    IAudioSessionManager2* manager = nullptr;
    EXPECT_EQ(device->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&manager)),
              S_OK);
    device->Release();
    return manager;
}

class SessionNotifications : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        ChooseServerAsHarkwireDoes();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        initialized_ = true;
    }
    void TearDown() override
    {
        ServerTest::TearDown();
        if (initialized_) {
            CoUninitialize();
        }
        // The players of later tests find their server again.
        unsetenv("HARKWIRE_AUDIO");
        server_->Export();
    }

    IAudioSessionManager2* Manager() { return DefaultSessionManager(); }
    // Whether the manager's sessions now include one of `pid`.
    static bool Listed(IAudioSessionManager2* manager, DWORD pid)
    {
        IAudioSessionEnumerator* sessions = nullptr;
        if (manager->GetSessionEnumerator(&sessions) != S_OK) {
            return false;
        }
        int count = 0;
        sessions->GetCount(&count);
        bool found = false;
        for (int i = 0; i < count; ++i) {
            IAudioSessionControl* session = nullptr;
            IAudioSessionControl2* control = nullptr;
            DWORD owner = 0;
            if (sessions->GetSession(i, &session) == S_OK &&
                session->QueryInterface(IID_IAudioSessionControl2, reinterpret_cast<void**>(&control)) == S_OK) {
                control->GetProcessId(&owner);
                control->Release();
            }
            if (session != nullptr) {
                session->Release();
            }
            found = found || owner == pid;
        }
        sessions->Release();
        return found;
    }
    pid_t Tone(double hz) { return Play({Player(), std::to_string(hz), "30"}); }
    void Stop(pid_t player)
    {
        kill(player, SIGTERM);
        Reap(player);
        std::erase(players_, player);
    }

    bool initialized_ = false;
};

TEST_F(SessionNotifications, ASinkIsToldWhenAPlayersStreamAppearsAndWhenItGoes)
{
    IAudioSessionManager2* manager = Manager();
    ASSERT_NE(manager, nullptr);
    RecordingSink* sink = new RecordingSink;
    ASSERT_EQ(manager->RegisterSessionNotification(sink), S_OK);
    EXPECT_EQ(sink->Count(), 0u) << "told of nothing that changed: " << sink->Told();

    const pid_t player = Tone(440);
    ASSERT_TRUE(sink->WaitFor(static_cast<DWORD>(player), 0)) << "told: " << sink->Told();
    // Then it goes: told with a session of no known process, once the server has dropped it.
    const size_t before = sink->Count();
    Stop(player);
    ASSERT_TRUE(sink->WaitFor(0, before)) << "told: " << sink->Told();
    EXPECT_FALSE(Listed(manager, static_cast<DWORD>(player)));

    EXPECT_EQ(manager->UnregisterSessionNotification(sink), S_OK);
    EXPECT_EQ(manager->UnregisterSessionNotification(sink), E_INVALIDARG);
    EXPECT_EQ(sink->References(), 1u);
    EXPECT_EQ(manager->Release(), 0u);
    sink->Release();
}

TEST_F(SessionNotifications, ASinkIsToldWhenAStreamIsResumed)
{
    IAudioSessionManager2* manager = Manager();
    ASSERT_NE(manager, nullptr);
    RecordingSink* sink = new RecordingSink;
    ASSERT_EQ(manager->RegisterSessionNotification(sink), S_OK);

    const pid_t player = Play({HARKWIRE_CORKED_PLAYER});
    ASSERT_TRUE(sink->WaitFor(static_cast<DWORD>(player), 0, false)) << "told: " << sink->Told();
    const size_t paused = sink->Count();
    kill(player, SIGUSR1);
    EXPECT_TRUE(sink->WaitFor(static_cast<DWORD>(player), paused, true)) << "told: " << sink->Told();

    EXPECT_EQ(manager->Release(), 0u);
    sink->Release();
}

TEST_F(SessionNotifications, UnregisterWaitsOutACallUnderWayAndNoneComesAfter)
{
    IAudioSessionManager2* manager = Manager();
    ASSERT_NE(manager, nullptr);
    RecordingSink* slow = new RecordingSink(milliseconds(300));
    RecordingSink* other = new RecordingSink;
    ASSERT_EQ(manager->RegisterSessionNotification(slow), S_OK);
    ASSERT_EQ(manager->RegisterSessionNotification(other), S_OK);

    Tone(440);
    ASSERT_TRUE(slow->WaitInCall()) << "told: " << slow->Told();
    EXPECT_EQ(manager->UnregisterSessionNotification(slow), S_OK);
    EXPECT_FALSE(slow->InCall());
    const size_t told = slow->Count();

    // The other sink still hears of what changes; the unregistered one never again.
    const size_t before = other->Count();
    const pid_t second = Tone(880);
    ASSERT_TRUE(other->WaitFor(static_cast<DWORD>(second), before)) << "told: " << other->Told();
    const size_t playing = other->Count();
    StopPlayers();
    ASSERT_TRUE(other->WaitFor(0, playing)) << "told: " << other->Told();
    EXPECT_EQ(slow->Count(), told) << "told after unregistering: " << slow->Told();
    EXPECT_EQ(slow->References(), 1u);

    EXPECT_EQ(manager->Release(), 0u);
    slow->Release();
    other->Release();
}

TEST_F(SessionNotifications, ReleasingTheManagerEndsItsWatcherAndReleasesItsSinks)
{
    // Once over, so that whatever the client library keeps for the process is there before counting.
    const auto cycle = [this](RecordingSink* sink) {
        IAudioSessionManager2* manager = Manager();
        ASSERT_NE(manager, nullptr);
        ASSERT_EQ(manager->RegisterSessionNotification(sink), S_OK);
        EXPECT_EQ(sink->References(), 2u);
        EXPECT_EQ(manager->Release(), 0u);
    };
    RecordingSink* sink = new RecordingSink;
    cycle(sink);
    const size_t threads = ThreadCount();
    cycle(sink);
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_EQ(sink->References(), 1u);
    // Nothing is told once the manager has gone.
    const size_t told = sink->Count();
    const pid_t player = Tone(440);
    IAudioSessionManager2* manager = Manager();
    ASSERT_NE(manager, nullptr);
    for (auto start = std::chrono::steady_clock::now();
         !Listed(manager, static_cast<DWORD>(player)) && std::chrono::steady_clock::now() - start < kWatchdog;) {
        std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_TRUE(Listed(manager, static_cast<DWORD>(player)));
    manager->Release();
    EXPECT_EQ(sink->Count(), told);
    sink->Release();
}

// The server goes away under a watcher: its sinks are told once (a program then looks again and
// finds the failure), and it sleeps from then on.
TEST(SessionNotificationsServerGone, TheSinksAreToldOnceAndTheWatcherSleeps)
{
    AudioServer server(Kind(), MakeTempDir("pulse-gone"));
    ASSERT_TRUE(server.Start()) << server.Why();
    server.Export();
    ChooseServerAsHarkwireDoes();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IAudioSessionManager2* manager = DefaultSessionManager();
    ASSERT_NE(manager, nullptr);
    RecordingSink* sink = new RecordingSink;
    ASSERT_EQ(manager->RegisterSessionNotification(sink), S_OK);

    server.KillSoundServer();
    EXPECT_TRUE(sink->WaitFor(0, 0)) << "told: " << sink->Told();
    const size_t told = sink->Count();
    const auto cpuSeconds = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    const double before = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // A loop that spins on the dead connection would take the whole second.
    EXPECT_LT(cpuSeconds() - before, 0.5);
    EXPECT_EQ(sink->Count(), told) << "told: " << sink->Told();

    EXPECT_EQ(manager->Release(), 0u);
    EXPECT_EQ(sink->References(), 1u);
    sink->Release();
    CoUninitialize();
    unsetenv("HARKWIRE_AUDIO");
}

} // namespace
