// The scripted engine's audio sessions, served as Core Audio serves them: a device enumerator with
// one active render endpoint, whose session manager lists the script's sessions and tells
// registered sinks of new ones. Every call is recorded; the script may have any of them fail.
#pragma once

#include "platform/engines/scripted/scripted_engine.h"

// The device enumerator's class identifier, as the platform registers it.
extern const GUID kClsidScriptedDeviceEnumerator;

// A new device enumerator with one reference, handed out as `iid`.
HRESULT NewScriptedDeviceEnumerator(ScriptedEngine* engine, REFIID iid, void** object);
