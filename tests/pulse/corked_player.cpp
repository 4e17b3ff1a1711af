// A playback client for the tests whose stream is open and corked (paused) from the start, as a
// player that the user paused: the server keeps the stream, and nothing of it plays. Prints
// "CORKED" once the stream is ready; SIGUSR1 resumes it (it plays silence then), as the user
// pressing play; SIGTERM ends it.
// Usage: corked_player
#include <csignal>
#include <cstdio>
#include <vector>

#include <pulse/pulseaudio.h>

namespace {

void OnWritable(pa_stream* stream, size_t bytes, void*)
{
    const std::vector<char> silence(bytes, 0);
    pa_stream_write(stream, silence.data(), silence.size(), nullptr, 0, PA_SEEK_RELATIVE);
}

void OnResume(pa_mainloop_api*, pa_signal_event*, int, void* stream)
{
    pa_operation* op = pa_stream_cork(static_cast<pa_stream*>(stream), 0, nullptr, nullptr);
    if (op != nullptr) {
        pa_operation_unref(op);
    }
}

} // namespace

int main()
{
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "corked_player");
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        std::fprintf(stderr, "corked_player: no server\n");
        return 1;
    }
    pa_context_state_t state;
    while ((state = pa_context_get_state(context)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state)) {
        pa_mainloop_iterate(loop, 1, nullptr);
    }
    if (state != PA_CONTEXT_READY) {
        std::fprintf(stderr, "corked_player: %s\n", pa_strerror(pa_context_errno(context)));
        return 1;
    }
    const pa_sample_spec format = {PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_stream* stream = pa_stream_new(context, "paused", &format, nullptr);
    // A test resumes the stream once the server has it, which can be before this client has heard
    // that it is ready (and can uncork it): the signal waits, blocked, until then.
    sigset_t resume;
    sigemptyset(&resume);
    sigaddset(&resume, SIGUSR1);
    sigprocmask(SIG_BLOCK, &resume, nullptr);
    if (stream != nullptr) {
        pa_stream_set_write_callback(stream, OnWritable, nullptr);
    }
    if (stream == nullptr || pa_stream_connect_playback(stream, nullptr, nullptr, PA_STREAM_START_CORKED, nullptr, nullptr) < 0) {
        std::fprintf(stderr, "corked_player: %s\n", pa_strerror(pa_context_errno(context)));
        return 1;
    }
    pa_stream_state_t streamState;
    while ((streamState = pa_stream_get_state(stream)) != PA_STREAM_READY && PA_STREAM_IS_GOOD(streamState)) {
        pa_mainloop_iterate(loop, 1, nullptr);
    }
    if (streamState != PA_STREAM_READY) {
        std::fprintf(stderr, "corked_player: %s\n", pa_strerror(pa_context_errno(context)));
        return 1;
    }
    pa_signal_init(pa_mainloop_get_api(loop));
    pa_signal_new(SIGUSR1, OnResume, stream);
    sigprocmask(SIG_UNBLOCK, &resume, nullptr);
    std::printf("CORKED\n");
    std::fflush(stdout);
    int result = 0;
    pa_mainloop_run(loop, &result);
    return result;
}
