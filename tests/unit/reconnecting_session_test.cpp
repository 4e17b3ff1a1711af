// The reconnecting session over stand-in server connections: a lost connection's taps leave the
// timeline, a server that answers again is tapped, attempts are spaced while none answers, and the
// capture fails once none has answered for the bound, not before.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/engines/loopback/reconnecting_session.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the stand-in servers share with the test.
struct World {
    std::atomic<bool> answering{true};
    std::atomic<bool> lost{false}; // the connection made last is lost
    std::atomic<int> attempts{0}, live{0}, tapping{0};
};

class StandInServer final : public ServerSession {
public:
    StandInServer(Timeline& timeline, World& world) : timeline_(timeline), world_(world) { ++world_.live; }
    ~StandInServer() override
    {
        if (tapping_) {
            timeline_.RemoveTap(tap_);
            --world_.tapping;
        }
        --world_.live;
    }
    void StartTapping() override
    {
        tap_ = timeline_.AddTap();
        tapping_ = true;
        ++world_.tapping;
    }
    bool Lost() const override { return world_.lost.load(); }

private:
    Timeline& timeline_;
    World& world_;
    uint64_t tap_ = 0;
    bool tapping_ = false;
};

ServerConnector StandIn(World& world)
{
    return [&world](Timeline& timeline) -> std::unique_ptr<ServerSession> {
        ++world.attempts;
        if (!world.answering) {
            return nullptr;
        }
        world.lost = false;
        return std::make_unique<StandInServer>(timeline, world);
    };
}

bool WaitUntil(const std::function<bool()>& condition, milliseconds timeout = milliseconds(5000))
{
    const Clock::time_point end = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

const ReconnectTiming kTiming{milliseconds(5), milliseconds(20), milliseconds(400)};

TEST(ReconnectingSession, NoServerAtTheStartIsNoSession)
{
    World world;
    world.answering = false;
    EXPECT_EQ(ReconnectingSession::Connect(StandIn(world), kTiming), nullptr);
    EXPECT_EQ(world.attempts, 1);
}

// Lost: the old connection and its tap go at once; while none answers, attempts are spaced by the
// retry interval (not a spin); the server that answers again is tapped; the capture never failed.
TEST(ReconnectingSession, LostConnectionIsReplacedWhenAServerAnswers)
{
    World world;
    std::unique_ptr<ReconnectingSession> session = ReconnectingSession::Connect(StandIn(world), kTiming);
    ASSERT_NE(session, nullptr);
    session->StartTapping();
    EXPECT_EQ(session->Frames().TapCount(), 1u);

    world.answering = false;
    world.lost = true;
    ASSERT_TRUE(WaitUntil([&] { return world.live == 0; })) << "the lost connection was kept";
    EXPECT_EQ(session->Frames().TapCount(), 0u) << "its tap still holds the timeline";
    const int before = world.attempts;
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(milliseconds(200));
    const double waited = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    EXPECT_LE(world.attempts - before, waited / 20 + 2) << "attempts were not spaced";
    EXPECT_FALSE(session->Lost());

    world.answering = true;
    ASSERT_TRUE(WaitUntil([&] { return world.tapping == 1; })) << "the server that answered again was not tapped";
    EXPECT_EQ(world.live, 1);
    EXPECT_EQ(session->Frames().TapCount(), 1u);
    // A return resets the bound: the capture runs on past it.
    std::this_thread::sleep_for(kTiming.bound + milliseconds(100));
    EXPECT_FALSE(session->Lost());
}

// No server for the bound: the capture fails then, and not before; a stop during an outage ends
// the watching thread at once.
TEST(ReconnectingSession, NoServerForTheBoundFailsTheCapture)
{
    World world;
    std::unique_ptr<ReconnectingSession> session = ReconnectingSession::Connect(StandIn(world), kTiming);
    ASSERT_NE(session, nullptr);
    session->StartTapping();
    world.answering = false;
    const Clock::time_point lostAt = Clock::now();
    world.lost = true;
    ASSERT_TRUE(WaitUntil([&] { return session->Lost(); })) << "still not failed long after the bound";
    EXPECT_GE(Clock::now() - lostAt, kTiming.bound);
    EXPECT_EQ(world.live, 0);


    World other;
    std::unique_ptr<ReconnectingSession> stopped = ReconnectingSession::Connect(StandIn(other), kTiming);
    ASSERT_NE(stopped, nullptr);
    stopped->StartTapping();
    other.answering = false;
    other.lost = true;
    ASSERT_TRUE(WaitUntil([&] { return other.live == 0; }));
    const Clock::time_point stop = Clock::now();
    stopped.reset();
    EXPECT_LT(Clock::now() - stop, milliseconds(1000)) << "the stop waited on the outage";
}

} // namespace
