// The sample stream (standard output): raw frames, nothing else, in binary mode.
#pragma once

#include <cstddef>

void SetSampleStreamBinary();

// Both return false once the stream's reader has gone or the write failed otherwise.
bool WriteSamples(const void* bytes, size_t count);
bool FlushSamples();

// False once the reader of a pipe on standard output has gone, found without writing a byte; a
// file or a console has no reader to lose. Two system calls: for a loop, not for every pass.
bool SampleReaderPresent();
