// The frames between harkwire-app's follow loop (the writer) and the graph's data thread (the
// reader) of a native PipeWire source. The reader takes what a cycle asks for and gets silence for
// what is not there; the writer never waits: past kCapacityFrames the oldest go. A backlog that the
// reader never gets below (a reader that joined while frames were held, a writer running ahead)
// would be latency for good: what stays queued beyond kSlackFrames after every read of a window
// is let go at the window's end; a reader that finds the ring over half full has just joined, and
// gets the newest frames only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class SampleRing {
public:
    static constexpr size_t kChannels = 2;
    static constexpr size_t kCapacityFrames = 9600;  // 200 ms
    static constexpr size_t kSlackFrames = 240;      // 5 ms
    static constexpr uint64_t kWindowFrames = 48000; // reads of about a second

    SampleRing() : samples_(kCapacityFrames * kChannels) {}

    void Write(const float* frames, size_t count);
    // Fills `out` with `count` frames; those missing are silence. How many came from the ring.
    size_t Read(float* out, size_t count);
    size_t Queued();

private:
    void DropLocked(size_t frames);
    std::mutex mutex_;
    std::vector<float> samples_;
    size_t head_ = 0; // frame index of the oldest
    size_t queued_ = 0;
    uint64_t windowRead_ = 0;
    size_t windowLeast_ = SIZE_MAX;
};
