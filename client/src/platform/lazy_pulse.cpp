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

constexpr char kPulse[] = "libpulse.so.0";
using Pulse = LazyLoader<kPulse>;

}  // namespace

// Lets a caller open libpulse ahead of the first forwarded call and learn why it failed; the
// forwarders below share that one outcome, since all of them use the same Pulse loader.
Status open_pulse() { return Pulse::open(); }

}  // namespace quorin

using quorin::Pulse;

extern "C" {

pa_mainloop* pa_mainloop_new(void) {
    // nullptr is what libpulse gives when it cannot create a main loop, so a caller's existing
    // check for a failed creation also covers the missing library.
    return QUORIN_LAZY_CALL(Pulse, pa_mainloop_new, nullptr);
}

// Without the library no main loop, context or operation exists, so the
// calls below on one fail.

void pa_mainloop_free(pa_mainloop* m) {
    QUORIN_LAZY_CALL(Pulse, pa_mainloop_free, quorin::NoValue{}, m);
}

pa_mainloop_api* pa_mainloop_get_api(pa_mainloop* m) {
    return QUORIN_LAZY_CALL(Pulse, pa_mainloop_get_api, nullptr, m);
}

int pa_mainloop_prepare(pa_mainloop* m, int timeout) {
    // -1 is libpulse's error return for each main-loop step, so a caller driving the loop sees an
    // error on its first step.
    return QUORIN_LAZY_CALL(Pulse, pa_mainloop_prepare, -1, m, timeout);
}

int pa_mainloop_poll(pa_mainloop* m) {
    return QUORIN_LAZY_CALL(Pulse, pa_mainloop_poll, -1, m);
}

int pa_mainloop_dispatch(pa_mainloop* m) {
    return QUORIN_LAZY_CALL(Pulse, pa_mainloop_dispatch, -1, m);
}

pa_context* pa_context_new(pa_mainloop_api* mainloop, const char* name) {
    return QUORIN_LAZY_CALL(Pulse, pa_context_new, nullptr, mainloop, name);
}

int pa_context_connect(pa_context* c, const char* server, pa_context_flags_t flags, const pa_spawn_api* api) {
    // -1 for a connect that cannot start; the context passed in can only be the nullptr from
    // pa_context_new.
    return QUORIN_LAZY_CALL(Pulse, pa_context_connect, -1, c, server, flags, api);
}

void pa_context_disconnect(pa_context* c) {
    QUORIN_LAZY_CALL(Pulse, pa_context_disconnect, quorin::NoValue{}, c);
}

void pa_context_unref(pa_context* c) {
    QUORIN_LAZY_CALL(Pulse, pa_context_unref, quorin::NoValue{}, c);
}

pa_context_state_t pa_context_get_state(const pa_context* c) {
    // PA_CONTEXT_FAILED is a terminal state, so a wait for the context to become ready ends at
    // once instead of waiting for a change that never comes.
    return QUORIN_LAZY_CALL(Pulse, pa_context_get_state, PA_CONTEXT_FAILED, c);
}

pa_operation* pa_context_get_server_info(pa_context* c, pa_server_info_cb_t cb, void* userdata) {
    // No query is started, so the callback never runs and userdata is never touched.
    return QUORIN_LAZY_CALL(Pulse, pa_context_get_server_info, nullptr, c, cb, userdata);
}

pa_operation* pa_context_get_sink_info_list(pa_context* c, pa_sink_info_cb_t cb, void* userdata) {
    return QUORIN_LAZY_CALL(Pulse, pa_context_get_sink_info_list, nullptr, c, cb, userdata);
}

pa_operation* pa_context_get_source_info_list(pa_context* c, pa_source_info_cb_t cb, void* userdata) {
    return QUORIN_LAZY_CALL(Pulse, pa_context_get_source_info_list, nullptr, c, cb, userdata);
}

pa_operation_state_t pa_operation_get_state(const pa_operation* o) {
    // PA_OPERATION_CANCELLED is not PA_OPERATION_RUNNING, so a loop waiting for an operation to
    // finish exits at once.
    return QUORIN_LAZY_CALL(Pulse, pa_operation_get_state, PA_OPERATION_CANCELLED, o);
}

void pa_operation_cancel(pa_operation* o) {
    QUORIN_LAZY_CALL(Pulse, pa_operation_cancel, quorin::NoValue{}, o);
}

void pa_operation_unref(pa_operation* o) {
    QUORIN_LAZY_CALL(Pulse, pa_operation_unref, quorin::NoValue{}, o);
}

}  // extern "C"
