// The layer's device enumerator where no sound server can be reached, and what COM answers around
// it. The answers with a server are the real-server tests' (tests/pulse).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "activation/audio_contract.h"
#include "platform/platform.h"

namespace {

// Each test runs with every server-locating variable pointed into a fresh empty directory and with
// COM initialized multithreaded; TearDown uninitializes COM, restores the variables and removes
// the directory.
class DeviceEnumeratorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp rewrites the trailing X's.
        char pattern[] = "/tmp/harkwire-noserver-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Every way a client finds a server points at an empty directory.
        Keep("XDG_RUNTIME_DIR", dir_);
        Keep("PULSE_SERVER", "unix:" + dir_ + "/native");
        Keep("PIPEWIRE_REMOTE", dir_ + "/pipewire-0");
        Keep("PULSE_CLIENTCONFIG", dir_ + "/client.conf");
        // Saved here so that each test may set it freely and TearDown restores it.
        Keep("HARKWIRE_AUDIO", "");
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    void TearDown() override
    {
        CoUninitialize();
        for (const auto& [name, value] : saved_) {
            // Variables that were absent before are unset again rather than left set to an empty
            // value.
            if (value.has_value) {
                setenv(name.c_str(), value.text.c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    void Keep(const std::string& name, const std::string& value)
    {
        // The old value is recorded before it is overwritten.
        const char* old = std::getenv(name.c_str());
        saved_.push_back({name, {old != nullptr, old != nullptr ? old : ""}});
        setenv(name.c_str(), value.c_str(), 1);
    }

    struct Saved {
        bool has_value;
        std::string text;
    };
    std::vector<std::pair<std::string, Saved>> saved_;
    std::string dir_;
};

TEST_F(DeviceEnumeratorTest, NoServerToReachIsTheAudioServiceNotRunning)
{
    // The same answer is expected with the engine left to choice and with each engine forced.
    for (const char* forced : {"", "pulse", "pipewire"}) {
        setenv("HARKWIRE_AUDIO", forced, 1);
        IMMDeviceEnumerator* enumerator = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   reinterpret_cast<void**>(&enumerator)),
                  S_OK);
        // Preset to a non-null value, so the check below shows that the failed call cleared its
        // out-parameter.
        IMMDeviceCollection* devices = reinterpret_cast<IMMDeviceCollection*>(0x1);
        EXPECT_EQ(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &devices), AUDCLNT_E_SERVICE_NOT_RUNNING)
            << forced;
        EXPECT_EQ(devices, nullptr);
        IMMDevice* device = reinterpret_cast<IMMDevice*>(0x1);
        EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device), AUDCLNT_E_SERVICE_NOT_RUNNING);
        EXPECT_EQ(device, nullptr);
        // A count of 0 shows that the test held the only reference.
        EXPECT_EQ(enumerator->Release(), 0u);
    }
}

// A socket that takes connections and never answers, as a hung server's would.
class SilentServer {
public:
    // Binds and listens but never accepts, so connections queue up to the backlog of 8 and get no
    // reply. The copy stops one byte short of sun_path, leaving the zeroed terminator in place.
    explicit SilentServer(const std::string& path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        // False if any step fails; the test asserts on it before relying on the socket.
        listening_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                     listen(fd_, 8) == 0;
    }
    ~SilentServer()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool Listening() const { return listening_; }

private:
    int fd_ = -1;
    bool listening_ = false;
};

