// How a capture device offered for harkwire-app is named and marked on the server: plain text in
// and out, the same for every server kind.
#pragma once

#include <cstdint>
#include <string>

// The node or source name for `label`: "harkwire." and the label with every character that a
// PulseAudio name cannot hold made "_", so that a label keeps its name from run to run (programs
// remember a chosen microphone by it).
std::string SourceNodeName(const std::string& label);

// The label as it can stand inside module arguments: PipeWire's PulseAudio server reads no escapes
// there, so quotes and backslashes become their typographic kin (’ ” ⧵).
std::string ArgumentSafeLabel(const std::string& label);

// module-pipe-source's arguments for a source `name` described by `label`, read from `fifo`, marked
// with the owner's pid so that a later run can tell a left-over one from a live one. Through
// PipeWire's PulseAudio server it is an Audio/Source node of a session priority below any sink's
// monitor, which WirePlumber does not make the default (PulseAudio itself ignores both).
std::string PipeSourceArguments(const std::string& name, const std::string& label, const std::string& fifo,
                                uint32_t ownerPid);

// From a loaded module's arguments: whether it is one of ours, and then its owner's pid and its
// source name.
bool ReadPipeSourceOwner(const std::string& arguments, uint32_t* ownerPid, std::string* name);
