// One capture of one process tree (include) or of everything but it (exclude): activated, started,
// drained onto the stream on the clock, and stopped when its process ends.
#pragma once

#include "capture/pump_scheduling.h"
#include "capture/timer_resolution.h"
#include "follow/stream_clock.h"
#include "activation/audio_contract.h"

struct TargetCapture {
    DWORD pid = 0;
    // The platform reads these asynchronously during the activation; they stay here.
    AUDIOCLIENT_ACTIVATION_PARAMS params{};
    PROPVARIANT blob{};
    WAVEFORMATEX format{};
    IAudioClient* audioClient = nullptr;
    IAudioCaptureClient* captureClient = nullptr;
    TimePeriodFn timeEndPeriodCall = nullptr;
    PumpThreadTask task{nullptr, nullptr};
};

inline bool CaptureRuns(const TargetCapture& capture)
{
    return capture.captureClient != nullptr;
}

// Activates and starts the capture, writing harkwire's activation lines and, on failure, its
// "[err]" line; negative then, with nothing left running.
HRESULT StartTargetCapture(TargetCapture* capture, DWORD pid, bool exclude);

// Writes every queued packet to the stream and counts it on the clock (`now`: microseconds since
// the stream's start). kReaderGone once the reader has gone; negative, with its "[err]" line
// written, when a capture call fails.
HRESULT DrainTargetCapture(TargetCapture* capture, StreamClock* clock, uint64_t now);

// Stops and releases the capture; nothing with one that does not run.
void StopTargetCapture(TargetCapture* capture);
