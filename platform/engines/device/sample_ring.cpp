/*
 * Holds stereo float frames in a fixed circular buffer, guarded by one mutex, between a writer
 * that never waits and a reader that always gets the count it asks for. Write drops the oldest
 * frames to make room. Read copies from the head, pads with silence, and at the end of each window
 * trims lasting backlog beyond the slack. The slack grows on a hole and shrinks after calm
 * windows.
 */
#include "platform/engines/device/sample_ring.h"

#include <algorithm>
#include <cstring>

void SampleRing::Write(const float* frames, size_t count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A single write larger than the ring keeps only its newest kCapacityFrames frames.
    if (count > kCapacityFrames) {
        frames += (count - kCapacityFrames) * kChannels;
        count = kCapacityFrames;
    }
    // Example: 9000 queued plus 1000 new drops the 400 oldest.
    if (queued_ + count > kCapacityFrames) {
        DropLocked(queued_ + count - kCapacityFrames);
    }
    size_t tail = (head_ + queued_) % kCapacityFrames;
    while (count > 0) {
        const size_t piece = std::min(count, kCapacityFrames - tail);
        std::memcpy(&samples_[tail * kChannels], frames, piece * kChannels * sizeof(float));
        frames += piece * kChannels;
        count -= piece;
        queued_ += piece;
        tail = (tail + piece) % kCapacityFrames;
    }
}

size_t SampleRing::Read(float* out, size_t count)
{
    if (count == 0) {
        return 0; // a pass with nothing due: `out` may be an empty buffer's null
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A reader that has just joined finds what was written while nobody read: only the newest stays.
    if (queued_ > count + kCapacityFrames / 2) {
        // This leaves count plus slack frames. Example: 9600 queued, count 240, slack 480 drops
        // 8880, so 720 remain.
        DropLocked(queued_ - count - slack_);
    }
    const size_t taken = std::min(count, queued_);
    // Only the first short read after the ring was fed doubles the slack. Back-to-back empty
    // reads, as while the writer is stopped, do not.
    if (taken < count && fed_) {
        slack_ = std::min(slack_ * 2, kMaxSlackFrames);
        calmWindows_ = 0;
    }
    fed_ = taken == count;
    size_t done = 0;
    while (done < taken) {
        const size_t piece = std::min(taken - done, kCapacityFrames - head_);
        std::memcpy(out + done * kChannels, &samples_[head_ * kChannels], piece * kChannels * sizeof(float));
        head_ = (head_ + piece) % kCapacityFrames;
        queued_ -= piece;
        done += piece;
    }
    std::memset(out + taken * kChannels, 0, (count - taken) * kChannels * sizeof(float));

    // windowLeast_ is the smallest number of frames left after any read in the window, which is
    // the backlog that never drained.
    windowLeast_ = std::min(windowLeast_, queued_);
    windowRead_ += count;
    if (windowRead_ >= kWindowFrames) {
        if (windowLeast_ > slack_) {
            DropLocked(windowLeast_ - slack_);
        }
        // A hole resets calmWindows_, so halving needs kCalmWindows windows in a row without one.
        if (++calmWindows_ >= kCalmWindows) {
            slack_ = std::max(slack_ / 2, kMinSlackFrames);
            calmWindows_ = 0;
        }
        windowRead_ = 0;
        windowLeast_ = SIZE_MAX;
    }
    return taken;
}

size_t SampleRing::Slack()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return slack_;
}

size_t SampleRing::Queued()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queued_;
}

void SampleRing::DropLocked(size_t frames)
{
    frames = std::min(frames, queued_);
    head_ = (head_ + frames) % kCapacityFrames;
    queued_ -= frames;
}
