// Typed reads of JSON values for the server's wire and state-file readers:
// none when a value is absent or of another kind or range.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>

namespace devserver {

inline std::optional<std::uint64_t> as_u64(const boost::json::value* v) {
    if (!v) return std::nullopt;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
}

inline std::optional<std::int64_t> as_i64(const boost::json::value* v) {
    if (!v) return std::nullopt;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64() &&
        v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v->get_uint64());
    return std::nullopt;
}

inline const boost::json::string* as_string(const boost::json::value* v) {
    return v && v->is_string() ? &v->get_string() : nullptr;
}

}  // namespace devserver
