#include "platform/engines/pulse/pulse_session.h"

#include "platform/engines/loopback/property_numbers.h"
#include "platform/engines/loopback/start_trace.h"
#include "platform/engines/pulse/pulse_context.h"

#include <cstdlib>

namespace {

// Small fragments keep the added latency low; the server converts to this format.
constexpr uint32_t kFragmentFrames = 480; // 10 ms, as the reference client asks
const pa_sample_spec kTapSpec = {PA_SAMPLE_FLOAT32LE, kMixRate, kMixChannels};
// A sink with no low-latency reader may render in blocks of seconds, and a tap would see nothing
// until the block ends. A cheap low-latency reader on every sink's monitor keeps the blocks short.
const pa_sample_spec kPacerSpec = {PA_SAMPLE_U8, 8000, 1};
constexpr uint32_t kPacerFragmentBytes = 80; // 10 ms
constexpr pa_usec_t kPacingWaitUsec = 2500000; // longest block a sink renders, and a little more

pa_buffer_attr RecordAttr(uint32_t fragment)
{
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = fragment;
    return attr;
}

} // namespace

std::unique_ptr<PulseSession> PulseSession::Connect(const PulseLibrary& pa, pid_t target, bool exclude, Timeline& timeline)
{
    std::unique_ptr<PulseSession> session(new PulseSession(pa, target, exclude, timeline));
    if (!OpenPulseContext(pa, "harkwire", &PulseSession::OnContextState, session.get(), &session->mainloop_,
                          &session->context_)) {
        return nullptr;
    }
    // Before the capture's clock starts, the sinks are made to render in short blocks. The streams
    // are tapped meanwhile: a tap that waited for the pacers would come that much later to a
    // stream that plays already, and what it delivers before the clock starts is kept.
    StartTrace("pulse: context ready, pacing the sinks");
    session->OpenPacers();
    session->BeginTapping();
    const pa_usec_t deadline = pa.rtclock_now() + kPacingWaitUsec;
    while (!session->Paced() && !session->lost_.load() && pa.rtclock_now() < deadline) {
        pa.threaded_mainloop_unlock(session->mainloop_);
        pa.msleep(5);
        pa.threaded_mainloop_lock(session->mainloop_);
    }
    const bool lost = session->lost_.load();
    // A sink with a tap on it is kept in short blocks by the tap from now on.
    session->paced_ = true;
    for (const auto& entry : session->taps_) {
        session->ClosePacer(entry.second->sink);
    }
    pa.threaded_mainloop_unlock(session->mainloop_);
    return lost ? nullptr : std::move(session);
}

PulseSession::~PulseSession()
{
    if (mainloop_ == nullptr) {
        return;
    }
    pa_.threaded_mainloop_lock(mainloop_);
    closing_ = true;
    while (!taps_.empty()) {
        CloseTap(taps_.begin()->first);
    }
    while (!pacers_.empty()) {
        ClosePacer(pacers_.begin()->first);
    }
    ClosePulseContext(pa_, mainloop_, &context_);
}

void PulseSession::StartTapping()
{
    // The streams are tapped from the connection on (BeginTapping).
}

void PulseSession::BeginTapping()
{
    tree_.Refresh();
    pa_.context_set_subscribe_callback(context_, &PulseSession::OnSubscription, this);
    pa_operation* op = pa_.context_subscribe(context_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
    if (op != nullptr) {
        pa_.operation_unref(op);
    }
    Scan();
}

void PulseSession::OpenPacers()
{
    pa_operation* op = pa_.context_get_sink_info_list(context_, &PulseSession::OnPacerSinkInfo, this);
    if (op == nullptr) {
        pacersListed_ = true; // nothing to wait for
        return;
    }
    pa_.operation_unref(op);
}

void PulseSession::OnPacerSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* self)
{
    PulseSession* session = static_cast<PulseSession*>(self);
    if (eol != 0) {
        session->pacersListed_ = true;
        return;
    }
    if (info->monitor_source_name != nullptr) {
        session->OpenPacer(info->index, info->monitor_source_name);
    }
}

