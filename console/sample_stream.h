// The sample stream (standard output, or a sink put in its place): raw frames, nothing else, in
// binary mode.
#pragma once

#include <cstddef>

// Where the samples go instead of standard output (harkwire-app's capture device). Its functions
// return false once the samples can no longer be taken.
struct SampleSink {
    bool (*write)(void* context, const void* bytes, size_t count);
    bool (*flush)(void* context);
    void* context;
};
// From here on the samples go to `sink` (kept by the caller until redirected again); null gives
// them back to standard output.
void RedirectSamples(const SampleSink* sink);

void SetSampleStreamBinary();

// Both return false once the stream's reader has gone or the write failed otherwise.
bool WriteSamples(const void* bytes, size_t count);
bool FlushSamples();

// False once the reader of a pipe on standard output has gone, found without writing a byte; a
// file or a console has no reader to lose. Standard output's, also while the samples go to a sink:
// a program that runs harkwire-app on a pipe ends it by closing the pipe. Two system calls: for a loop, not for every pass.
bool SampleReaderPresent();
