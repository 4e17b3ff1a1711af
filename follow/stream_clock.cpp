#include "follow/stream_clock.h"

uint64_t SilenceOwed(const StreamClock& clock, uint64_t now, bool following, bool engineKeepsTime)
{
    if (following && (engineKeepsTime || now - clock.lastSampleAt < kHoldMicroseconds)) {
        return 0;
    }
    if (now < kHoldMicroseconds) {
        return 0;
    }
    // From the elapsed time itself: summing per-tick amounts would drift.
    const uint64_t due = (now - kHoldMicroseconds) * kFramesPerSecond / 1000000;
    return due > clock.written ? due - clock.written : 0;
}
