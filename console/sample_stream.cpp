#include "console/sample_stream.h"

#include "platform/platform.h"

namespace {

const SampleSink* g_sink = nullptr;

} // namespace

void RedirectSamples(const SampleSink* sink)
{
    g_sink = sink;
}

void SetSampleStreamBinary()
{
    _setmode(_fileno(stdout), _O_BINARY);
}

bool WriteSamples(const void* bytes, size_t count)
{
    if (g_sink != nullptr) {
        return g_sink->write(g_sink->context, bytes, count);
    }
    return fwrite(bytes, 1, count, stdout) == count;
}

bool FlushSamples()
{
    if (g_sink != nullptr) {
        return g_sink->flush(g_sink->context);
    }
    return fflush(stdout) == 0;
}

bool SampleReaderPresent()
{
    const HANDLE out = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout)));
    if (GetFileType(out) != FILE_TYPE_PIPE) {
        return true;
    }
    // A write of no bytes reaches the pipe and puts nothing into it: it fails once the read end has
    // been closed ("the pipe is being closed") and succeeds while a reader holds it, full or not.
    DWORD written = 0;
    return WriteFile(out, "", 0, &written, nullptr) != FALSE;
}
