// The capture stream: shared-mode loopback in one fixed format that the engine converts to.
#pragma once

#include "activation/audio_contract.h"

inline constexpr WORD kCaptureFormatTag = WAVE_FORMAT_IEEE_FLOAT;
inline constexpr WORD kCaptureChannels = 2;
inline constexpr DWORD kCaptureSampleRate = 48000;
inline constexpr WORD kCaptureBitsPerSample = 32;
// The stream's buffer, in 100 ns units: a second, as Microsoft's capture example asks for. A pump held
// up for less than that (a busy machine, a thread preempted) loses nothing; the engine still hands
// over a packet each device period, so a longer buffer adds no delay.
inline constexpr REFERENCE_TIME kCaptureBufferDuration = 10000000;

// The fixed format, in the record the engine reads.
void FillCaptureFormat(WAVEFORMATEX* format);

// Fills the format record, initialises the stream and obtains the capture client; writes its own
// "[err]" line and returns negative on failure.
HRESULT OpenCaptureStream(IAudioClient* audioClient, WAVEFORMATEX* format, IAudioCaptureClient** captureClient);

// Starts the stream; writes its own "[err]" line on failure.
HRESULT StartCaptureStream(IAudioClient* audioClient);

// Fills the format record, initialises the stream, obtains the capture client, writes the format
// line and starts the stream. Writes its own "[err]" line and returns negative on failure.
HRESULT SetUpCaptureStream(IAudioClient* audioClient, WAVEFORMATEX* format, IAudioCaptureClient** captureClient);
