// One connection to the PulseAudio server (or PipeWire's PulseAudio server) for one capture: it
// watches the playback streams (sink inputs), opens a tap on the monitor of each one the capture
// selects, and feeds the taps' frames to the capture's timeline. Runs on its own
// pa_threaded_mainloop thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/engines/loopback/process_tree.h"
#include "platform/engines/loopback/server_session.h"
#include "platform/engines/loopback/stream_owner.h"
#include "platform/engines/loopback/timeline.h"
#include "platform/engines/pulse/pulse_library.h"

class PulseSession final : public ServerSession {
public:
    // Connects; null when no server can be reached. The taps feed `timeline`, which outlives the session.
    static std::unique_ptr<PulseSession> Connect(const PulseLibrary& pa, pid_t target, bool exclude, Timeline& timeline);
    ~PulseSession() override;
    PulseSession(const PulseSession&) = delete;
    PulseSession& operator=(const PulseSession&) = delete;

    void StartTapping() override;
    bool Lost() const override { return lost_.load(); }

private:
    PulseSession(const PulseLibrary& pa, pid_t target, bool exclude, Timeline& timeline)
        : pa_(pa), timeline_(timeline), tree_(target), exclude_(exclude)
    {
    }

    struct Tap {
        PulseSession* session;
        uint32_t sinkInput;
        uint32_t sink;
        uint64_t timelineTap;
        pa_stream* stream;
        // For the start trace: what the tap has seen of its stream so far.
        bool delivered = false;
        bool sounded = false;
    };
    struct Candidate {
        uint32_t index;
        uint32_t sink;
        StreamClaim claim; // nothing the kernel vouched for: PulseAudio records only what players say
        bool corked;       // paused by its player
    };
    struct Resolved {
        StreamClaim claim;
        StreamOwners owners;
    };

    static void OnContextState(pa_context* context, void* self);
    static void OnSubscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* self);
    static void OnSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self);
    static void OnSinkInputInfo(pa_context* context, const pa_sink_input_info* info, int eol, void* self);
    static void OnTapState(pa_stream* stream, void* tap);
    static void OnTapMoved(pa_stream* stream, void* data);
    static void OnTapRead(pa_stream* stream, size_t bytes, void* tap);
    static void TraceDelivery(Tap& tap, const float* frames, size_t count);
    static void OnPacerRead(pa_stream* stream, size_t bytes, void* self);
    static void OnPacerSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self);

    // Watches the streams and taps the selected ones (at the connection, beside the pacing wait).
    void BeginTapping();
    void OpenPacers();
    void OpenPacer(uint32_t sink, const char* monitor);
    void ClosePacer(uint32_t sink);
    void Scan();
    void ApplyScan();
    // Resolves a stream's process when it is first seen (or says something new).
    const StreamOwners& OwnersOf(const Candidate& candidate);
    void OpenTap(const Candidate& candidate, const std::string& monitor);
    void CloseTap(uint32_t sinkInput);

    const PulseLibrary& pa_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    std::atomic<bool> lost_{false};
    Timeline& timeline_;

    // Mainloop thread only (or under the mainloop lock).
    ProcessTree tree_;
    bool exclude_;
    bool scanning_ = false;
    bool rescan_ = false;
    std::map<uint32_t, std::string> monitors_; // sink index -> its monitor source
    std::vector<Candidate> candidates_;
    std::map<uint32_t, Resolved> owners_; // by sink input index
    std::map<uint32_t, std::unique_ptr<Tap>> taps_; // by sink input index
    // A sink with a tap on it is kept in short blocks by the tap; the others by a pacer of their own.
    std::map<uint32_t, pa_stream*> pacers_; // by sink index
    std::set<pa_stream*> pacersHeard_;      // pacers that have delivered at least once
    bool closing_ = false;
    bool pacersListed_ = false;        // every sink has its pacer (or none can be had)
    bool paced_ = false;               // the connection's wait for the pacers is over
    // A sink still in a long block when its pacer connected delivers only at the block's end; the
    // capture waits for every sink, so that none starts it seconds behind.
    bool Paced() const { return pacersListed_ && pacersHeard_.size() == pacers_.size(); }
};
