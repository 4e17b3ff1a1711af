// Listing the sink inputs of a PulseAudio server (or PipeWire's): one connection, one request.
#include "platform/engines/loopback/property_numbers.h"
#include "platform/engines/sessions/stream_listing.h"

namespace {

// A live server answers in a few milliseconds even when busy; one that takes this long is stuck,
// and counts as none (as a PipeWire daemon does).
constexpr pa_usec_t kAnswerWaitUsec = 2 * PA_USEC_PER_SEC;

class PulseLister final : public StreamLister {
public:
    explicit PulseLister(const PulseLibrary& pa) : pa_(pa) {}
    ~PulseLister() override
    {
        if (context_ != nullptr) {
            pa_.context_disconnect(context_);
            pa_.context_unref(context_);
        }
        if (loop_ != nullptr) {
            pa_.mainloop_free(loop_);
        }
    }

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

    bool List(std::vector<ListedStream>* streams) override
    {
        Found found{pa_, {}, {}};
        pa_operation* op = pa_.context_get_sink_input_info_list(context_, &PulseLister::OnSinkInput, &found);
        if (op == nullptr) {
            return false;
        }
        // The request goes out on the loop's next turn; while the server answers, which processes
        // live in nested PID namespaces.
        pa_.mainloop_iterate(loop_, 0, nullptr);
        const std::vector<NestedProcess> nested = ReadNestedProcesses();
        const pa_usec_t deadline = pa_.rtclock_now() + kAnswerWaitUsec;
        while (pa_.operation_get_state(op) == PA_OPERATION_RUNNING && PA_CONTEXT_IS_GOOD(pa_.context_get_state(context_))) {
            if (!Turn(deadline)) {
                break;
            }
        }
        const bool done = pa_.operation_get_state(op) == PA_OPERATION_DONE && !found.failed;
        pa_.operation_unref(op);
        if (!done) {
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
        // A malformed pid counts as none; such a stream fits no process.
        StreamClaim claim;
        claim.saidPid = ParseProcessId(found->pa.proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID));
        const char* binary = found->pa.proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
        claim.saidBinary = binary != nullptr ? binary : "";
        found->claims.push_back(std::move(claim));
        found->running.push_back(info->corked == 0);
    }

    const PulseLibrary& pa_;
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

} // namespace

std::unique_ptr<StreamLister> ConnectPulseLister(const PulseLibrary& pa)
{
    auto lister = std::make_unique<PulseLister>(pa);
    if (!lister->Connect()) {
        return nullptr;
    }
    return lister;
}
