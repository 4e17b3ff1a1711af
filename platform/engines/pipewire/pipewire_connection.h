// A connection to the PipeWire daemon on the default remote (PIPEWIRE_REMOTE, else the runtime
// directory's socket), run on its own pw_thread_loop thread. It never starts a daemon and never
// waits on one without a bound: a daemon that does not answer a round trip in time counts as none.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/engines/pipewire/pipewire_library.h"

class PipeWireConnection {
public:
    // Null when no daemon answers. A capture takes its deliveries on a real-time thread (PipeWire's
    // client-rt.conf set-up); a connection that only reads the registry needs none.
    enum class Purpose { Capture, Registry };
    static std::unique_ptr<PipeWireConnection> Open(const PipeWireLibrary& pw, Purpose purpose = Purpose::Capture);
    ~PipeWireConnection();
    PipeWireConnection(const PipeWireConnection&) = delete;
    PipeWireConnection& operator=(const PipeWireConnection&) = delete;

    // The library this connection was made with, for whatever is done over it.
    const PipeWireLibrary& Library() const { return pw_; }
    pw_thread_loop* Loop() const { return loop_; }
    pw_core* Core() const { return core_; }
    // The registry id of this connection's own client object; SPA_ID_INVALID if the daemon did
    // not say.
    uint32_t OwnClient() const { return ownClient_; }
    // The daemon went away (or the connection broke).
    bool Lost() const { return lost_.load(); }
    // With the loop locked: whether the daemon answers a round trip within `timeoutNs`.
    bool RoundTrip(int64_t timeoutNs);

private:
    explicit PipeWireConnection(const PipeWireLibrary& pw) : pw_(pw) {}
    static void OnDone(void* self, uint32_t id, int seq);
    static void OnError(void* self, uint32_t id, int seq, int result, const char* message);
    static const pw_core_events kCoreEvents;

    const PipeWireLibrary& pw_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    spa_hook coreListener_{};
    bool listening_ = false;
    int doneSeq_ = -1; // loop thread, under the lock
    uint32_t ownClient_ = SPA_ID_INVALID;
    std::atomic<bool> lost_{false};
};