void PulseSession::OpenPacer(uint32_t sink, const char* monitor)
{
    if (pacers_.count(sink) != 0) {
        return;
    }
    pa_stream* pacer = pa_.stream_new(context_, "harkwire pacer", &kPacerSpec, nullptr);
    if (pacer == nullptr) {
        return;
    }
    pa_.stream_set_read_callback(pacer, &PulseSession::OnPacerRead, this);
    const pa_buffer_attr attr = RecordAttr(kPacerFragmentBytes);
    if (pa_.stream_connect_record(pacer, monitor, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
        pa_.stream_set_read_callback(pacer, nullptr, nullptr);
        pa_.stream_unref(pacer);
        return;
    }
    pacers_[sink] = pacer;
}

void PulseSession::ClosePacer(uint32_t sink)
{
    const auto found = pacers_.find(sink);
    if (found == pacers_.end()) {
        return;
    }
    pa_stream* pacer = found->second;
    pa_.stream_set_read_callback(pacer, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_.stream_get_state(pacer))) {
        pa_.stream_disconnect(pacer);
    }
    pa_.stream_unref(pacer);
    pacersHeard_.erase(pacer);
    pacers_.erase(found);
}

void PulseSession::OnPacerRead(pa_stream* stream, size_t, void* self)
{
    PulseSession* session = static_cast<PulseSession*>(self);
    const PulseLibrary& pa = session->pa_;
    while (pa.stream_readable_size(stream) > 0) {
        const void* bytes = nullptr;
        size_t length = 0;
        if (pa.stream_peek(stream, &bytes, &length) < 0 || length == 0) {
            break;
        }
        pa.stream_drop(stream);
    }
    session->pacersHeard_.insert(stream);
}

void PulseSession::OnContextState(pa_context* context, void* self)
{
    PulseSession* session = static_cast<PulseSession*>(self);
    const PulseLibrary& pa = session->pa_;
    if (!PA_CONTEXT_IS_GOOD(pa.context_get_state(context))) {
        session->lost_.store(true);
    }
    pa.threaded_mainloop_signal(session->mainloop_, 0);
}

void PulseSession::OnSubscription(pa_context*, pa_subscription_event_type_t, uint32_t, void* self)
{
    // New, changed (moved to another sink) or removed: look at every stream again.
    static_cast<PulseSession*>(self)->Scan();
}

// A scan lists the sinks (for their monitors), then the sink inputs, then applies the result.
// Events during a scan ask for one more scan after it.
void PulseSession::Scan()
{
    if (scanning_) {
        rescan_ = true;
        return;
    }
    scanning_ = true;
    monitors_.clear();
    candidates_.clear();
    pa_operation* op = pa_.context_get_sink_info_list(context_, &PulseSession::OnSinkInfo, this);
    if (op == nullptr) {
        scanning_ = false;
        return;
    }
    pa_.operation_unref(op);
}

void PulseSession::OnSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self)
{
    PulseSession* session = static_cast<PulseSession*>(self);
    const PulseLibrary& pa = session->pa_;
    if (eol < 0) {
        session->scanning_ = false;
        return;
    }
    if (eol == 0) {
        if (info->monitor_source_name != nullptr) {
            session->monitors_[info->index] = info->monitor_source_name;
        }
        return;
    }
    pa_operation* op = pa.context_get_sink_input_info_list(context, &PulseSession::OnSinkInputInfo, self);
    if (op == nullptr) {
        session->scanning_ = false;
        return;
    }
    pa.operation_unref(op);
}

