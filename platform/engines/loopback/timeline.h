// The capture's timeline on Linux: the captured playback streams (taps) summed frame by frame,
// losing nothing.
//
// The server's deliveries set the pace. Every frame a tap delivers is mixed exactly once and in
// order: a tap that runs late holds the output back (the capture waits for it) instead of being
// padded with silence, and nothing is dropped for having come late. The local clock writes
// silence only for time in which no tap plays: before the first stream, between streams, after
// the last one. Over a long run the count of frames written follows the sinks' clocks, and the
// local clock wherever nothing plays.
//
// A tap plays from its first delivery until it leaves, or until it has held the output back for
// longer than the jitter allowance (a paused stream whose server sends nothing; a loaded machine
// has been seen to hold a delivery back for over 250 ms, hence a whole second to start with): the others then
// go on, and the tap joins again at its next delivery. A tap whose server says its stream plays is
// late, not paused, whatever its silence: it is waited for up to kMaxAllowanceFrames (on a machine
// loaded far beyond its cores a delivery has come 1.1 s late, and letting the tap go then wrote
// silence that never played, with its late frames after it). A tap that comes back that soon was late,
// not paused, so the allowance doubles (up to kMaxAllowanceFrames); it halves again after a long
// calm. Taps on two sinks run on two clocks: the faster one builds a standing backlog beyond the
// others', which is taken back a few frames at a time (kCorrectionFrames a packet), never by a
// hole. A backlog all taps share is the capture side running late, and is never cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/engines/loopback/inheriting_mutex.h"

inline constexpr uint32_t kMixChannels = 2;
inline constexpr uint32_t kMixRate = 48000;
inline constexpr uint32_t kMaxPacketFrames = 4800;            // 100 ms
inline constexpr uint32_t kMinAllowanceFrames = kMixRate;      // 1 s
inline constexpr uint32_t kMaxAllowanceFrames = kMixRate * 4;  // 4 s
inline constexpr uint32_t kCalmFrames = kMixRate * 30;         // a stall-free spell that halves it
inline constexpr uint32_t kStandingFrames = kMixRate / 50;     // 20 ms of backlog is drift, not jitter
inline constexpr uint32_t kCorrectionFrames = 4;
inline constexpr uint32_t kDriftWindowFrames = kMixRate;       // the backlog is judged over 1 s

class Timeline {
public:
    // Server side, any thread.
    uint64_t AddTap();
    // The tap's stream has ended: what it delivered still comes out, then it leaves.
    void RemoveTap(uint64_t tap);
    // Appends frames a tap delivered (interleaved stereo); null `frames` appends `count` frames of
    // silence (a hole the server reported in the stream).
    void Push(uint64_t tap, const float* frames, size_t count);
    // The server says the tap's stream has stopped playing (paused, or its player went idle): it
    // holds nothing back until its next delivery.
    void Quiet(uint64_t tap);
    // The server says the tap's stream plays: until Quiet, a silence of the tap is lateness.
    void Plays(uint64_t tap);

    // Capture side, one thread. `clock` is frames of local time since the capture started.
    // Frames that can be mixed now, at most kMaxPacketFrames; 0 while a playing tap is awaited.
    size_t Ready(uint64_t clock);
    // Mixes the next `count` (<= the last Ready) frames into `out`; false when no tap played in
    // them (the frames are silence).
    bool Mix(float* out, size_t count);

    size_t TapCount();
    uint64_t Written();
    uint32_t Allowance();

private:
    struct Tap {
        std::vector<float> queue; // delivered, not yet mixed (interleaved)
        size_t head = 0;          // first unmixed sample in `queue`
        bool playing = false;
        bool leaving = false;     // removed: mixed until its queue is empty
        bool released = false;    // let go for holding the output back too long
        bool serverPlays = false; // the server says its stream plays
        uint64_t releasedAt = 0;  // clock
        uint64_t waitingSince = UINT64_MAX; // clock at which it first held the output back
        size_t lowWater = SIZE_MAX;         // least queued after a mix, this drift window
        size_t correction = 0;              // frames of standing backlog still to take back
        size_t Queued() const { return (queue.size() - head) / kMixChannels; }
    };
    void Drop(Tap& tap, size_t frames);

    InheritingMutex mutex_;
    uint64_t nextId_ = 1;
    std::map<uint64_t, Tap> taps_;
    uint64_t written_ = 0;
    uint64_t clock_ = 0;
    uint64_t lastStall_ = 0;
    uint64_t windowStart_ = 0;
    uint32_t allowance_ = kMinAllowanceFrames;
};
