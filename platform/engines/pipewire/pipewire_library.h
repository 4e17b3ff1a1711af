// libpipewire-0.3, opened when a PipeWire daemon is tried (client_library.h). The engines call it
// through the table: pw.thread_loop_lock(...) for pw_thread_loop_lock(...), each function typed as
// <pipewire/pipewire.h> declares it. The inline helpers and method macros of PipeWire and SPA
// need no library.
#pragma once

#include <string>

#include <pipewire/pipewire.h>

// Every libpipewire function the programs call, without its pw_ prefix. The shipped build takes
// these headers from a newer PipeWire than older systems run (Debian 11 has 0.3.19): of what the
// library fills in, only the fields every 0.3 release has are read (a pw_buffer's buffer), and no
// call hands it a struct that grew since (pw_time did in 0.3.50, which pw_stream_get_time fills).
#define HARKWIRE_PIPEWIRE_FUNCTIONS(X) \
    X(context_connect) \
    X(context_destroy) \
    X(context_new) \
    X(core_disconnect) \
    X(core_get_client) \
    X(init) \
    X(properties_new) \
    X(proxy_add_object_listener) \
    X(proxy_destroy) \
    X(proxy_get_bound_id) \
    X(stream_add_listener) \
    X(stream_connect) \
    X(stream_dequeue_buffer) \
    X(stream_destroy) \
    X(stream_new) \
    X(stream_queue_buffer) \
    X(thread_loop_destroy) \
    X(thread_loop_get_loop) \
    X(thread_loop_get_time) \
    X(thread_loop_lock) \
    X(thread_loop_new) \
    X(thread_loop_signal) \
    X(thread_loop_start) \
    X(thread_loop_stop) \
    X(thread_loop_timed_wait_full) \
    X(thread_loop_unlock)

struct PipeWireLibrary {
#define HARKWIRE_PIPEWIRE_MEMBER(name) decltype(&::pw_##name) name = nullptr;
    HARKWIRE_PIPEWIRE_FUNCTIONS(HARKWIRE_PIPEWIRE_MEMBER)
#undef HARKWIRE_PIPEWIRE_MEMBER
};

inline constexpr char kPipeWireSoname[] = "libpipewire-0.3.so.0";

// Opens the library at `path` and takes every function of the table from it; false, with `table`
// left as it was and the reason in `why`, when it cannot be opened or lacks one of them.
bool OpenPipeWireLibrary(const char* path, PipeWireLibrary* table, std::string* why);
// The process's libpipewire (kPipeWireSoname), opened when first asked for and kept to the exit; null
// when it cannot be opened, `why` then saying why.
const PipeWireLibrary* LoadPipeWireLibrary(std::string* why);
