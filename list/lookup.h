// The rows as the system has them now: the audio sessions, the process snapshot, the rows.
#pragma once

#include <string>
#include <vector>

#include "list/rows.h"
#include "platform/platform.h"

// On failure, the name of the call that failed and its result.
HRESULT ReadListRows(std::vector<ListRow>* rows, const wchar_t** failedCall);

// The program of one process as a row would name it; empty once the process has gone.
std::wstring ReadProgramName(DWORD pid);
