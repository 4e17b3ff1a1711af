// Listing the sink inputs of a PulseAudio server (or PipeWire's): one connection, one request. And
// watching them: a connection of its own subscribed to the server's sink input events.
#include <atomic>
#include <thread>

#include "platform/engines/loopback/property_numbers.h"
#include "platform/engines/sessions/stream_listing.h"

namespace {

// A live server answers in a few milliseconds even when busy; one that takes this long is stuck,
// and counts as none (as a PipeWire daemon does).
constexpr pa_usec_t kAnswerWaitUsec = 2 * PA_USEC_PER_SEC;

// What a sink input's properties say of its process. A malformed pid counts as none; such a
// stream fits no process.
StreamClaim ClaimOf(const PulseLibrary& pa, const pa_sink_input_info& info)
{
    StreamClaim claim;
    claim.saidPid = ParseProcessId(pa.proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID));
    const char* binary = pa.proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    claim.saidBinary = binary != nullptr ? binary : "";
    return claim;
}

// One connection to the default server on a loop of its own, run by whoever owns it.
class PulseConnection {
public:
    explicit PulseConnection(const PulseLibrary& pa) : pa_(pa) {}
    ~PulseConnection()
    {
        if (context_ != nullptr) {
            pa_.context_disconnect(context_);
            pa_.context_unref(context_);
        }
        if (loop_ != nullptr) {
            pa_.mainloop_free(loop_);
        }
    }
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    bool Connect()
    {
        loop_ = pa_.mainloop_new();
        if (loop_ == nullptr) {
            return false;
        }
        pa_proplist* props = pa_.proplist_new();
        pa_.proplist_sets(props, PA_PROP_APPLICATION_NAME, "harkwire-list");
        context_ = pa_.context_new_with_proplist(pa_.mainloop_get_api(loop_), "harkwire-list", props);
        pa_.proplist_free(props);
        if (context_ == nullptr || pa_.context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return false;
        }
        const pa_usec_t deadline = pa_.rtclock_now() + kAnswerWaitUsec;
        pa_context_state_t state;
        while ((state = pa_.context_get_state(context_)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state)) {
            if (!Turn(deadline)) {
                return false;
            }
        }
        return state == PA_CONTEXT_READY;
    }

    // Turns the loop until `op` has ended or the server is stuck; whether it was done. Unrefs it.
    bool Finish(pa_operation* op, pa_usec_t deadline)
    {
        while (pa_.operation_get_state(op) == PA_OPERATION_RUNNING && PA_CONTEXT_IS_GOOD(pa_.context_get_state(context_))) {
            if (!Turn(deadline)) {
                break;
            }
        }
        const bool done = pa_.operation_get_state(op) == PA_OPERATION_DONE;
        pa_.operation_unref(op);
        return done;
    }

    const PulseLibrary& pa_;
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;

private:
    // One turn of the loop, waiting for events no later than `deadline`; false once it has passed
    // (or the loop failed).
    bool Turn(pa_usec_t deadline)
    {
        const pa_usec_t now = pa_.rtclock_now();
        if (now >= deadline) {
            return false;
        }
        return pa_.mainloop_prepare(loop_, static_cast<int>(deadline - now)) >= 0 && pa_.mainloop_poll(loop_) >= 0 &&
               pa_.mainloop_dispatch(loop_) >= 0;
    }
};

class PulseLister final : public StreamLister {
public:
    explicit PulseLister(const PulseLibrary& pa) : connection_(pa) {}

    bool Connect() { return connection_.Connect(); }

    bool List(std::vector<ListedStream>* streams) override
    {
        const PulseLibrary& pa = connection_.pa_;
        Found found{pa, {}, {}};
        pa_operation* op = pa.context_get_sink_input_info_list(connection_.context_, &PulseLister::OnSinkInput, &found);
        if (op == nullptr) {
            return false;
        }
        // The request goes out on the loop's next turn; while the server answers, which processes
        // live in nested PID namespaces.
        pa.mainloop_iterate(connection_.loop_, 0, nullptr);
        const std::vector<NestedProcess> nested = ReadNestedProcesses();
        if (!connection_.Finish(op, pa.rtclock_now() + kAnswerWaitUsec) || found.failed) {
            return false;
        }
        // PulseAudio records only what players say of themselves: nothing the kernel vouched for.
        const std::vector<StreamOwners> owners = ResolveOwners(found.claims, nested);
        streams->clear();
        for (size_t i = 0; i < owners.size(); ++i) {
            streams->push_back(ListedStream{owners[i], found.running[i]});
        }
        return true;
    }

