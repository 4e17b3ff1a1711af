// What harkwire-app writes to standard error besides harkwire's own lines (the "[com]" line, the
// activation's lines, the format line and the capture calls' "[err]" lines). Each event line names
// the stream position where it took effect, in frames from the first sample byte, so that a reader
// can cut the stream at each run of the app.
#pragma once

inline constexpr wchar_t kAppUsage[] = L"Usage: harkwire-app.exe <PROGRAM|PID> [include|exclude] [--once]\n";
// A process is followed from here on: include, its sound; exclude, everything but its sound.
inline constexpr wchar_t kAppTarget[] = L"[app] target pid=%lu program=%s at=%llu\n";
// The followed process has ended; the stream goes on in silence (include) or with everything
// (exclude).
inline constexpr wchar_t kAppGone[] = L"[app] gone pid=%lu program=%s at=%llu\n";
// No process of the program has sound open: at the start, and after a gone when no other one does.
inline constexpr wchar_t kAppWaiting[] = L"[app] waiting program=%s at=%llu\n";
// Exclude by name where other processes of the program run: a capture leaves out one process tree.
inline constexpr wchar_t kAppOneTree[] = L"[app] exclude leaves out only pid=%lu and its children: one process tree per capture\n";
// A call of the session or process lookups failed, and went on failing.
inline constexpr wchar_t kAppCallFailed[] = L"[err] %s: 0x%08x\n";
// A pid's program where the process has gone before it could be read.
inline constexpr wchar_t kAppUnknownProgram[] = L"-";
