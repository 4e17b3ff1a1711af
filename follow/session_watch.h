// Being told when the sessions change: a notification sink registered with the session manager of
// every active render endpoint, which signals one event. The program looks at the sessions again
// when it is signalled, and at no other time, so waiting for an app that does not run costs nothing.
#pragma once

#include <vector>

#include "platform/platform.h"

struct SessionWatch {
    HANDLE changed = nullptr; // auto-reset
    IAudioSessionNotification* sink = nullptr;
    std::vector<IAudioSessionManager2*> managers;
};

// Registers the sink. On failure, the name of the call that failed and its result; what was
// registered stays so, for StopSessionWatch.
HRESULT StartSessionWatch(SessionWatch* watch, const wchar_t** failedCall);

// Unregisters and releases everything; no notification comes after it.
void StopSessionWatch(SessionWatch* watch);
