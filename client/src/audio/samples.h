// Sample conversions shared by the audio callbacks. Exact single-precision
// maths: the callers rely on these values bit for bit.
#pragma once

#include <cmath>
#include <cstdint>

namespace quorin {

// Input sample -> f32. Integers are scaled by 2^-15 or 2^-31.
inline float sample_to_f32(float x) { return x; }
inline float sample_to_f32(std::int32_t x) { return static_cast<float>(x) * 0x1p-31f; }
inline float sample_to_f32(std::int16_t x) { return static_cast<float>(x) * 0x1p-15f; }
inline float sample_to_f32(std::uint16_t x) {
    return static_cast<float>(static_cast<std::int32_t>(x) - 32768) * 0x1p-15f;
}

// f32 -> output sample. Float-to-integer conversion of an out-of-range or NaN
// value is undefined in C++, so every path checks before it converts.
inline std::int16_t f32_to_i16(float v) {
    float scaled = v * 32768.0f;
    if (std::isnan(scaled)) return 0;
    if (scaled <= -32768.0f) return -32768;
    if (scaled >= 32767.0f) return 32767;
    return static_cast<std::int16_t>(scaled);  // truncates toward zero
}

inline std::uint16_t f32_to_u16(float v) {
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(f32_to_i16(v)) ^ 0x8000u);
}

inline std::int32_t f32_to_i32(float v) {
    float scaled = v * 0x1p31f;
    if (std::isnan(scaled)) return 0;
    if (scaled >= 0x1p31f) return INT32_MAX;
    if (scaled <= -0x1p31f) return INT32_MIN;
    return static_cast<std::int32_t>(scaled);
}

inline float f32_to_output(float v, float*) { return v; }
inline std::int32_t f32_to_output(float v, std::int32_t*) { return f32_to_i32(v); }
inline std::int16_t f32_to_output(float v, std::int16_t*) { return f32_to_i16(v); }
inline std::uint16_t f32_to_output(float v, std::uint16_t*) { return f32_to_u16(v); }

// Output sample of type T for v, as the mixer and the test tone write it.
template <class T>
T output_sample(float v) {
    return f32_to_output(v, static_cast<T*>(nullptr));
}

}  // namespace quorin
