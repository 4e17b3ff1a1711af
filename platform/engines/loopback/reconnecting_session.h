// A capture that outlives its server connection. A sound server that restarts (a crash, the user's
// `systemctl --user restart pipewire ...` or `pulseaudio -k`) is an outage, not an end: the
// timeline stays on the local clock, writing silence while no server answers, and a thread of this
// session's own connects again as soon as one does (every kRetryInterval, as at the start) and
// taps its streams, which are decided afresh (a stream is taken only once its owner is known).
// When no server has answered for the bound (10 s), the capture has failed: Lost().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/engines/loopback/capture_session.h"
#include "platform/engines/loopback/server_session.h"

// Connects to a server, its taps feeding `frames`; null when none answers.
using ServerConnector = std::function<std::unique_ptr<ServerSession>(Timeline& frames)>;

struct ReconnectTiming {
    std::chrono::milliseconds watch{50};    // how often a live connection is checked
    std::chrono::milliseconds retry{100};   // between attempts to connect while none answers
    std::chrono::milliseconds bound{10000}; // no server for this long: the capture fails
};

class ReconnectingSession final : public CaptureSession {
public:
    // `connect` makes the first connection now; null when no server answers.
    static std::unique_ptr<ReconnectingSession> Connect(ServerConnector connect, ReconnectTiming timing = {});
    ~ReconnectingSession() override;
    ReconnectingSession(const ReconnectingSession&) = delete;
    ReconnectingSession& operator=(const ReconnectingSession&) = delete;

    void StartTapping() override;
    bool Lost() const override { return failed_.load(); }
    Timeline& Frames() override { return *timeline_; }

private:
    ReconnectingSession(ServerConnector connect, ReconnectTiming timing);
    void Watch();

    ServerConnector connect_;
    ReconnectTiming timing_;
    std::unique_ptr<Timeline> timeline_; // outlives every connection
    std::unique_ptr<ServerSession> server_; // the watching thread's once it runs
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false; // under mutex_
    std::thread watcher_;
};
