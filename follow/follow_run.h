// The follow loop: the target's capture drained onto the stream, its end noticed, the next target
// looked up when the sessions change, and silence on the clock, until a stop, the reader gone,
// `--once` after the first target, or a failure.
#pragma once

#include "follow/arguments.h"
#include "follow/session_watch.h"

// Standard output is idle this long at most while nothing is captured: silence goes out at this pace.
inline constexpr DWORD kIdleTickMilliseconds = 50;
// The capture's poll while a capture runs.
inline constexpr DWORD kCaptureTickMilliseconds = 5;
// A failing lookup is tried again at this pace, and ends the run after kLookupFailingSeconds.
inline constexpr DWORD kLookupRetryMilliseconds = 100;
inline constexpr uint64_t kLookupFailingSeconds = 10;
// The target's capture is drained this long after its process ended: what it played last is
// still on its way.
inline constexpr uint64_t kGoneGraceMicroseconds = 40000;

// 0 after a stop, the reader gone or `--once`; 1 after a failure, whose "[err]" line is written.
// `watch` is null for a pid target.
int RunFollow(const AppArguments& arguments, SessionWatch* watch);
