#include "platform/engines/loopback/timeline.h"

#include <algorithm>

uint64_t Timeline::AddTap()
{
    std::lock_guard<InheritingMutex> lock(mutex_);
    const uint64_t id = nextId_++;
    Tap& tap = taps_[id];
    // Room for a second of backlog up front: a delivery on a real-time thread seldom allocates.
    tap.queue.reserve(kMixRate * kMixChannels);
    return id;
}

void Timeline::RemoveTap(uint64_t tap)
{
    std::lock_guard<InheritingMutex> lock(mutex_);
    const auto found = taps_.find(tap);
    if (found == taps_.end()) {
        return;
    }
    if (!found->second.playing || found->second.Queued() == 0) {
        taps_.erase(found);
    } else {
        found->second.leaving = true;
    }
}

size_t Timeline::TapCount()
{
    std::lock_guard<InheritingMutex> lock(mutex_);
    return taps_.size();
}

uint64_t Timeline::Written()
{
    std::lock_guard<InheritingMutex> lock(mutex_);
    return written_;
}

uint32_t Timeline::Allowance()
{
    std::lock_guard<InheritingMutex> lock(mutex_);
    return allowance_;
}

void Timeline::Push(uint64_t id, const float* frames, size_t count)
{
    std::lock_guard<InheritingMutex> lock(mutex_);
    const auto found = taps_.find(id);
    if (found == taps_.end() || found->second.leaving || count == 0) {
        return;
    }
    Tap& tap = found->second;
    if (tap.head > 0 && tap.head * 2 >= tap.queue.size()) { // reuse the mixed front
        tap.queue.erase(tap.queue.begin(), tap.queue.begin() + static_cast<std::ptrdiff_t>(tap.head));
        tap.head = 0;
    }
    if (frames != nullptr) {
        tap.queue.insert(tap.queue.end(), frames, frames + count * kMixChannels);
    } else {
        tap.queue.insert(tap.queue.end(), count * kMixChannels, 0.0f);
    }
    if (tap.released) {
        // Back soon after it was let go: it was late, not paused, so wait longer next time.
        if (clock_ - tap.releasedAt < 2 * static_cast<uint64_t>(allowance_)) {
            allowance_ = std::min<uint32_t>(allowance_ * 2, kMaxAllowanceFrames);
            lastStall_ = clock_;
        }
        tap.released = false;
    }
    tap.playing = true;
    tap.waitingSince = UINT64_MAX;
}

void Timeline::Plays(uint64_t id)
{
    std::lock_guard<InheritingMutex> lock(mutex_);
    const auto found = taps_.find(id);
    if (found != taps_.end()) {
        found->second.serverPlays = true;
    }
}

void Timeline::Quiet(uint64_t id)
{
    std::lock_guard<InheritingMutex> lock(mutex_);
    const auto found = taps_.find(id);
    if (found == taps_.end()) {
        return;
    }
    found->second.serverPlays = false;
    if (found->second.Queued() == 0) {
        found->second.playing = false;
        found->second.waitingSince = UINT64_MAX;
    }
}

size_t Timeline::Ready(uint64_t clock)
{
    std::lock_guard<InheritingMutex> lock(mutex_);
    clock_ = clock;
    if (clock - lastStall_ > kCalmFrames && allowance_ > kMinAllowanceFrames) {
        allowance_ /= 2;
        lastStall_ = clock;
    }
    size_t ready = kMaxPacketFrames;
    bool anyPlaying = false;
    for (auto it = taps_.begin(); it != taps_.end();) {
        Tap& tap = it->second;
        if (tap.leaving && tap.Queued() == 0) {
            it = taps_.erase(it);
            continue;
        }
        ++it;
        if (!tap.playing) {
            continue;
        }
        const size_t queued = tap.Queued();
        if (queued == 0) {
            if (tap.waitingSince == UINT64_MAX) {
                tap.waitingSince = clock;
            }
            const uint64_t allowance = tap.serverPlays ? kMaxAllowanceFrames : allowance_;
            if (clock - tap.waitingSince > allowance) { // paused, or gone quiet: the rest go on
                tap.playing = false;
                tap.released = true;
                tap.releasedAt = clock;
                tap.waitingSince = UINT64_MAX;
                continue;
            }
        }
        anyPlaying = true;
        ready = std::min(ready, queued);
    }
    if (anyPlaying) {
        return ready;
    }
    // Nothing plays: the local clock writes silence for the time that passed.
    return clock > written_ ? static_cast<size_t>(std::min<uint64_t>(clock - written_, kMaxPacketFrames)) : 0;
}

void Timeline::Drop(Tap& tap, size_t frames)
{
    tap.head += std::min(frames, tap.Queued()) * kMixChannels;
}

bool Timeline::Mix(float* out, size_t count)
{
    std::fill(out, out + count * kMixChannels, 0.0f);
    std::lock_guard<InheritingMutex> lock(mutex_);
    bool contributed = false;
    const bool windowEnds = written_ + count - windowStart_ >= kDriftWindowFrames;
    for (auto& entry : taps_) {
        Tap& tap = entry.second;
        if (!tap.playing) {
            continue;
        }
        const size_t take = std::min(count, tap.Queued());
        const float* from = tap.queue.data() + tap.head;
        for (size_t i = 0; i < take * kMixChannels; ++i) {
            out[i] += from[i];
        }
        tap.head += take * kMixChannels;
        contributed = contributed || take > 0;
        // A backlog that never drains is a faster clock: take it back a few frames a packet.
        if (tap.correction > 0 && tap.Queued() > kStandingFrames / 2) {
            const size_t step = std::min<size_t>({tap.correction, kCorrectionFrames, tap.Queued()});
            Drop(tap, step);
            tap.correction -= step;
        }
        tap.lowWater = std::min(tap.lowWater, tap.Queued());
    }
    written_ += count;
    if (windowEnds) {
        // Drift is one tap's backlog beyond the least of the others': what they all hold is the
        // capture side running behind (a loaded machine), and all of it still comes out. A lone
        // tap has nothing to drift from.
        size_t least = SIZE_MAX;
        size_t judged = 0;
        for (const auto& entry : taps_) {
            if (entry.second.playing && entry.second.lowWater != SIZE_MAX) {
                least = std::min(least, entry.second.lowWater);
                ++judged;
            }
        }
        for (auto& entry : taps_) {
            Tap& tap = entry.second;
            if (judged > 1 && tap.playing && tap.lowWater != SIZE_MAX && tap.lowWater - least > kStandingFrames) {
                tap.correction = tap.lowWater - least - kStandingFrames / 2;
            }
            tap.lowWater = SIZE_MAX;
        }
        windowStart_ = written_;
    }
    return contributed;
}
