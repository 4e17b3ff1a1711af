// What a sound server's connection gives the loopback audio client: a timeline that its taps fill,
// the start of tapping, and whether the server is still there.
#pragma once

#include "platform/engines/loopback/timeline.h"

class CaptureSession {
public:
    virtual ~CaptureSession() = default;
    // Starts watching the server's playback streams and tapping the ones the capture selects.
    virtual void StartTapping() = 0;
    // The server has gone (or the connection failed): the capture cannot go on.
    virtual bool Lost() const = 0;
    virtual Timeline& Frames() = 0;
};
