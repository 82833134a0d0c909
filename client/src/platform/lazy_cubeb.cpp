// cubeb's functions the audio host calls, forwarded to the library opened on
// first use.
#include "platform/lazy_libraries.h"
#include "platform/lazy_library.h"

#include <cubeb/cubeb.h>

namespace quorin {
namespace {

// Named with its major version, so the loader binds the ABI these declarations match.
constexpr char kCubeb[] = "libcubeb.so.0";
using Cubeb = LazyLoader<kCubeb>;

}  // namespace

// Loads the library now, for a caller that wants its absence as a Status before the first
// forwarded call.
Status open_cubeb() { return Cubeb::open(); }

}  // namespace quorin

using quorin::Cubeb;

extern "C" {

int cubeb_init(cubeb** context, char const* context_name, char const* backend_name) {
    // CUBEB_ERROR makes a missing library look like a failed init, and every later cubeb call
    // needs the context that init makes.
    return QUORIN_LAZY_CALL(Cubeb, cubeb_init, CUBEB_ERROR, context, context_name, backend_name);
}

// Without the library no context or stream exists, so the calls below on
// one fail.

void cubeb_destroy(cubeb* context) {
    // NoValue takes the fallback's place for a function that returns nothing; without the library
    // there is no context to destroy.
    QUORIN_LAZY_CALL(Cubeb, cubeb_destroy, quorin::NoValue{}, context);
}

int cubeb_get_min_latency(cubeb* context, cubeb_stream_params* params, uint32_t* latency_frames) {
    // cubeb's out values mean something only on CUBEB_OK, so callers must check the status before
    // reading latency_frames.
    return QUORIN_LAZY_CALL(Cubeb, cubeb_get_min_latency, CUBEB_ERROR, context, params, latency_frames);
}

int cubeb_get_preferred_sample_rate(cubeb* context, uint32_t* rate) {
    // As above, rate is to be read only after CUBEB_OK.
    return QUORIN_LAZY_CALL(Cubeb, cubeb_get_preferred_sample_rate, CUBEB_ERROR, context, rate);
}

char const* cubeb_get_backend_id(cubeb* context) {
    // Null without the library; callers must handle it before printing the backend's name.
    return QUORIN_LAZY_CALL(Cubeb, cubeb_get_backend_id, nullptr, context);
}

int cubeb_stream_init(cubeb* context, cubeb_stream** stream, char const* stream_name, cubeb_devid input_device,
                      cubeb_stream_params* input_params, cubeb_devid output_device,
                      cubeb_stream_params* output_params, uint32_t latency_frames,
                      cubeb_data_callback data_callback, cubeb_state_callback state_callback, void* user_ptr) {
    // All eleven arguments go on in their order; the two callbacks and user_ptr reach the library
    // unchanged, and it is the library that calls them.
    return QUORIN_LAZY_CALL(Cubeb, cubeb_stream_init, CUBEB_ERROR, context, stream, stream_name, input_device,
                            input_params, output_device, output_params, latency_frames, data_callback,
                            state_callback, user_ptr);
}

void cubeb_stream_destroy(cubeb_stream* stream) {
    // Like cubeb_destroy: nothing to return and, without the library, no stream to destroy.
    QUORIN_LAZY_CALL(Cubeb, cubeb_stream_destroy, quorin::NoValue{}, stream);
}

int cubeb_stream_start(cubeb_stream* stream) {
    return QUORIN_LAZY_CALL(Cubeb, cubeb_stream_start, CUBEB_ERROR, stream);
}

int cubeb_stream_stop(cubeb_stream* stream) {
    return QUORIN_LAZY_CALL(Cubeb, cubeb_stream_stop, CUBEB_ERROR, stream);
}

int cubeb_stream_get_current_device(cubeb_stream* stream, cubeb_device** const device) {
    // A device is handed out only on CUBEB_OK, and each one is given back through
    // cubeb_stream_device_destroy.
    return QUORIN_LAZY_CALL(Cubeb, cubeb_stream_get_current_device, CUBEB_ERROR, stream, device);
}

int cubeb_stream_device_destroy(cubeb_stream* stream, cubeb_device* device) {
    // Without the library no device was ever handed out, so CUBEB_ERROR here only mirrors the
    // failed get.
    return QUORIN_LAZY_CALL(Cubeb, cubeb_stream_device_destroy, CUBEB_ERROR, stream, device);
}

}  // extern "C"
