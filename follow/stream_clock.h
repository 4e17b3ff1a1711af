// The output on the clock: how much silence the stream is owed so that its length follows the
// monotonic clock from the format line, between targets and, where the engine hands out nothing
// while its processes are quiet (Windows), during them. Plain numbers in and out.
#pragma once

#include <cstdint>

inline constexpr uint64_t kFramesPerSecond = 48000;
inline constexpr uint32_t kFrameBytes = 8; // 2 channels of 32-bit float

// While a capture runs, silence is added only this far behind the clock, and only once no sample
// has come for as long: a packet reaches the program some 10-20 ms after it played, and a burst
// must never get silence inside it. With no capture running, the stream is brought up to the clock.
inline constexpr uint64_t kHoldMicroseconds = 30000;

// Whether the engine writes silence on the clock itself while a followed process is quiet (the
// Linux engines do; Windows hands out no packets then).
#if defined(_WIN32)
inline constexpr bool kEngineKeepsTime = false;
#else
inline constexpr bool kEngineKeepsTime = true;
#endif

struct StreamClock {
    uint64_t written = 0;      // frames in the stream since its start
    uint64_t lastSampleAt = 0; // microseconds since the start: the last packet, or a target's start
};

// The frames of silence owed at `now` (microseconds since the start). `following`: a capture runs,
// so silence is owed only where the engine keeps no time, after the hold and up to the hold behind
// the clock.
uint64_t SilenceOwed(const StreamClock& clock, uint64_t now, bool following, bool engineKeepsTime);