TEST_F(DeviceEnumeratorTest, AServerThatNeverAnswersIsNone)
{
    // Each case forces one engine and points its own variable at the silent socket.
    const struct {
        const char* forced;
        const char* variable;
        std::string value;
    } cases[] = {
        {"pulse", "PULSE_SERVER", "unix:" + dir_ + "/silent"},
        {"pipewire", "PIPEWIRE_REMOTE", dir_ + "/silent"},
    };
    SilentServer silent(dir_ + "/silent");
    ASSERT_TRUE(silent.Listening());
    for (const auto& c : cases) {
        setenv("HARKWIRE_AUDIO", c.forced, 1);
        setenv(c.variable, c.value.c_str(), 1);
        IMMDeviceEnumerator* enumerator = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   reinterpret_cast<void**>(&enumerator)),
                  S_OK);
        IMMDeviceCollection* devices = nullptr;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &devices), AUDCLNT_E_SERVICE_NOT_RUNNING)
            << c.forced;
        // Given up after its 2 s wait; the bound here only guards against a hang.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.forced;
        enumerator->Release();
    }
}

TEST_F(DeviceEnumeratorTest, WhatNeedsNoServer)
{
    IMMDeviceEnumerator* enumerator = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                               reinterpret_cast<void**>(&enumerator)),
              S_OK);
    // The one device renders: there is nothing to capture from, and no server is asked.
    IMMDeviceCollection* devices = nullptr;
    // Capture asks for nothing from a server and yields an empty collection.
    ASSERT_EQ(enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, &devices), S_OK);
    // Preset to 9, so the 0 below shows that GetCount wrote it.
    UINT count = 9;
    EXPECT_EQ(devices->GetCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    IMMDevice* device = reinterpret_cast<IMMDevice*>(0x1);
    // Index 0 is out of range in an empty collection, and the out pointer is cleared.
    EXPECT_EQ(devices->Item(0, &device), E_INVALIDARG);
    EXPECT_EQ(device, nullptr);
    devices->Release();
    // A state mask of 0, a mask beyond the four device-state bits, a flow value past the known
    // ones and a null out pointer are each rejected before any server is sought.
    EXPECT_EQ(enumerator->EnumAudioEndpoints(eRender, 0, &devices), E_INVALIDARG);
    EXPECT_EQ(enumerator->EnumAudioEndpoints(eRender, 0x10, &devices), E_INVALIDARG);
    EXPECT_EQ(enumerator->EnumAudioEndpoints(static_cast<EDataFlow>(3), DEVICE_STATE_ACTIVE, &devices), E_INVALIDARG);
    EXPECT_EQ(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, nullptr), E_POINTER);
    EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, &device), E_NOTFOUND);

    // It is what it says it is, and nothing else.
    IUnknown* unknown = nullptr;
    // Asking for IUnknown adds a reference, released at once; asking for an unrelated interface
    // fails and clears the pointer.
    EXPECT_EQ(enumerator->QueryInterface(kIidUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    unknown->Release();
    EXPECT_EQ(enumerator->QueryInterface(IID_IAudioSessionManager2, reinterpret_cast<void**>(&unknown)), E_NOINTERFACE);
    EXPECT_EQ(unknown, nullptr);
    // A count of 0 confirms that the QueryInterface reference was given back.
    EXPECT_EQ(enumerator->Release(), 0u);
}

TEST_F(DeviceEnumeratorTest, CoCreateInstanceMakesOnlyWhatIsBuiltInAndOnlyInsideCom)
{
    void* object = reinterpret_cast<void*>(0x1);
    // An interface id passed as the class id names no class.
    EXPECT_EQ(CoCreateInstance(IID_IMMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, &object),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IAudioSessionControl2, &object),
              E_NOINTERFACE);
    // A local-server context alone finds nothing, since only the in-process object is made.
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_LOCAL_SERVER, IID_IMMDeviceEnumerator, &object),
              REGDB_E_CLASSNOTREG);
    IUnknown* outer = reinterpret_cast<IUnknown*>(0x1);
    // A non-null outer object asks for aggregation, which is refused.
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, outer, CLSCTX_ALL, IID_IMMDeviceEnumerator, &object),
              CLASS_E_NOAGGREGATION);
    // Once COM is uninitialized, creation fails and still clears the out pointer.
    CoUninitialize();
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, &object),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);
    // Initializing again balances the CoUninitialize in TearDown.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); // for TearDown
}

} // namespace
