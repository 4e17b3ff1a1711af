// A PulseAudio server connection on a threaded main loop, as the engines' clients hold one: the
// capture session and harkwire-app's capture device.
#pragma once

#include "platform/engines/pulse/pulse_library.h"

// Makes the loop and a context named `application` whose state changes go to `onState`, connects
// without spawning a server and waits until the context is ready. True: ready, with the loop
// locked. False: not reached, the loop unlocked. What was made is in *mainloop and *context either
// way, for ClosePulseContext.
bool OpenPulseContext(const PulseLibrary& pa, const char* application, pa_context_notify_cb_t onState, void* self,
                      pa_threaded_mainloop** mainloop, pa_context** context);

// With the loop locked: the context's callbacks cleared, then it is disconnected and released, and
// the loop unlocked, stopped and freed.
void ClosePulseContext(const PulseLibrary& pa, pa_threaded_mainloop* mainloop, pa_context** context);
