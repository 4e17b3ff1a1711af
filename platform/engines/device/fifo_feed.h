// The writing end of a FIFO that a server's pipe source reads: whole frames, never a wait.
//
// A pipe source reads only while someone records from it. PulseAudio's then reads at once whatever
// the pipe holds; PipeWire's takes one graph cycle's worth a cycle, so the pipe must hold a cycle
// and its jitter (kPipeBytes). Whatever the pipe still holds when a reader comes is latency for
// that reader for good, so while nobody reads (the pipe has taken nothing for kStalledMicroseconds)
// the feed empties the pipe itself through a reading end of its own and leaves only the newest
// write in it. What the pipe cannot take yet is held (up to kHeldBytes, the oldest let go first)
// and passed on at the next write or flush.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class FifoFeed {
public:
    static constexpr size_t kFrameBytes = 8;
    static constexpr size_t kPipeBytes = 16384;                      // 85 ms
    static constexpr size_t kHeldBytes = 48000 / 50 * kFrameBytes;   // 20 ms
    static constexpr size_t kIdleKeptBytes = 48000 / 200 * kFrameBytes; // 5 ms
    static constexpr uint64_t kStalledMicroseconds = 20000;

    // Takes both ends (non-blocking) and sizes the pipe.
    FifoFeed(int writeFd, int readFd);
    ~FifoFeed();
    FifoFeed(const FifoFeed&) = delete;
    FifoFeed& operator=(const FifoFeed&) = delete;

    // `now` in microseconds on any steady clock. False when the pipe failed.
    bool Write(const void* bytes, size_t count, uint64_t now);
    bool Flush(uint64_t now);
    size_t Held() const { return held_.size() - head_; }

private:
    bool Pass(uint64_t now);
    size_t InPipe() const;
    void Drop(size_t bytes);
    int writeFd_;
    int readFd_;
    std::vector<unsigned char> held_;
    size_t head_ = 0;
    size_t leftInPipe_ = 0;  // what the pipe held after the last pass
    uint64_t lastTaken_ = 0; // when the source was last seen to read
    bool broken_ = false;
};
