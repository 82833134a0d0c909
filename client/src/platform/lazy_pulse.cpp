// libpulse's functions the audio host's device listing calls, forwarded to
// the library opened on first use (cubeb opens the same one for its streams).
#include "platform/lazy_libraries.h"
#include "platform/lazy_library.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

namespace quorin {
namespace {

LazyLibrary& pulse_library() {
    // Never destroyed: the library's threads may outlive main.
    static auto* library = new LazyLibrary("libpulse.so.0");
    return *library;
}

}  // namespace

Status open_pulse() { return pulse_library().open(); }

}  // namespace quorin

using quorin::find_function;
using quorin::pulse_library;

#define QUORIN_PULSE_FUNCTION(name) static auto* const real = find_function<decltype(name)>(pulse_library(), #name)

extern "C" {

pa_mainloop* pa_mainloop_new(void) {
    QUORIN_PULSE_FUNCTION(pa_mainloop_new);
    return real ? real() : nullptr;
}

// Without the library no main loop, context or operation exists, so the
// calls below on one fail.

void pa_mainloop_free(pa_mainloop* m) {
    QUORIN_PULSE_FUNCTION(pa_mainloop_free);
    if (real) real(m);
}

pa_mainloop_api* pa_mainloop_get_api(pa_mainloop* m) {
    QUORIN_PULSE_FUNCTION(pa_mainloop_get_api);
    return real ? real(m) : nullptr;
}

int pa_mainloop_prepare(pa_mainloop* m, int timeout) {
    QUORIN_PULSE_FUNCTION(pa_mainloop_prepare);
    return real ? real(m, timeout) : -1;
}

int pa_mainloop_poll(pa_mainloop* m) {
    QUORIN_PULSE_FUNCTION(pa_mainloop_poll);
    return real ? real(m) : -1;
}

int pa_mainloop_dispatch(pa_mainloop* m) {
    QUORIN_PULSE_FUNCTION(pa_mainloop_dispatch);
    return real ? real(m) : -1;
}

pa_context* pa_context_new(pa_mainloop_api* mainloop, const char* name) {
    QUORIN_PULSE_FUNCTION(pa_context_new);
    return real ? real(mainloop, name) : nullptr;
}

int pa_context_connect(pa_context* c, const char* server, pa_context_flags_t flags, const pa_spawn_api* api) {
    QUORIN_PULSE_FUNCTION(pa_context_connect);
    return real ? real(c, server, flags, api) : -1;
}

void pa_context_disconnect(pa_context* c) {
    QUORIN_PULSE_FUNCTION(pa_context_disconnect);
    if (real) real(c);
}

void pa_context_unref(pa_context* c) {
    QUORIN_PULSE_FUNCTION(pa_context_unref);
    if (real) real(c);
}

pa_context_state_t pa_context_get_state(const pa_context* c) {
    QUORIN_PULSE_FUNCTION(pa_context_get_state);
    return real ? real(c) : PA_CONTEXT_FAILED;
}

pa_operation* pa_context_get_server_info(pa_context* c, pa_server_info_cb_t cb, void* userdata) {
    QUORIN_PULSE_FUNCTION(pa_context_get_server_info);
    return real ? real(c, cb, userdata) : nullptr;
}

pa_operation* pa_context_get_sink_info_list(pa_context* c, pa_sink_info_cb_t cb, void* userdata) {
    QUORIN_PULSE_FUNCTION(pa_context_get_sink_info_list);
    return real ? real(c, cb, userdata) : nullptr;
}

pa_operation* pa_context_get_source_info_list(pa_context* c, pa_source_info_cb_t cb, void* userdata) {
    QUORIN_PULSE_FUNCTION(pa_context_get_source_info_list);
    return real ? real(c, cb, userdata) : nullptr;
}

pa_operation_state_t pa_operation_get_state(const pa_operation* o) {
    QUORIN_PULSE_FUNCTION(pa_operation_get_state);
    return real ? real(o) : PA_OPERATION_CANCELLED;
}

void pa_operation_cancel(pa_operation* o) {
    QUORIN_PULSE_FUNCTION(pa_operation_cancel);
    if (real) real(o);
}

void pa_operation_unref(pa_operation* o) {
    QUORIN_PULSE_FUNCTION(pa_operation_unref);
    if (real) real(o);
}

}  // extern "C"
