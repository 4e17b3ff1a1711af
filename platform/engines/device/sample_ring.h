// The frames between harkwire-app's follow loop (the writer) and the graph's data thread (the
// reader) of a native PipeWire source. The reader takes what a cycle asks for and gets silence for
// what is not there; the writer never waits: past kCapacityFrames the oldest go.
//
// The writer comes in steps (its tick, the capture's packets), so a read finds between nothing and
// a step more than it takes. What stays queued beyond the slack after every read of a window is a
// backlog the reader never gets below (it joined while frames were held, or the writer runs ahead):
// latency for good, let go at the window's end. A read that finds too little (the writer was late
// by more than the slack) leaves a hole, so the slack doubles, up to kMaxSlackFrames; it halves
// again after kCalmWindows without one. A reader that finds the ring over half full has just
// joined, and gets the newest frames only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class SampleRing {
public:
    static constexpr size_t kChannels = 2;
    static constexpr size_t kCapacityFrames = 9600;  // 200 ms
    static constexpr size_t kMinSlackFrames = 480;   // 10 ms
    static constexpr size_t kMaxSlackFrames = 1920;  // 40 ms
    static constexpr uint64_t kWindowFrames = 48000; // reads of about a second
    static constexpr unsigned kCalmWindows = 30;

    SampleRing() : samples_(kCapacityFrames * kChannels) {}

    void Write(const float* frames, size_t count);
    // Fills `out` with `count` frames; those missing are silence. How many came from the ring.
    size_t Read(float* out, size_t count);
    size_t Queued();
    size_t Slack();

private:
    void DropLocked(size_t frames);
    std::mutex mutex_;
    std::vector<float> samples_;
    size_t head_ = 0; // frame index of the oldest
    size_t queued_ = 0;
    uint64_t windowRead_ = 0;
    size_t windowLeast_ = SIZE_MAX;
    size_t slack_ = kMinSlackFrames;
    unsigned calmWindows_ = 0;
    bool fed_ = false; // frames have come since the reader last found the ring empty
};