    std::unique_ptr<StreamWatcher> Watch(StreamWatcher::Tell tell) override;

private:
    struct Found {
        const PulseLibrary& pa;
        std::vector<StreamClaim> claims;
        std::vector<bool> running;
        bool failed = false;
    };

    static void OnSinkInput(pa_context*, const pa_sink_input_info* info, int eol, void* data)
    {
        Found* found = static_cast<Found*>(data);
        if (eol < 0) {
            found->failed = true;
            return;
        }
        if (eol > 0 || info == nullptr) {
            return;
        }
        found->claims.push_back(ClaimOf(found->pa, *info));
        found->running.push_back(info->corked == 0);
    }

    PulseConnection connection_;
};

// The server's sink input events on a thread that sleeps in poll between them. A stream that
// appears or changes is looked up for its owners before it is told of.
class PulseWatcher final : public StreamWatcher {
public:
    PulseWatcher(const PulseLibrary& pa, Tell tell) : connection_(pa), tell_(std::move(tell)) {}
    ~PulseWatcher() override
    {
        if (thread_.joinable()) {
            stop_.store(true);
            connection_.pa_.mainloop_wakeup(connection_.loop_);
            thread_.join();
        }
        // Disconnecting would tell the state callback, on this thread.
        if (connection_.context_ != nullptr) {
            connection_.pa_.context_set_state_callback(connection_.context_, nullptr, nullptr);
            connection_.pa_.context_set_subscribe_callback(connection_.context_, nullptr, nullptr);
        }
    }

    // Connected and subscribed before it returns, so no change after it is missed.
    bool Start()
    {
        const PulseLibrary& pa = connection_.pa_;
        if (!connection_.Connect()) {
            return false;
        }
        pa.context_set_subscribe_callback(connection_.context_, &PulseWatcher::OnEvent, this);
        pa.context_set_state_callback(connection_.context_, &PulseWatcher::OnState, this);
        pa_operation* op = pa.context_subscribe(connection_.context_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
        if (op == nullptr || !connection_.Finish(op, pa.rtclock_now() + kAnswerWaitUsec)) {
            return false;
        }
        thread_ = std::thread([this] {
            // A server gone leaves the loop only the wake-up to wait for: it sleeps, it does not spin.
            while (!stop_.load() && connection_.pa_.mainloop_iterate(connection_.loop_, 1, nullptr) >= 0) {
            }
        });
        return true;
    }

private:
    static void OnEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* data)
    {
        PulseWatcher* watcher = static_cast<PulseWatcher*>(data);
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
            return;
        }
        if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
            watcher->tell_(StreamChange{});
            return;
        }
        pa_operation* op = watcher->connection_.pa_.context_get_sink_input_info(context, index, &PulseWatcher::OnInfo, data);
        if (op == nullptr) {
            watcher->tell_(StreamChange{});
            return;
        }
        watcher->connection_.pa_.operation_unref(op);
    }

    static void OnInfo(pa_context*, const pa_sink_input_info* info, int eol, void* data)
    {
        PulseWatcher* watcher = static_cast<PulseWatcher*>(data);
        if (eol > 0) {
            return;
        }
        // Gone again before its owners could be asked for: told all the same.
        StreamChange change;
        if (eol == 0 && info != nullptr) {
            change.stream.owners = ResolveOwners(ClaimOf(watcher->connection_.pa_, *info));
            change.stream.running = info->corked == 0;
        }
        watcher->tell_(change);
    }

    static void OnState(pa_context* context, void* data)
    {
        PulseWatcher* watcher = static_cast<PulseWatcher*>(data);
        if (!PA_CONTEXT_IS_GOOD(watcher->connection_.pa_.context_get_state(context)) && !watcher->lost_) {
            watcher->lost_ = true;
            StreamChange change;
            change.serverLost = true;
            watcher->tell_(change);
        }
    }

    PulseConnection connection_;
    Tell tell_;
    bool lost_ = false; // loop thread
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::unique_ptr<StreamWatcher> PulseLister::Watch(StreamWatcher::Tell tell)
{
    auto watcher = std::make_unique<PulseWatcher>(connection_.pa_, std::move(tell));
    if (!watcher->Start()) {
        return nullptr;
    }
    return watcher;
}

} // namespace

std::unique_ptr<StreamLister> ConnectPulseLister(const PulseLibrary& pa)
{
    auto lister = std::make_unique<PulseLister>(pa);
    if (!lister->Connect()) {
        return nullptr;
    }
    return lister;
}
