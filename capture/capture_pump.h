// The capture pump: packets from the capture client to the sample stream until a stop request, a
// reader of the sample stream gone (a failed write, or seen while idle) or a capture-service
// failure; then teardown.
#pragma once

#include "activation/audio_contract.h"

inline constexpr DWORD kIdlePollMilliseconds = 5;
// Idle polls from one look at the reader of standard output to the next: every 100 ms.
inline constexpr unsigned kReaderCheckIdlePolls = 20;
inline constexpr UINT32 kSilenceBlockBytes = 65536;

// What ended a drain early, besides a stop request: the reader of the samples has gone.
inline constexpr HRESULT kReaderGone = S_FALSE;

// Zero bytes to the sample stream, from one static block; false once the reader has gone.
bool WriteSilence(UINT32 bytes);

// Writes every queued packet (silent ones as zero bytes) until none is queued or a stop request,
// adding the frames written to `*framesWritten` where it is not null. A failed capture call's result
// comes back with its catalogue line in `failedLine`; a failed write comes back as kReaderGone.
HRESULT DrainCapturePackets(IAudioCaptureClient* captureClient, UINT32 blockAlign, UINT32 packetFrames,
                            const wchar_t** failedLine, UINT64* framesWritten);

// S_OK after a stop request or a reader of standard output gone. A failed capture call's result
// (negative) once every byte captured before it is flushed and its "[err]" line written.
HRESULT RunCapturePump(IAudioCaptureClient* captureClient, const WAVEFORMATEX& format);

// Stops the stream, releases the capture client, then the audio client, and leaves COM.
void TearDown(IAudioClient* audioClient, IAudioCaptureClient* captureClient);
