// The audio sessions of every active render endpoint, read through Core Audio.
#pragma once

#include <vector>

#include "list/rows.h"
#include "platform/platform.h"

// The sessions that belong to processes: the system sounds session and expired sessions are left
// out. On failure, the name of the call that failed and its result.
HRESULT ReadAudioSessions(std::vector<SessionRecord>* sessions, const wchar_t** failedCall);
