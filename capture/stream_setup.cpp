/*
 * Sets up the shared-mode capture stream on an audio client the caller already holds, in the fixed
 * format from the header. SetUpCaptureStream runs the steps in order: fill the caller's format
 * record, initialise the client with it, get the capture client, write the format line, then
 * start. It stops at the first negative HRESULT. The failing step has already written its own
 * "[err]" line.
 */
#include "capture/stream_setup.h"

#include "console/diagnostics.h"
#include "console/messages.h"

void FillCaptureFormat(WAVEFORMATEX* format)
{
    memset(format, 0, sizeof(*format));
    format->wFormatTag = kCaptureFormatTag;
    format->nChannels = kCaptureChannels;
    format->nSamplesPerSec = kCaptureSampleRate;
    format->wBitsPerSample = kCaptureBitsPerSample;
    // Bytes per frame: 2 channels × 32 bits / 8 = 8.
    format->nBlockAlign = static_cast<WORD>(format->nChannels * format->wBitsPerSample / 8);
    // 48000 frames × 8 bytes = 384000 bytes a second.
    format->nAvgBytesPerSec = format->nSamplesPerSec * format->nBlockAlign;
    format->cbSize = 0;
}

HRESULT OpenCaptureStream(IAudioClient* audioClient, WAVEFORMATEX* format, IAudioCaptureClient** captureClient)
{
    FillCaptureFormat(format);
    // The periodicity must be 0 in shared mode; the buffer asks for a second, in 100 ns units.
    HRESULT result = audioClient->Initialize(AUDCLNT_SHAREMODE_SHARED, kCaptureStreamFlags, kCaptureBufferDuration, 0,
                                              format, nullptr);
    if (result < 0) {
        LogLine(kMsgInitialize, result);
        return result;
    }

    *captureClient = nullptr;
    result = audioClient->GetService(kIidAudioCaptureClient, reinterpret_cast<void**>(captureClient));
    if (result < 0) {
        LogLine(kMsgGetService, result);
        return result;
    }
    return S_OK;
}

HRESULT StartCaptureStream(IAudioClient* audioClient)
{
    const HRESULT result = audioClient->Start();
    if (result < 0) {
        LogLine(kMsgStart, result);
    }
    return result;
}

HRESULT SetUpCaptureStream(IAudioClient* audioClient, WAVEFORMATEX* format, IAudioCaptureClient** captureClient)
{
    const HRESULT result = OpenCaptureStream(audioClient, format, captureClient);
    if (result < 0) {
        return result;
    }
    // The reader learns the format before the first sample byte can exist.
    LogFormat(*format);
    return StartCaptureStream(audioClient);
}
