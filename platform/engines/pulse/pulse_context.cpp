/*
 * Brings up a libpulse context on its own loop thread and tears it down. Open locks the loop
 * before starting it and holds the lock while it waits, so each state change is seen through
 * threaded_mainloop_wait; Close expects that lock held.
 */
#include "platform/engines/pulse/pulse_context.h"

bool OpenPulseContext(const PulseLibrary& pa, const char* application, pa_context_notify_cb_t onState, void* self,
                      pa_threaded_mainloop** mainloop, pa_context** context)
{
    *mainloop = pa.threaded_mainloop_new();
    if (*mainloop == nullptr) {
        return false;
    }
    pa_proplist* props = pa.proplist_new();
    pa.proplist_sets(props, PA_PROP_APPLICATION_NAME, application);
    *context = pa.context_new_with_proplist(pa.threaded_mainloop_get_api(*mainloop), application, props);
    pa.proplist_free(props);
    if (*context == nullptr) {
        return false;
    }
    pa.context_set_state_callback(*context, onState, self);
    // With PA_CONTEXT_NOAUTOSPAWN, connecting fails when no server runs rather than starting one.
    if (pa.context_connect(*context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return false;
    }
    pa.threaded_mainloop_lock(*mainloop);
    if (pa.threaded_mainloop_start(*mainloop) < 0) {
        pa.threaded_mainloop_unlock(*mainloop);
        return false;
    }
    pa_context_state_t state;
    // Stops at ready or once the state leaves the good ones; each wait returns only when onState
    // signals the loop.
    while ((state = pa.context_get_state(*context)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state)) {
        pa.threaded_mainloop_wait(*mainloop);
    }
    if (state != PA_CONTEXT_READY) {
        pa.threaded_mainloop_unlock(*mainloop);
        return false;
    }
    return true;
}

void ClosePulseContext(const PulseLibrary& pa, pa_threaded_mainloop* mainloop, pa_context** context)
{
    if (*context != nullptr) {
        // Cleared first, so the state change that disconnecting causes calls into no owner.
        pa.context_set_state_callback(*context, nullptr, nullptr);
        pa.context_set_subscribe_callback(*context, nullptr, nullptr);
        pa.context_disconnect(*context);
        pa.context_unref(*context);
        *context = nullptr;
    }
    // Unlocked before stopping, since stopping waits for the loop thread.
    pa.threaded_mainloop_unlock(mainloop);
    pa.threaded_mainloop_stop(mainloop);
    pa.threaded_mainloop_free(mainloop);
}
