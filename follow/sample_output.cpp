/*
 * Routes the sample stream into the --as-source capture device when asked. Opening writes the
 * device's report lines and points the stream's sink at the two callbacks below; closing takes the
 * sink back before the device goes. The callbacks and CloseSampleOutput share the output's lost
 * flag. Once a write or flush fails, the flag stays set, every later call returns false without
 * touching the device, and the close reports it.
 */
#include "follow/sample_output.h"

#include "console/diagnostics.h"
#include "follow/messages.h"
#include "list/utf8_text.h"

namespace {

bool WriteToDevice(void* context, const void* bytes, size_t count)
{
    SampleOutput* output = static_cast<SampleOutput*>(context);
    // Short-circuiting means a device already lost is never written to again.
    output->lost = output->lost || !WriteSourceDevice(output->device, bytes, count);
    return !output->lost;
}

bool FlushToDevice(void* context)
{
    SampleOutput* output = static_cast<SampleOutput*>(context);
    output->lost = output->lost || !FlushSourceDevice(output->device);
    return !output->lost;
}

} // namespace

HRESULT OpenSampleOutput(const AppArguments& arguments, SampleOutput* output)
{
    if (!arguments.asSource) {
        return S_OK;
    }
    const std::string label = Utf8FromWide(arguments.sourceLabel);
    SourceDeviceReport report;
    const HRESULT opened = OpenSourceDevice(label, &output->device, &report);
    // These lines go out before the result is checked, so they appear even when the opening then
    // fails.
    for (const SourceDeviceReport::LeftOver& leftOver : report.leftOvers) {
        LogLineFlushed(kAppSourceLeftOver, leftOver.name.c_str(), static_cast<unsigned long>(leftOver.pid));
    }
    if (opened < 0) {
        LogLine(kAppSourceFailed, report.why.c_str());
        return opened;
    }
    if (!report.defaultKept.empty()) {
        LogLineFlushed(kAppSourceDefaultKept, report.defaultKept.c_str());
    }
    LogLineFlushed(kAppSource, report.name.c_str(), label.c_str(), report.server.c_str());
    output->sink = SampleSink{&WriteToDevice, &FlushToDevice, output};
    RedirectSamples(&output->sink);
    return S_OK;
}

bool CloseSampleOutput(SampleOutput* output)
{
    if (output->device == nullptr) {
        return true;
    }
    // The sink is taken back first so that no sample reaches a device that is being closed.
    RedirectSamples(nullptr);
    CloseSourceDevice(output->device);
    output->device = nullptr;
    if (output->lost) {
        LogLine(kAppSourceFailed, "the device went away with its sound server");
    }
    return !output->lost;
}
