#include "capture/capture_pump.h"

#include "app/stop_request.h"
#include "console/diagnostics.h"
#include "console/messages.h"
#include "console/sample_stream.h"

// Silent packets are written from here, so silence costs no allocation.
static const BYTE g_silence[kSilenceBlockBytes] = {};

bool WriteSilence(UINT32 bytes)
{
    while (bytes > 0) {
        const UINT32 piece = bytes < kSilenceBlockBytes ? bytes : kSilenceBlockBytes;
        if (!WriteSamples(g_silence, piece)) {
            return false;
        }
        bytes -= piece;
    }
    return true;
}

HRESULT DrainCapturePackets(IAudioCaptureClient* captureClient, UINT32 blockAlign, UINT32 packetFrames,
                            const wchar_t** failedLine, UINT64* framesWritten)
{
    while (packetFrames != 0 && !g_stop.load()) {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        HRESULT hr = captureClient->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
        if (hr < 0) {
            *failedLine = kMsgGetBuffer;
            return hr;
        }
        const UINT32 bytes = frames * blockAlign;
        // The engine's buffer goes straight to the buffered writer; no copy of our own.
        const bool written = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 ? WriteSilence(bytes)
                                                                        : WriteSamples(data, bytes);
        hr = captureClient->ReleaseBuffer(frames);
        if (hr < 0) {
            *failedLine = kMsgReleaseBuffer;
            return hr;
        }
        if (framesWritten != nullptr) {
            *framesWritten += frames;
        }
        if (!written) {
            return kReaderGone;
        }
        hr = captureClient->GetNextPacketSize(&packetFrames);
        if (hr < 0) {
            *failedLine = kMsgGetNextPacketSize;
            return hr;
        }
    }
    return S_OK;
}

HRESULT RunCapturePump(IAudioCaptureClient* captureClient, const WAVEFORMATEX& format)
{
    unsigned idlePolls = 0;
    while (!g_stop.load()) {
        UINT32 packetFrames = 0;
        const HRESULT polled = captureClient->GetNextPacketSize(&packetFrames);
        if (polled < 0) {
            LogLine(kMsgGetNextPacketSize, polled);
            return polled;
        }
        if (packetFrames == 0) {
            // Nothing is written while nothing plays (an included app that has exited never plays
            // again), so a reader that has gone is looked for here; the last drain was flushed.
            if (++idlePolls % kReaderCheckIdlePolls == 0 && !SampleReaderPresent()) {
                return S_OK;
            }
            Sleep(kIdlePollMilliseconds);
            continue;
        }
        const wchar_t* failedLine = nullptr;
        const HRESULT drained = DrainCapturePackets(captureClient, format.nBlockAlign, packetFrames, &failedLine, nullptr);
        // What was captured before a failure reaches the reader before the line that ends it.
        const bool flushed = FlushSamples();
        if (drained < 0) {
            LogLine(failedLine, drained);
            return drained;
        }
        // A reader that has gone ends the capture as a stop request would.
        if (drained == kReaderGone || !flushed) {
            return S_OK;
        }
    }
    return S_OK;
}

void TearDown(IAudioClient* audioClient, IAudioCaptureClient* captureClient)
{
    audioClient->Stop();
    captureClient->Release();
    audioClient->Release();
    CoUninitialize();
}
