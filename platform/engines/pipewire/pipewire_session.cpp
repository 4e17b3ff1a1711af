// The session watches the registry for clients and playback stream nodes, lets StreamSelection
// decide which streams the capture takes, and captures each one at its own output with a stream
// of ours that the session manager links to that node (target.object = its serial). The players'
// own links to their sinks are not touched. Each capture stream's deliveries go, on the daemon
// connection's data thread, to that stream's tap on the timeline.
#include "platform/engines/pipewire/pipewire_session.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include "platform/engines/loopback/property_numbers.h"
#include "platform/engines/loopback/start_trace.h"
#include "platform/engines/pipewire/pipewire_connection.h"
#include "platform/engines/pipewire/registry_properties.h"
#include "platform/engines/pipewire/stream_selection.h"

namespace {

constexpr uint32_t kFrameBytes = kMixChannels * sizeof(float);
// The graph runs at the smallest latency any of its nodes asks for; a capture asking for little
// would make the whole graph (players and sinks too) wake up more often. This is what the
// server's own recorder asks for by default.
constexpr const char* kNodeLatency = "4800/48000";

class PipeWireSession final : public ServerSession {
public:
    PipeWireSession(std::unique_ptr<PipeWireConnection> connection, pid_t target, bool exclude, Timeline& timeline)
        : connection_(std::move(connection)), pw_(connection_->Library()), timeline_(timeline),
          selection_(target, exclude, connection_->OwnClient())
    {
    }
    ~PipeWireSession() override;
    PipeWireSession(const PipeWireSession&) = delete;
    PipeWireSession& operator=(const PipeWireSession&) = delete;

    void StartTapping() override;
    bool Lost() const override { return connection_->Lost(); }

private:
    // A client or stream node of the registry that we listen to for its properties.
    struct Watched {
        PipeWireSession* session;
        uint32_t id;
        pw_proxy* proxy;
        spa_hook listener;
    };
    // A capture stream on one playback stream node.
    struct Tap {
        PipeWireSession* session;
        uint64_t serial;
        uint64_t timelineTap;
        pw_stream* stream = nullptr;
        spa_hook listener{};
        bool inTimeline = true;
        // For the start trace: what the data thread has seen of it so far.
        bool delivered = false;
        bool sounded = false;
        std::chrono::steady_clock::time_point lastCycle{}; // when its data thread last ran, and for how many frames
        size_t lastFrames = 0;
    };

    static void OnGlobal(void* self, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                         const spa_dict* props);
    static void OnGlobalRemove(void* self, uint32_t id);
    static void OnClientInfo(void* watched, const pw_client_info* info);
    static void OnNodeInfo(void* watched, const pw_node_info* info);
    static void OnTapState(void* tap, pw_stream_state old, pw_stream_state state, const char* error);
    static void OnTapProcess(void* tap);
    static void TraceDelivery(Tap& tap, const float* frames, size_t count);
    static void TraceLateCycle(Tap& tap, size_t frames);

    static const pw_registry_events kRegistryEvents;
    static const pw_client_events kClientEvents;
    static const pw_node_events kNodeEvents;
    static const pw_stream_events kTapEvents;

    void Watch(uint32_t id, const char* type, uint32_t version, const void* events);
    void Apply();
    void OpenTap(uint32_t node, uint64_t serial);
    void CloseTap(uint32_t node);

    std::unique_ptr<PipeWireConnection> connection_;
    const PipeWireLibrary& pw_;
    Timeline& timeline_;

