// A record of what a capture did on its way to its first sound, for whoever investigates a late
// one: with HARKWIRE_START_TRACE=FILE set, each step (the server connection, a stream's
// appearance, its owner's resolution, the link, the first delivery, the first sound written, and
// later any delivery thread that ran a cycle late) is appended to FILE as one line,
// "<ms since the process started> <ms of CLOCK_MONOTONIC> [pid] <what>".
// Unset, it costs one test of a flag. Any thread may write.
#pragma once

// printf-like; a no-op unless HARKWIRE_START_TRACE names a file that could be opened.
void StartTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Whether the trace is on (to skip work done only for it).
bool StartTraceOn();
