// Not built yet: no PipeWire daemon is ever reported, so captures go through the PulseAudio client.
#include "platform/engines/pipewire/pipewire_session.h"

bool PipeWireReachable() { return false; }

std::unique_ptr<CaptureSession> ConnectPipeWireSession(pid_t, bool) { return nullptr; }
