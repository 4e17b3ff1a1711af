/*
 * Creates and runs the PipeWire source node. Open connects, refuses a name already in use, and
 * creates a stream with the node's properties and one F32 stereo 48 kHz format. It then waits on
 * the locked loop until OnState reports the stream paused or streaming, until it reports an error,
 * until the connection is lost, or until the deadline passes. After that, Write puts frames into
 * the ring on the caller's thread, and OnProcess takes them out into each buffer the graph hands
 * over on the data thread. The atomic flags failed_ and settled_ are shared between those threads
 * and the loop's thread.
 */
#include "platform/engines/device/pipewire_source.h"

#include <unistd.h>

#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include "platform/engines/device/node_name_taken.h"
#include "platform/engines/device/source_naming.h"

namespace {

// Bytes per interleaved frame; used to turn byte counts into frames in Write and buffer sizes into
// frames in OnProcess.
constexpr size_t kFrameBytes = SampleRing::kChannels * sizeof(float);
// A daemon answers at once; the node's negotiation is a few round trips.
constexpr int64_t kSettleWaitNs = 5 * SPA_NSEC_PER_SEC;

} // namespace

// Built once, with only state_changed and process set; every source shares it, and `self` tells
// them apart.
const pw_stream_events PipeWireSource::kEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = &PipeWireSource::OnState;
    events.process = &PipeWireSource::OnProcess;
    return events;
}();

std::unique_ptr<PipeWireSource> PipeWireSource::Open(const PipeWireLibrary& pw, const std::string& label,
                                                     bool* reached, SourceDeviceReport* report)
{
    // `*reached` only says whether a daemon answered; any refusal after this point leaves it true
    // and fills `report->why`.
    std::unique_ptr<PipeWireConnection> connection = PipeWireConnection::Open(pw, PipeWireConnection::Purpose::Capture);
    *reached = connection != nullptr;
    if (connection == nullptr) {
        return nullptr;
    }
    std::unique_ptr<PipeWireSource> source(new PipeWireSource(std::move(connection)));
    const std::string name = SourceNodeName(label);
    report->name = name;
    PipeWireConnection& conn = *source->connection_;
    // The lock is held through the name check, the stream's creation and the wait; the timed wait
    // gives it up while it sleeps, so OnState can run then.
    pw.thread_loop_lock(conn.Loop());
    // Two runs with one label would make two nodes of one name, so the second run is refused here.
    if (NodeNameTaken(conn, name)) {
        pw.thread_loop_unlock(conn.Loop());
        report->why = "a node named " + name + " is there already (another run with this label): give this one "
                      "another label";
        return nullptr;
    }
    const std::string owner = std::to_string(getpid());
    pw_properties* props = pw.properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CLASS, "Audio/Source", PW_KEY_NODE_NAME, name.c_str(),
        PW_KEY_NODE_DESCRIPTION, label.c_str(), PW_KEY_NODE_NICK, label.c_str(),
        // WirePlumber makes the source of the highest session priority the default, a sink's monitor
        // too (0 when it has none), and took a source of priority 0 over a null sink's monitor.
        PW_KEY_PRIORITY_SESSION, "-1000", PW_KEY_PRIORITY_DRIVER, "0",
        // Ours to feed: nothing is linked from it by the session manager, and it is never moved.
        PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_DONT_RECONNECT, "true", "device.icon-name",
        "audio-input-microphone", "harkwire.pid", owner.c_str(), nullptr);

    source->stream_ = pw.stream_new(conn.Core(), label.c_str(), props);
    // Returning destroys the source, and its destructor, finding stream_ null, only makes a round
    // trip.
    if (source->stream_ == nullptr) {
        pw.thread_loop_unlock(conn.Loop());
        report->why = "PipeWire did not make the source's node";
        return nullptr;
    }
    // The listener is added before the connect so that no state change is missed; `source.get()`
    // stays valid because only the pointer moves, never the object.
    pw.stream_add_listener(source->stream_, &source->listener_, &kEvents, source.get());
    uint8_t buffer[256];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw format{};
    format.format = SPA_AUDIO_FORMAT_F32_LE;
    format.rate = 48000;
    format.channels = 2;
    format.position[0] = SPA_AUDIO_CHANNEL_FL;
    format.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
    // MAP_BUFFERS gives OnProcess a mapped `data.data`, and RT_PROCESS makes process run on the
    // data thread rather than the loop's thread.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    const bool connected = pw.stream_connect(source->stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) >= 0;
    timespec deadline;
    // One absolute deadline covers all the waits, so waking for other signals does not extend it.
    pw.thread_loop_get_time(conn.Loop(), &deadline, kSettleWaitNs);
    // OnState signals after every state change, so each wakeup re-checks the flags; a nonzero
    // return from the wait (the deadline) ends it.
    while (connected && !source->settled_.load() && !source->failed_.load() && !conn.Lost()) {
        if (pw.thread_loop_timed_wait_full(conn.Loop(), &deadline) != 0) {
            break;
        }
    }
    // The flags are tested again because the loop may have ended on the deadline; a stream that
    // settled and then failed still counts as refused.
    const bool settled = connected && source->settled_.load() && !source->failed_.load() && !conn.Lost();
    if (!settled) {
        report->why = "PipeWire refused the source's node" + (source->error_.empty() ? "" : ": " + source->error_);
    }
    pw.thread_loop_unlock(conn.Loop());
    // On refusal the source is destroyed here, which removes the stream and waits for the daemon.
    return settled ? std::move(source) : nullptr;
}