    // Loop thread only (or under the loop lock).
    StreamSelection selection_;
    pw_registry* registry_ = nullptr;
    spa_hook registryListener_{};
    std::map<uint32_t, std::unique_ptr<Watched>> watched_;
    std::map<uint32_t, std::unique_ptr<Tap>> taps_; // by node id
};

const pw_registry_events PipeWireSession::kRegistryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = &PipeWireSession::OnGlobal;
    events.global_remove = &PipeWireSession::OnGlobalRemove;
    return events;
}();
const pw_client_events PipeWireSession::kClientEvents = [] {
    pw_client_events events{};
    events.version = PW_VERSION_CLIENT_EVENTS;
    events.info = &PipeWireSession::OnClientInfo;
    return events;
}();
const pw_node_events PipeWireSession::kNodeEvents = [] {
    pw_node_events events{};
    events.version = PW_VERSION_NODE_EVENTS;
    events.info = &PipeWireSession::OnNodeInfo;
    return events;
}();
const pw_stream_events PipeWireSession::kTapEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = &PipeWireSession::OnTapState;
    events.process = &PipeWireSession::OnTapProcess;
    return events;
}();

PipeWireSession::~PipeWireSession()
{
    pw_.thread_loop_lock(connection_->Loop());
    while (!taps_.empty()) {
        CloseTap(taps_.begin()->first);
    }
    for (auto& [id, watched] : watched_) {
        spa_hook_remove(&watched->listener);
        pw_.proxy_destroy(watched->proxy);
    }
    watched_.clear();
    if (registry_ != nullptr) {
        spa_hook_remove(&registryListener_);
        pw_.proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
    pw_.thread_loop_unlock(connection_->Loop());
}

void PipeWireSession::StartTapping()
{
    pw_.thread_loop_lock(connection_->Loop());
    registry_ = pw_core_get_registry(connection_->Core(), PW_VERSION_REGISTRY, 0);
    if (registry_ != nullptr) {
        pw_registry_add_listener(registry_, &registryListener_, &kRegistryEvents, this);
    }
    pw_.thread_loop_unlock(connection_->Loop());
}

void PipeWireSession::OnGlobal(void* self, uint32_t id, uint32_t, const char* type, uint32_t version,
                               const spa_dict* props)
{
    PipeWireSession* session = static_cast<PipeWireSession*>(self);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        StartTrace("pipewire: client %u appeared", id);
        session->selection_.AddClient(id);
        session->Watch(id, type, std::min<uint32_t>(version, PW_VERSION_CLIENT), &kClientEvents);
        return;
    }
    uint32_t client = SPA_ID_INVALID;
    uint64_t serial = 0;
    if (!ReadPlaybackStream(type, props, &client, &serial)) {
        return;
    }
    StartTrace("pipewire: playback node %u (serial %llu, client %u) appeared", id, static_cast<unsigned long long>(serial),
               client);
    session->selection_.AddNode(id, client, serial);
    session->Watch(id, type, std::min<uint32_t>(version, PW_VERSION_NODE), &kNodeEvents);
}

void PipeWireSession::Watch(uint32_t id, const char* type, uint32_t version, const void* events)
{
    pw_proxy* proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, version, 0));
    if (proxy == nullptr) {
        return;
    }
    auto watched = std::make_unique<Watched>(Watched{this, id, proxy, {}});
    pw_.proxy_add_object_listener(proxy, &watched->listener, events, watched.get());
    watched_[id] = std::move(watched);
}

void PipeWireSession::OnGlobalRemove(void* self, uint32_t id)
{
    PipeWireSession* session = static_cast<PipeWireSession*>(self);
    const auto found = session->watched_.find(id);
    if (found != session->watched_.end()) {
        spa_hook_remove(&found->second->listener);
        session->pw_.proxy_destroy(found->second->proxy);
        session->watched_.erase(found);
    }
    session->selection_.Remove(id);
    session->Apply();
}

void PipeWireSession::OnClientInfo(void* data, const pw_client_info* info)
{
    Watched* watched = static_cast<Watched*>(data);
    if ((info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) == 0) {
        return;
    }
    const ProcessProperties said = ReadProcessProperties(info->props);
    StartTrace("pipewire: client %u says pid %s, sec.pid %s", watched->id, said.processId ? said.processId : "-",
               said.secPid ? said.secPid : "-");
    watched->session->selection_.SetClientProperties(watched->id, said);
    watched->session->Apply();
}

