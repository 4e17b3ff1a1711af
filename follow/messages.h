// What harkwire-app writes to standard error besides harkwire's own lines (the "[com]" line, the
// activation's lines, the format line and the capture calls' "[err]" lines). Each event line names
// the stream position where it took effect, in frames from the first sample byte, so that a reader
// can cut the stream at each run of the app.
#pragma once

inline constexpr wchar_t kAppUsage[] = L"Usage: harkwire-app.exe <PROGRAM|PID> [include|exclude] [--once] [--as-source LABEL]\n";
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
// --as-source: the device is offered, under this node or source name, on this server ("pulse",
// "pipewire"), until the run ends.
inline constexpr wchar_t kAppSource[] = L"[app] source name=%hs label=%hs server=%hs\n";
// A device that an earlier run, since killed, left on the server was taken away before this one.
inline constexpr wchar_t kAppSourceLeftOver[] = L"[app] removed source name=%hs left by pid=%lu\n";
// The server made the new device its default source (PulseAudio does so when the default was a
// sink's monitor): the one before is the default again.
inline constexpr wchar_t kAppSourceDefaultKept[] = L"[app] default source kept: %hs\n";
// The device could not be offered, or went away with its server; the run ends with status 1.
inline constexpr wchar_t kAppSourceFailed[] = L"[err] --as-source: %hs\n";
