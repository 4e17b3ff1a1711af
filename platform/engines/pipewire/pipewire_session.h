// A capture over a PipeWire daemon, natively: the playback stream nodes of the target's process
// tree (include) or every other one (exclude), each captured at its own output and summed on the
// timeline.
#pragma once

#include <memory>
#include <sys/types.h>

#include "platform/engines/loopback/server_session.h"
#include "platform/engines/loopback/timeline.h"
#include "platform/engines/pipewire/pipewire_library.h"

// Connects; null when no daemon can be reached. The taps feed `timeline`, which outlives the session.
std::unique_ptr<ServerSession> ConnectPipeWireSession(const PipeWireLibrary& pw, pid_t target, bool exclude,
                                                      Timeline& timeline);