void PipeWireSession::OnNodeInfo(void* data, const pw_node_info* info)
{
    Watched* watched = static_cast<Watched*>(data);
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) == 0) {
        return;
    }
    const ProcessProperties said = ReadProcessProperties(info->props);
    StartTrace("pipewire: node %u says pid %s", watched->id, said.processId ? said.processId : "-");
    watched->session->selection_.SetNodeProperties(watched->id, said);
    watched->session->Apply();
}

void PipeWireSession::Apply()
{
    const std::map<uint32_t, uint64_t> wanted = selection_.Wanted();
    std::vector<uint32_t> leaving;
    for (const auto& [node, tap] : taps_) {
        const auto found = wanted.find(node);
        if (found == wanted.end() || found->second != tap->serial) {
            leaving.push_back(node);
        }
    }
    for (const uint32_t node : leaving) {
        CloseTap(node);
    }
    for (const auto& [node, serial] : wanted) {
        if (taps_.count(node) == 0) {
            StartTrace("pipewire: node %u chosen, opening its tap", node);
            OpenTap(node, serial);
        }
    }
}

void PipeWireSession::OpenTap(uint32_t node, uint64_t serial)
{
    const std::string target = std::to_string(serial);
    pw_properties* props = pw_.properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_NODE_NAME, "harkwire",
        PW_KEY_TARGET_OBJECT, target.c_str(), PW_KEY_NODE_LATENCY, kNodeLatency,
        // When the player goes, this stream goes with it instead of being moved to another source.
        PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
    auto tap = std::make_unique<Tap>(Tap{this, serial, timeline_.AddTap()});
    tap->stream = pw_.stream_new(connection_->Core(), "harkwire tap", props);
    if (tap->stream == nullptr) {
        timeline_.RemoveTap(tap->timelineTap);
        return;
    }
    pw_.stream_add_listener(tap->stream, &tap->listener, &kTapEvents, tap.get());

    uint8_t buffer[256];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw format{};
    format.format = SPA_AUDIO_FORMAT_F32_LE;
    format.rate = kMixRate;
    format.channels = kMixChannels;
    format.position[0] = SPA_AUDIO_CHANNEL_FL;
    format.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_RT_PROCESS);
    Tap* opened = tap.get();
    taps_[node] = std::move(tap);
    if (pw_.stream_connect(opened->stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) {
        CloseTap(node);
    }
}

void PipeWireSession::CloseTap(uint32_t node)
{
    const auto found = taps_.find(node);
    if (found == taps_.end()) {
        return;
    }
    Tap& tap = *found->second;
    spa_hook_remove(&tap.listener);
    // Taken off the data thread before this returns: no delivery follows.
    pw_.stream_destroy(tap.stream);
    if (tap.inTimeline) {
        timeline_.RemoveTap(tap.timelineTap);
    }
    taps_.erase(found);
}

void PipeWireSession::OnTapState(void* data, pw_stream_state, pw_stream_state state, const char*)
{
    Tap* tap = static_cast<Tap*>(data);
    static const char* const kStates[] = {"error", "unconnected", "connecting", "paused", "streaming"};
    StartTrace("pipewire: tap on serial %llu %s", static_cast<unsigned long long>(tap->serial),
               state >= PW_STREAM_STATE_ERROR && state <= PW_STREAM_STATE_STREAMING ? kStates[state + 1] : "?");
    // A stream the daemon failed or unlinked delivers no more: it leaves the mix now rather than
    // hold the output back; the stream itself goes when its node does.
    if ((state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) && tap->inTimeline) {
        tap->inTimeline = false;
        tap->session->timeline_.RemoveTap(tap->timelineTap);
    } else if (state == PW_STREAM_STATE_PAUSED && tap->inTimeline) {
        // Its player stopped (or ended, before the node goes): the capture goes on without it.
        tap->session->timeline_.Quiet(tap->timelineTap);
    } else if (state == PW_STREAM_STATE_STREAMING && tap->inTimeline) {
        // Its player plays: a silence of the tap is lateness.
        tap->session->timeline_.Plays(tap->timelineTap);
    }
}

