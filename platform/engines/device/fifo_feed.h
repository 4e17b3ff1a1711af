// The writing end of a FIFO that a server's pipe source reads: whole frames, never a wait.
//
// A pipe source reads only while someone records from it. PulseAudio's then reads at once whatever
// the pipe holds; PipeWire's takes one graph cycle's worth a cycle, so the pipe must hold a cycle
// and its jitter (kPipeBytes). Whatever the pipe still holds when a reader comes is latency for
// that reader for good, so while the server says nobody records, the feed empties the pipe itself
// through a reading end of its own and leaves only the newest write in it. (Told by the server, not
// guessed from the pipe: a loaded machine holds a source that has a reader from reading for tens of
// milliseconds, and what the feed emptied then would be lost to that reader.) What the pipe cannot
// take yet is held (up to kHeldBytes, the oldest let go first) and passed on at the next write.
#pragma once

#include <cstddef>
#include <vector>

class FifoFeed {
public:
    static constexpr size_t kFrameBytes = 8;
    static constexpr size_t kPipeBytes = 16384;                         // 85 ms
    static constexpr size_t kHeldBytes = 48000 / 50 * kFrameBytes;      // 20 ms
    static constexpr size_t kIdleKeptBytes = 48000 / 200 * kFrameBytes; // 5 ms

    // Takes both ends (non-blocking) and sizes the pipe.
    FifoFeed(int writeFd, int readFd);
    ~FifoFeed();
    FifoFeed(const FifoFeed&) = delete;
    FifoFeed& operator=(const FifoFeed&) = delete;

    // `recorded`: whether the server says someone records from the source. False when the pipe
    // failed.
    bool Write(const void* bytes, size_t count, bool recorded);
    size_t Held() const { return held_.size() - head_; }

private:
    void Drop(size_t bytes);
    int writeFd_;
    int readFd_;
    std::vector<unsigned char> held_;
    size_t head_ = 0;
    bool broken_ = false;
};
