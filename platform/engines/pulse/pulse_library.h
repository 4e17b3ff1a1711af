// libpulse, opened when a PulseAudio server is tried (client_library.h). The engines call it
// through the table: pa.context_connect(...) for pa_context_connect(...), each function typed as
// <pulse/pulseaudio.h> declares it. The header's inline helpers (PA_CONTEXT_IS_GOOD and the like)
// need no library.
#pragma once

#include <string>

#include <pulse/pulseaudio.h>

// Every libpulse function the programs call, without its pa_ prefix.
#define HARKWIRE_PULSE_FUNCTIONS(X) \
    X(context_connect) \
    X(context_disconnect) \
    X(context_errno) \
    X(context_get_module_info_list) \
    X(context_get_server_info) \
    X(context_get_sink_info_list) \
    X(context_get_sink_input_info) \
    X(context_get_sink_input_info_list) \
    X(context_get_source_info_by_index) \
    X(context_get_source_info_by_name) \
    X(context_get_state) \
    X(context_load_module) \
    X(context_new_with_proplist) \
    X(context_set_default_source) \
    X(context_set_state_callback) \
    X(context_set_subscribe_callback) \
    X(context_subscribe) \
    X(context_unload_module) \
    X(context_unref) \
    X(mainloop_dispatch) \
    X(mainloop_free) \
    X(mainloop_get_api) \
    X(mainloop_iterate) \
    X(mainloop_new) \
    X(mainloop_poll) \
    X(mainloop_prepare) \
    X(mainloop_wakeup) \
    X(msleep) \
    X(operation_get_state) \
    X(operation_unref) \
    X(proplist_free) \
    X(proplist_gets) \
    X(proplist_new) \
    X(proplist_sets) \
    X(rtclock_now) \
    X(stream_connect_record) \
    X(stream_disconnect) \
    X(stream_drop) \
    X(stream_get_state) \
    X(stream_new) \
    X(stream_peek) \
    X(stream_readable_size) \
    X(stream_set_monitor_stream) \
    X(stream_set_moved_callback) \
    X(stream_set_read_callback) \
    X(stream_set_state_callback) \
    X(stream_unref) \
    X(strerror) \
    X(threaded_mainloop_free) \
    X(threaded_mainloop_get_api) \
    X(threaded_mainloop_lock) \
    X(threaded_mainloop_new) \
    X(threaded_mainloop_signal) \
    X(threaded_mainloop_start) \
    X(threaded_mainloop_stop) \
    X(threaded_mainloop_unlock) \
    X(threaded_mainloop_wait)

struct PulseLibrary {
#define HARKWIRE_PULSE_MEMBER(name) decltype(&::pa_##name) name = nullptr;
    HARKWIRE_PULSE_FUNCTIONS(HARKWIRE_PULSE_MEMBER)
#undef HARKWIRE_PULSE_MEMBER
};

inline constexpr char kPulseSoname[] = "libpulse.so.0";

// Opens the library at `path` and takes every function of the table from it; false, with `table`
// left as it was and the reason in `why`, when it cannot be opened or lacks one of them.
bool OpenPulseLibrary(const char* path, PulseLibrary* table, std::string* why);
// The process's libpulse (kPulseSoname), opened when first asked for and kept to the exit; null
// when it cannot be opened, `why` then saying why.
const PulseLibrary* LoadPulseLibrary(std::string* why);
