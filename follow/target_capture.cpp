/*
 * Runs one process-loopback capture for the follow loop. StartTargetCapture activates, opens and
 * starts the stream, and on any failure releases what it got, so CaptureRuns stays false. Only on
 * success does it raise the timer resolution and the pump thread's task priority.
 * DrainTargetCapture is polled while the capture runs and adds what it drained to the stream
 * clock. StopTargetCapture undoes Start in reverse order, keyed on the capture client.
 */
#include "follow/target_capture.h"

#include "activation/activation.h"
#include "capture/capture_pump.h"
#include "capture/stream_setup.h"
#include "console/diagnostics.h"
#include "console/messages.h"
#include "console/sample_stream.h"

HRESULT StartTargetCapture(TargetCapture* capture, DWORD pid, bool exclude)
{
    capture->pid = pid;
    HRESULT result = ActivateProcessLoopback(pid, exclude, &capture->params, &capture->blob, &capture->audioClient);
    if (result < 0) {
        // Cleared so that no later step treats a failed activation as a running capture.
        capture->audioClient = nullptr;
        return result;
    }
    result = OpenCaptureStream(capture->audioClient, &capture->format, &capture->captureClient);
    if (result >= 0) {
        result = StartCaptureStream(capture->audioClient);
    }
    if (result < 0) {
        if (capture->captureClient != nullptr) {
            capture->captureClient->Release();
            capture->captureClient = nullptr;
        }
        capture->audioClient->Release();
        capture->audioClient = nullptr;
        return result;
    }
    // The pump's 5 ms poll only with a fine system timer, and ahead of ordinary work, while a
    // capture runs: the same thread runs the pump.
    capture->timeEndPeriodCall = BeginCaptureTimerResolution();
    capture->task = BeginPumpThreadTask();
    return S_OK;
}

HRESULT DrainTargetCapture(TargetCapture* capture, StreamClock* clock, uint64_t now)
{
    UINT32 packetFrames = 0;
    const HRESULT polled = capture->captureClient->GetNextPacketSize(&packetFrames);
    if (polled < 0) {
        LogLine(kMsgGetNextPacketSize, polled);
        return polled;
    }
    if (packetFrames == 0) {
        return S_OK;
    }
    const wchar_t* failedLine = nullptr;
    UINT64 frames = 0;
    const HRESULT drained = DrainCapturePackets(capture->captureClient, capture->format.nBlockAlign, packetFrames,
                                                &failedLine, &frames);
    // Counted whether or not the drain then failed, so the clock's written total includes what was
    // drained before a failure.
    clock->written += frames;
    // Only real frames move lastSampleAt, the time SilenceOwed measures its hold from; an empty
    // drain must not hold silence back.
    if (frames > 0) {
        clock->lastSampleAt = now;
    }
    if (drained < 0) {
        // What was captured before the failure reaches the reader before the line that ends it.
        FlushSamples();
        LogLine(failedLine, drained);
    }
    return drained;
}

void StopTargetCapture(TargetCapture* capture)
{
    // Start sets the capture client only once the stream is open, and a failed start nulls it, so
    // Stop does nothing then.
    if (!CaptureRuns(*capture)) {
        return;
    }
    EndPumpThreadTask(capture->task);
    capture->task = PumpThreadTask{nullptr, nullptr};
    EndCaptureTimerResolution(capture->timeEndPeriodCall);
    capture->timeEndPeriodCall = nullptr;
    // The stream is stopped before its clients are released.
    capture->audioClient->Stop();
    capture->captureClient->Release();
    capture->audioClient->Release();
    capture->captureClient = nullptr;
    capture->audioClient = nullptr;
    capture->pid = 0;
}
