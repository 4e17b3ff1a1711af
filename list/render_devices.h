// Every active render endpoint, one call each: where a program reads or watches the sessions.
#pragma once

#include <functional>

#include "platform/platform.h"

// Calls `each` with every active render device in turn, until one call fails. On failure, the name
// of the call that failed (`each` names its own) and its result.
HRESULT ForEachRenderDevice(const std::function<HRESULT(IMMDevice* device)>& each, const wchar_t** failedCall);
