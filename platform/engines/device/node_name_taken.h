// Whether a PipeWire daemon has a node of a name already. PipeWire lets two nodes share a name, but a
// program that records a device by name gets either one; a node goes with its client, so one that
// is listed is live.
#pragma once

#include <string>

#include "platform/engines/pipewire/pipewire_connection.h"

// With the connection's loop locked. False also when the daemon does not answer in time.
bool NodeNameTaken(PipeWireConnection& connection, const std::string& name);
