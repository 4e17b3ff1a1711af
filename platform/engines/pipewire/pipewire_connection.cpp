#include "platform/engines/pipewire/pipewire_connection.h"

#include <cerrno>
#include <mutex>

namespace {

// A live daemon answers in a few milliseconds even when busy; one that takes this long is stuck.
constexpr int64_t kAnswerWaitNs = 2 * SPA_NSEC_PER_SEC;

} // namespace

const pw_core_events PipeWireConnection::kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = &PipeWireConnection::OnDone;
    events.error = &PipeWireConnection::OnError;
    return events;
}();

std::unique_ptr<PipeWireConnection> PipeWireConnection::Open(const PipeWireLibrary& pw, Purpose purpose)
{
    static std::once_flag initialized;
    std::call_once(initialized, [&pw] { pw.init(nullptr, nullptr); });

    std::unique_ptr<PipeWireConnection> connection(new PipeWireConnection(pw));
    connection->loop_ = pw.thread_loop_new("harkwire-pw", nullptr);
    if (connection->loop_ == nullptr) {
        return nullptr;
    }
    connection->context_ = pw.context_new(pw.thread_loop_get_loop(connection->loop_),
                                          // The real-time client set-up: the data thread that
                                          // takes the graph's deliveries gets a real-time
                                          // priority, as the server's own recorder's does; at an
                                          // ordinary one, a busy machine makes it miss a cycle.
                                          pw.properties_new(PW_KEY_APP_NAME, "harkwire", PW_KEY_CONFIG_NAME,
                                                            purpose == Purpose::Capture ? "client-rt.conf"
                                                                                        : "client.conf",
                                                            nullptr),
                                          0);
    if (connection->context_ == nullptr || pw.thread_loop_start(connection->loop_) < 0) {
        return nullptr;
    }
    pw.thread_loop_lock(connection->loop_);
    // Connecting to a socket nobody listens on fails here, at once.
    connection->core_ = pw.context_connect(connection->context_, nullptr, 0);
    bool answered = false;
    if (connection->core_ != nullptr) {
        pw_core_add_listener(connection->core_, &connection->coreListener_, &kCoreEvents, connection.get());
        connection->listening_ = true;
        answered = connection->RoundTrip(kAnswerWaitNs);
        // Bound by the time the daemon has answered.
        connection->ownClient_ = pw.proxy_get_bound_id(reinterpret_cast<pw_proxy*>(pw.core_get_client(connection->core_)));
    }
    pw.thread_loop_unlock(connection->loop_);
    return answered ? std::move(connection) : nullptr;
}

PipeWireConnection::~PipeWireConnection()
{
    if (loop_ == nullptr) {
        return;
    }
    pw_.thread_loop_lock(loop_);
    if (listening_) {
        spa_hook_remove(&coreListener_);
    }
    if (core_ != nullptr) {
        pw_.core_disconnect(core_);
    }
    pw_.thread_loop_unlock(loop_);
    pw_.thread_loop_stop(loop_);
    if (context_ != nullptr) {
        pw_.context_destroy(context_);
    }
    pw_.thread_loop_destroy(loop_);
}

bool PipeWireConnection::RoundTrip(int64_t timeoutNs)
{
    const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
    if (seq < 0) {
        return false;
    }
    timespec deadline;
    pw_.thread_loop_get_time(loop_, &deadline, timeoutNs);
    while (doneSeq_ != seq && !lost_.load()) {
        if (pw_.thread_loop_timed_wait_full(loop_, &deadline) == -ETIMEDOUT) {
            return false;
        }
    }
    return doneSeq_ == seq;
}

void PipeWireConnection::OnDone(void* self, uint32_t id, int seq)
{
    PipeWireConnection* connection = static_cast<PipeWireConnection*>(self);
    if (id == PW_ID_CORE) {
        connection->doneSeq_ = seq;
        connection->pw_.thread_loop_signal(connection->loop_, false);
    }
}

void PipeWireConnection::OnError(void* self, uint32_t id, int, int result, const char*)
{
    // Errors about single objects (a stream the daemon refused) are the session's affair; only a
    // broken connection ends the capture.
    PipeWireConnection* connection = static_cast<PipeWireConnection*>(self);
    if (id == PW_ID_CORE && result == -EPIPE) {
        connection->lost_.store(true);
        connection->pw_.thread_loop_signal(connection->loop_, false);
    }
}
