// The processes of the system, from the process snapshot, and the details a climb needs.
#pragma once

#include <vector>

#include "list/rows.h"
#include "platform/platform.h"

// How this system compares and splits its programs' paths.
#if defined(_WIN32)
inline constexpr PathStyle kSystemPathStyle = PathStyle::kWindows;
#else
inline constexpr PathStyle kSystemPathStyle = PathStyle::kPosix;
#endif

// Every process's pid, parent pid and program name. On failure, the name of the call that failed
// and its result.
HRESULT ReadProcessSnapshot(std::vector<ProcessRecord>* table, const wchar_t** failedCall);

// The program's full path and creation time; left empty and zero where the process cannot be
// opened or has ended.
void ReadProcessDetails(ProcessRecord* process);
