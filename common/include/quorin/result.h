// Failures are values: an operation returns its result or an Error that
// carries the Russian sentence shown to the user unchanged. A layer with a
// richer failure (the network's Failure) uses the same template with its own
// error type.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace quorin {

struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
};

// A default-constructed result holds ErrorDefault<E>::value(), where an
// error type gives one; otherwise there is none, since an empty Error is no
// failure a user can read. Awaitable results need a default (a coroutine
// that throws hands its handler a default result).
template <class E>
struct ErrorDefault {};

template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    Result()
        requires requires { ErrorDefault<E>::value(); }
        : data_(std::in_place_index<1>, ErrorDefault<E>::value()) {}
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : data_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(data_); }
    const T& value() const& { return std::get<0>(data_); }
    T&& value() && { return std::get<0>(std::move(data_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const { return std::get<1>(data_); }

private:
    std::variant<T, E> data_;
};

// The value-less form: success (also by default) or an error.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const E& error() const { return error_; }

private:
    E error_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace quorin
