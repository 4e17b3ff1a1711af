// The lines harkwire-list writes besides the list: the usage (standard output for --help, else
// standard error) and the failure line (standard error).
#pragma once

inline constexpr char kListUsage[] = "Usage: harkwire-list.exe [--json]\n";
// The call that failed and its result; the run ends there.
inline constexpr wchar_t kListCallFailed[] = L"[err] %s: 0x%08x\n";
