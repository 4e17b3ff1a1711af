// The writing end of a FIFO that a server's pipe source reads: whole frames, never a wait.
//
// A pipe source reads only while someone records from it. PulseAudio's then reads at once whatever
// the pipe holds; PipeWire's takes one graph cycle's worth a cycle, so the pipe must hold a cycle
// and its jitter (kPipeBytes). Whatever the pipe still holds when a reader comes is latency for
// that reader for good, so while the server says nobody records, the feed empties the pipe itself
// through a reading end of its own and leaves only the newest write in it. (Told by the server, not
// guessed from the pipe: a loaded machine holds a source that has a reader from reading for tens of
// milliseconds, and what the feed emptied then would be lost to that reader.) What the pipe cannot
// take yet, while a source's thread is held up, is held (up to kHeldBytes, the oldest let go first)
// and passed on at the next write: the source then reads it at once, so it comes late, not lost.
// PipeWire's source reads no faster than its graph, so what the pipe and the feed together never get
// below over a window of writes (kWindowWrites) beyond kBacklogBytes is a backlog for good, and the
// feed takes it out, the oldest first (not while the source has stopped reading: that backlog it
// reads at once when it comes back, late but whole).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class FifoFeed {
public:
    static constexpr size_t kFrameBytes = 8;
    static constexpr size_t kPipeBytes = 16384;                         // 85 ms
    static constexpr size_t kHeldBytes = 48000 / 5 * kFrameBytes;       // 200 ms
    static constexpr size_t kIdleKeptBytes = 48000 / 200 * kFrameBytes; // 5 ms
    static constexpr size_t kBacklogBytes = 48000 / 50 * kFrameBytes;   // 20 ms
    static constexpr unsigned kWindowWrites = 200;                      // a second of 5 ms writes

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
    size_t InPipe() const;
    void Discard(size_t bytes);
    int writeFd_;
    int readFd_;
    std::vector<unsigned char> held_;
    size_t head_ = 0;
    bool broken_ = false;
    unsigned windowWrites_ = 0;
    size_t windowLeast_ = SIZE_MAX;
    size_t windowGiven_ = 0; // bytes handed to the feed in the window
    size_t windowTaken_ = 0; // bytes the pipe took in it
};