// The listener comes off before the stream is destroyed, so OnState cannot be called on a source
// that is going away.
PipeWireSource::~PipeWireSource()
{
    const PipeWireLibrary& pw = connection_->Library();
    pw.thread_loop_lock(connection_->Loop());
    if (stream_ != nullptr) {
        spa_hook_remove(&listener_);
        pw.stream_destroy(stream_);
        stream_ = nullptr;
    }
    // The node is gone from the graph once the daemon has answered after its destruction.
    connection_->RoundTrip(SPA_NSEC_PER_SEC);
    pw.thread_loop_unlock(connection_->Loop());
}

bool PipeWireSource::Write(const void* bytes, size_t count)
{
    // Only whole frames reach the ring; a trailing partial frame in `count` is dropped.
    ring_.Write(static_cast<const float*>(bytes), count / kFrameBytes);
    return Flush();
}

// Nothing waits on this side beyond the ring, so flushing only reports whether the node is still
// usable.
bool PipeWireSource::Flush()
{
    return !failed_.load() && !connection_->Lost();
}

// Runs on the loop's thread. error_ is written before failed_ is stored, so Open, which reads
// error_ only after seeing failed_, finds the message.
void PipeWireSource::OnState(void* self, pw_stream_state, pw_stream_state state, const char* error)
{
    PipeWireSource* source = static_cast<PipeWireSource*>(self);
    if (state == PW_STREAM_STATE_ERROR) {
        source->error_ = error != nullptr ? error : "";
        source->failed_.store(true);
    } else if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
        source->settled_.store(true);
    }
    // Wakes Open's timed wait, which would otherwise sit until the deadline.
    source->connection_->Library().thread_loop_signal(source->connection_->Loop(), false);
}

void PipeWireSource::OnProcess(void* self)
{
    PipeWireSource* source = static_cast<PipeWireSource*>(self);
    const PipeWireLibrary& pw = source->connection_->Library();
    pw_buffer* buffer = pw.stream_dequeue_buffer(source->stream_);
    // No free buffer this cycle means there is nothing to fill.
    if (buffer == nullptr) {
        return;
    }
    spa_data& data = buffer->buffer->datas[0];
    if (data.data != nullptr) {
        // The buffer's capacity decides the frame count unless the graph asks for fewer: a maxsize
        // of 8192 at 8 bytes a frame gives 1024, and a request of 256 cuts that to 256.
        size_t frames = data.maxsize / kFrameBytes;
        if (buffer->requested != 0 && buffer->requested < frames) {
            frames = static_cast<size_t>(buffer->requested);
        }
        source->ring_.Read(static_cast<float*>(data.data), frames);
        // The chunk always declares all `frames` full, however many the ring had to give.
        data.chunk->offset = 0;
        data.chunk->stride = static_cast<int32_t>(kFrameBytes);
        data.chunk->size = static_cast<uint32_t>(frames * kFrameBytes);
    }
    // The buffer is queued back whether or not it had mapped data.
    pw.stream_queue_buffer(source->stream_, buffer);
}
