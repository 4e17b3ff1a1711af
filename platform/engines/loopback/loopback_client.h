// The process-loopback audio client of the host binary, over any sound server's capture session:
// its capture client hands out what the session's timeline has ready, in the one format the
// servers are asked for.
#pragma once

#include <memory>

#include "activation/audio_contract.h"
#include "platform/engines/loopback/capture_session.h"

IAudioClient* NewLoopbackClient(std::unique_ptr<CaptureSession> session);