void PipeWireSession::OnTapProcess(void* data)
{
    Tap* tap = static_cast<Tap*>(data);
    pw_buffer* buffer;
    const PipeWireLibrary& pw = tap->session->pw_;
    size_t cycleFrames = 0;
    while ((buffer = pw.stream_dequeue_buffer(tap->stream)) != nullptr) {
        const spa_buffer* block = buffer->buffer;
        if (block->n_datas > 0 && block->datas[0].chunk != nullptr) {
            const spa_data& data = block->datas[0];
            const uint32_t offset = std::min(data.chunk->offset, data.maxsize);
            const uint32_t size = std::min(data.chunk->size, data.maxsize - offset);
            const bool hole = data.data == nullptr || (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0;
            // A hole keeps its length on the timeline, as silence.
            const float* frames = hole ? nullptr : static_cast<const float*>(SPA_PTROFF(data.data, offset, void));
            if (!tap->delivered || (!tap->sounded && frames != nullptr && StartTraceOn())) {
                TraceDelivery(*tap, frames, size / kFrameBytes);
            }
            if (size >= kFrameBytes) {
                tap->session->timeline_.Push(tap->timelineTap, frames, size / kFrameBytes);
            }
            cycleFrames += size / kFrameBytes;
        }
        pw.stream_queue_buffer(tap->stream, buffer);
    }
    if (StartTraceOn()) {
        TraceLateCycle(*tap, cycleFrames);
    }
}

// A consumer that misses the graph's turn by a cycle can lose that cycle: the server does not
// wait for it. Whoever investigates a gap in a capture needs to know whether this thread ran late.
void PipeWireSession::TraceLateCycle(Tap& tap, size_t frames)
{
    using Ms = std::chrono::duration<double, std::milli>;
    const auto now = std::chrono::steady_clock::now();
    const double sinceMs = Ms(now - tap.lastCycle).count();
    const double cycleMs = static_cast<double>(tap.lastFrames) * 1e3 / kMixRate;
    if (tap.lastFrames > 0 && sinceMs > 1.5 * cycleMs) {
        StartTrace("pipewire: tap on serial %llu late: its data thread ran %.1f ms after the last cycle, of %.1f ms",
                   static_cast<unsigned long long>(tap.serial), sinceMs, cycleMs);
    }
    tap.lastCycle = now;
    if (frames > 0) {
        tap.lastFrames = frames;
    }
}

void PipeWireSession::TraceDelivery(Tap& tap, const float* frames, size_t count)
{
    const auto serial = static_cast<unsigned long long>(tap.serial);
    if (!tap.delivered) {
        tap.delivered = true;
        StartTrace("pipewire: tap on serial %llu first delivery, %zu frames%s", serial, count, frames ? "" : " (a hole)");
    }
    for (size_t i = 0; frames != nullptr && i < count * kMixChannels; ++i) {
        if (frames[i] != 0.0f) {
            tap.sounded = true;
            StartTrace("pipewire: tap on serial %llu first non-zero sample delivered", serial);
            return;
        }
    }
}

} // namespace

std::unique_ptr<ServerSession> ConnectPipeWireSession(const PipeWireLibrary& pw, pid_t target, bool exclude,
                                                      Timeline& timeline)
{
    std::unique_ptr<PipeWireConnection> connection = PipeWireConnection::Open(pw);
    if (!connection) {
        return nullptr;
    }
    return std::make_unique<PipeWireSession>(std::move(connection), target, exclude, timeline);
}
