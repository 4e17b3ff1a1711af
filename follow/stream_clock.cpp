#include "follow/stream_clock.h"

uint64_t SilenceOwed(const StreamClock& clock, uint64_t now, bool following, bool engineKeepsTime)
{
    if (following && (engineKeepsTime || now - clock.lastSampleAt < kHoldMicroseconds)) {
        return 0;
    }
    // With no capture running nothing can come late, so the stream is brought up to the moment.
    const uint64_t behind = following ? kHoldMicroseconds : 0;
    if (now < behind) {
        return 0;
    }
    // From the elapsed time itself: summing per-tick amounts would drift.
    const uint64_t due = (now - behind) * kFramesPerSecond / 1000000;
    return due > clock.written ? due - clock.written : 0;
}
