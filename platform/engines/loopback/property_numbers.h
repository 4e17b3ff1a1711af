// Reading the numbers a sound server's stream and client properties carry (PulseAudio's and
// PipeWire's alike). Any client may set these properties (a player names its own process), so a
// value is taken only when it is exactly a plain decimal number in range; anything else counts as
// absent.
#pragma once

#include <cstdint>
#include <sys/types.h>

// The largest pid Linux hands out (PID_MAX_LIMIT on 64-bit kernels).
inline constexpr pid_t kMaxProcessId = 4194304;

// A process id from an `application.process.id` value; -1 when absent, malformed or out of range.
pid_t ParseProcessId(const char* text);
// An object id or serial: `*value` is set and true returned only for a plain decimal number no
// larger than `max`.
bool ParseObjectNumber(const char* text, uint64_t max, uint64_t* value);