void PulseSession::OnSinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* self)
{
    PulseSession* session = static_cast<PulseSession*>(self);
    const PulseLibrary& pa = session->pa_;
    if (eol < 0) {
        session->scanning_ = false;
        return;
    }
    if (eol == 0) {
        // A malformed or hostile pid counts as none; a stream without one is never in include.
        StreamClaim claim;
        claim.saidPid = ParseProcessId(pa.proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID));
        const char* binary = pa.proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
        claim.saidBinary = binary != nullptr ? binary : "";
        StartTrace("pulse: sink input %u listed, pid %d, %s", info->index, static_cast<int>(claim.saidPid),
                   info->corked != 0 ? "corked" : "playing");
        session->candidates_.push_back({info->index, info->sink, std::move(claim), info->corked != 0});
        return;
    }
    session->ApplyScan();
}

const StreamOwners& PulseSession::OwnersOf(const Candidate& candidate)
{
    // Resolved as the stream first appears: a sandbox started later with the same pid and
    // program inside does not make an earlier stream ambiguous.
    auto found = owners_.find(candidate.index);
    if (found == owners_.end() || !(found->second.claim == candidate.claim)) {
        found = owners_.insert_or_assign(candidate.index, Resolved{candidate.claim, ResolveOwners(candidate.claim)}).first;
    }
    return found->second.owners;
}

void PulseSession::ApplyScan()
{
    // A stream that has just appeared may belong to a process started since the last look.
    tree_.Refresh();
    std::map<uint32_t, const Candidate*> wanted;
    std::map<uint32_t, Resolved> seen;
    for (const Candidate& candidate : candidates_) {
        if (SelectedBy(OwnersOf(candidate), tree_, exclude_) && monitors_.count(candidate.sink) != 0) {
            wanted[candidate.index] = &candidate;
        }
        seen.insert(owners_.extract(candidate.index));
    }
    owners_.swap(seen); // streams that are gone are forgotten
    // A stream that moved to another sink gets a new tap. One that ended is left to its tap's own
    // end: the server sends the stream's last frames before it ends the tap, and the news of the
    // ended stream may come first.
    std::vector<uint32_t> leaving;
    for (const auto& entry : taps_) {
        const auto found = wanted.find(entry.first);
        if (found != wanted.end() && found->second->sink != entry.second->sink) {
            leaving.push_back(entry.first);
        }
    }
    for (uint32_t index : leaving) {
        CloseTap(index);
    }
    for (const auto& entry : wanted) {
        if (taps_.count(entry.first) == 0) {
            StartTrace("pulse: sink input %u chosen, opening its tap", entry.first);
            OpenTap(*entry.second, monitors_[entry.second->sink]);
        }
        // Whether a tap that sends nothing is paused or late is the server's word, not a guess
        // from how long it has been quiet (a scan follows every cork and uncork).
        const auto tap = taps_.find(entry.first);
        if (tap != taps_.end() && entry.second->corked) {
            timeline_.Quiet(tap->second->timelineTap);
        } else if (tap != taps_.end()) {
            timeline_.Plays(tap->second->timelineTap);
        }
    }
    scanning_ = false;
    if (rescan_) {
        rescan_ = false;
        Scan();
    }
}

