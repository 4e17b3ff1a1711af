// What the loopback audio client captures from: a timeline that the server's streams fill, the
// start of tapping, and whether the capture has failed for good.
#pragma once

#include "platform/engines/loopback/timeline.h"

class CaptureSession {
public:
    virtual ~CaptureSession() = default;
    // Starts watching the server's playback streams and tapping the ones the capture selects.
    virtual void StartTapping() = 0;
    // The capture cannot go on: no server has answered for too long.
    virtual bool Lost() const = 0;
    virtual Timeline& Frames() = 0;
};
