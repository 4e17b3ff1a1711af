// Where harkwire-app's stream goes: standard output, or with --as-source a capture device that
// other programs open (the sample stream is redirected to it, so the follow loop is the same).
#pragma once

#include "console/sample_stream.h"
#include "follow/arguments.h"
#include "follow/source_device.h"

struct SampleOutput {
    SourceDevice* device = nullptr; // null: standard output
    bool lost = false;              // the device went away with its server
    SampleSink sink{};
};

// With --as-source, offers the device and writes its lines; negative, with its "[err]" line, when it
// cannot be had. Standard output needs nothing.
HRESULT OpenSampleOutput(const AppArguments& arguments, SampleOutput* output);
// Takes the device away; false, with its "[err]" line, when it had gone before.
bool CloseSampleOutput(SampleOutput* output);
