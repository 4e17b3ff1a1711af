#include "platform/engines/loopback/reconnecting_session.h"

std::unique_ptr<ReconnectingSession> ReconnectingSession::Connect(ServerConnector connect, ReconnectTiming timing)
{
    std::unique_ptr<ReconnectingSession> session(new ReconnectingSession(std::move(connect), timing));
    session->server_ = session->connect_(*session->timeline_);
    return session->server_ ? std::move(session) : nullptr;
}

ReconnectingSession::ReconnectingSession(ServerConnector connect, ReconnectTiming timing)
    : connect_(std::move(connect)), timing_(timing), timeline_(std::make_unique<Timeline>())
{
}

ReconnectingSession::~ReconnectingSession()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (watcher_.joinable()) {
        watcher_.join();
    }
    server_.reset(); // its taps leave the timeline before the timeline goes
}

void ReconnectingSession::StartTapping()
{
    if (watcher_.joinable()) {
        return;
    }
    server_->StartTapping();
    watcher_ = std::thread([this] { Watch(); });
}

void ReconnectingSession::Watch()
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point lostAt{};
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, server_ ? timing_.watch : timing_.retry, [this] { return stopping_; });
        if (stopping_) {
            return;
        }
        lock.unlock();
        if (server_ && server_->Lost()) {
            // Its taps leave the timeline now: what they delivered still comes out, then the
            // local clock writes silence until a server answers again.
            server_.reset();
            lostAt = Clock::now();
        }
        if (!server_) {
            std::unique_ptr<ServerSession> next = connect_(*timeline_);
            if (next) {
                next->StartTapping();
                server_ = std::move(next);
            } else if (Clock::now() - lostAt >= timing_.bound) {
                failed_.store(true);
                // Nothing more to do, but the thread stays until the session goes: the tool keeps
                // its audio client to the end, and a thread that ended unjoined is a leak.
                lock.lock();
                wake_.wait(lock, [this] { return stopping_; });
                return;
            }
        }
        lock.lock();
    }
}
