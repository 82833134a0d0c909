// cubeb's functions the audio host calls, forwarded to the library opened on
// first use.
#include "platform/lazy_libraries.h"
#include "platform/lazy_library.h"

#include <cubeb/cubeb.h>

namespace quorin {
namespace {

LazyLibrary& cubeb_library() {
    // Never destroyed: the library's threads may outlive main.
    static auto* library = new LazyLibrary("libcubeb.so.0");
    return *library;
}

}  // namespace

Status open_cubeb() { return cubeb_library().open(); }

}  // namespace quorin

using quorin::cubeb_library;
using quorin::find_function;

#define QUORIN_CUBEB_FUNCTION(name) \
    static auto* const real = find_function<decltype(name)>(cubeb_library(), #name)

extern "C" {

int cubeb_init(cubeb** context, char const* context_name, char const* backend_name) {
    QUORIN_CUBEB_FUNCTION(cubeb_init);
    return real ? real(context, context_name, backend_name) : CUBEB_ERROR;
}

// Without the library no context or stream exists, so the calls below on
// one fail.

void cubeb_destroy(cubeb* context) {
    QUORIN_CUBEB_FUNCTION(cubeb_destroy);
    if (real) real(context);
}

int cubeb_get_min_latency(cubeb* context, cubeb_stream_params* params, uint32_t* latency_frames) {
    QUORIN_CUBEB_FUNCTION(cubeb_get_min_latency);
    return real ? real(context, params, latency_frames) : CUBEB_ERROR;
}

int cubeb_get_preferred_sample_rate(cubeb* context, uint32_t* rate) {
    QUORIN_CUBEB_FUNCTION(cubeb_get_preferred_sample_rate);
    return real ? real(context, rate) : CUBEB_ERROR;
}

char const* cubeb_get_backend_id(cubeb* context) {
    QUORIN_CUBEB_FUNCTION(cubeb_get_backend_id);
    return real ? real(context) : nullptr;
}

int cubeb_stream_init(cubeb* context, cubeb_stream** stream, char const* stream_name, cubeb_devid input_device,
                      cubeb_stream_params* input_params, cubeb_devid output_device,
                      cubeb_stream_params* output_params, uint32_t latency_frames,
                      cubeb_data_callback data_callback, cubeb_state_callback state_callback, void* user_ptr) {
    QUORIN_CUBEB_FUNCTION(cubeb_stream_init);
    return real ? real(context, stream, stream_name, input_device, input_params, output_device, output_params,
                       latency_frames, data_callback, state_callback, user_ptr)
                : CUBEB_ERROR;
}

void cubeb_stream_destroy(cubeb_stream* stream) {
    QUORIN_CUBEB_FUNCTION(cubeb_stream_destroy);
    if (real) real(stream);
}

int cubeb_stream_start(cubeb_stream* stream) {
    QUORIN_CUBEB_FUNCTION(cubeb_stream_start);
    return real ? real(stream) : CUBEB_ERROR;
}

int cubeb_stream_stop(cubeb_stream* stream) {
    QUORIN_CUBEB_FUNCTION(cubeb_stream_stop);
    return real ? real(stream) : CUBEB_ERROR;
}

int cubeb_stream_get_current_device(cubeb_stream* stream, cubeb_device** const device) {
    QUORIN_CUBEB_FUNCTION(cubeb_stream_get_current_device);
    return real ? real(stream, device) : CUBEB_ERROR;
}

int cubeb_stream_device_destroy(cubeb_stream* stream, cubeb_device* device) {
    QUORIN_CUBEB_FUNCTION(cubeb_stream_device_destroy);
    return real ? real(stream, device) : CUBEB_ERROR;
}

}  // extern "C"