void PulseSession::OpenTap(const Candidate& candidate, const std::string& monitor)
{
    pa_stream* stream = pa_.stream_new(context_, "harkwire tap", &kTapSpec, nullptr);
    if (stream == nullptr) {
        return;
    }
    auto tap = std::make_unique<Tap>(Tap{this, candidate.index, candidate.sink, timeline_.AddTap(), stream});
    pa_.stream_set_monitor_stream(stream, candidate.index);
    pa_.stream_set_state_callback(stream, &PulseSession::OnTapState, tap.get());
    pa_.stream_set_read_callback(stream, &PulseSession::OnTapRead, tap.get());
    pa_.stream_set_moved_callback(stream, &PulseSession::OnTapMoved, tap.get());
    const pa_buffer_attr attr = RecordAttr(kFragmentFrames * kMixChannels * sizeof(float));
    if (pa_.stream_connect_record(stream, monitor.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
        timeline_.RemoveTap(tap->timelineTap);
        pa_.stream_set_state_callback(stream, nullptr, nullptr);
        pa_.stream_set_read_callback(stream, nullptr, nullptr);
        pa_.stream_set_moved_callback(stream, nullptr, nullptr);
        pa_.stream_unref(stream);
        return;
    }
    taps_[candidate.index] = std::move(tap);
    // The tap asks the sink for short blocks itself (connected before the pacer goes, so the sink
    // never falls back to long ones). While the connection waits for the pacers, each stays until
    // it has been heard.
    if (paced_) {
        ClosePacer(candidate.sink);
    }
}

void PulseSession::CloseTap(uint32_t sinkInput)
{
    const auto found = taps_.find(sinkInput);
    if (found == taps_.end()) {
        return;
    }
    Tap& tap = *found->second;
    pa_.stream_set_state_callback(tap.stream, nullptr, nullptr);
    pa_.stream_set_read_callback(tap.stream, nullptr, nullptr);
    pa_.stream_set_moved_callback(tap.stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_.stream_get_state(tap.stream))) {
        pa_.stream_disconnect(tap.stream);
    }
    pa_.stream_unref(tap.stream);
    timeline_.RemoveTap(tap.timelineTap);
    const uint32_t sink = tap.sink;
    taps_.erase(found);
    for (const auto& entry : taps_) {
        if (entry.second->sink == sink) {
            return;
        }
    }
    const auto monitor = monitors_.find(sink);
    if (!closing_ && monitor != monitors_.end()) {
        OpenPacer(sink, monitor->second.c_str()); // the sink's last tap is gone
    }
}

void PulseSession::OnTapState(pa_stream* stream, void* data)
{
    Tap* tap = static_cast<Tap*>(data);
    const PulseLibrary& pa = tap->session->pa_;
    const pa_stream_state_t state = pa.stream_get_state(stream);
    StartTrace("pulse: tap on sink input %u state %d", tap->sinkInput, static_cast<int>(state));
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        // The stream it watched has ended (or moved): the tap leaves the mix, its frames kept.
        OnTapRead(stream, 0, data);
        tap->session->CloseTap(tap->sinkInput);
    }
}

void PulseSession::OnTapMoved(pa_stream* stream, void* data)
{
    // A tap follows one stream. PulseAudio ends it with that stream; PipeWire's PulseAudio server
    // moves it to the whole sink's monitor instead, which would bring every other stream in.
    Tap* tap = static_cast<Tap*>(data);
    StartTrace("pulse: tap on sink input %u moved, closing it", tap->sinkInput);
    OnTapRead(stream, 0, data);
    tap->session->CloseTap(tap->sinkInput);
}

void PulseSession::OnTapRead(pa_stream* stream, size_t, void* data)
{
    Tap* tap = static_cast<Tap*>(data);
    const PulseLibrary& pa = tap->session->pa_;
    const size_t frameBytes = kMixChannels * sizeof(float);
    while (pa.stream_readable_size(stream) > 0) {
        const void* bytes = nullptr;
        size_t length = 0;
        if (pa.stream_peek(stream, &bytes, &length) < 0 || length == 0) {
            return;
        }
        if (!tap->delivered || (!tap->sounded && bytes != nullptr && StartTraceOn())) {
            TraceDelivery(*tap, static_cast<const float*>(bytes), length / frameBytes);
        }
        // A hole (no data but a length) is silence on the timeline.
        tap->session->timeline_.Push(tap->timelineTap, static_cast<const float*>(bytes), length / frameBytes);
        pa.stream_drop(stream);
    }
}

void PulseSession::TraceDelivery(Tap& tap, const float* frames, size_t count)
{
    if (!tap.delivered) {
        tap.delivered = true;
        StartTrace("pulse: tap on sink input %u first delivery, %zu frames%s", tap.sinkInput, count,
                   frames ? "" : " (a hole)");
    }
    for (size_t i = 0; frames != nullptr && i < count * kMixChannels; ++i) {
        if (frames[i] != 0.0f) {
            tap.sounded = true;
            StartTrace("pulse: tap on sink input %u first non-zero sample delivered", tap.sinkInput);
            return;
        }
    }
}
