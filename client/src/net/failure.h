// How a network step failed, and every text the network layer gives the
// user. Decisions look at the kind, never at the text. No Beast here: the
// window's code includes this to read the session's notices.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorin {

// The server is away, unreachable or silent.
inline constexpr std::string_view kOutageText =
    "В данный момент сервер отключен. Приносим свои извинения!";

// Connecting.
inline constexpr std::string_view kPinNeedsWssText = "Для сертификата требуется WSS.";
inline constexpr std::string_view kNoTlsText = "Сервер не установил TLS.";
inline constexpr std::string_view kNoCertificateText = "Нет сертификата сервера.";
inline constexpr std::string_view kWebSocketFailedText = "Не удалось установить соединение WebSocket: ";

// The session.
inline constexpr std::string_view kUnknownReplyText = "Неизвестный ответ сервера.";
inline constexpr std::string_view kProtocolMismatchText =
    "Версия сетевого протокола сервера несовместима.";
inline constexpr std::string_view kEventsOverflowText = "Клиент не успевает принимать события.";
inline constexpr std::string_view kClientClosedText = "Клиент закрыт.";

// Refusals of a sign-in that only delay the reconnection once a sign-in of
// the session has been accepted.
inline constexpr std::string_view kAlreadyConnectedText = "Этот аккаунт уже подключён.";
inline constexpr std::string_view kTooManyAttemptsText = "Много попыток входа. Подожди минуту.";
inline constexpr std::string_view kServerBusyText = "Сервер занят. Повтори вход через секунду.";

enum class FailureKind {
    Outage,  // lost or not made: reconnect after the back-off; the text is kOutageText
    Retry,   // refused for now with the server's own text: reconnect after the back-off
    Fatal,   // the session ends with the text
};

struct Failure {
    FailureKind kind = FailureKind::Outage;
    std::string text;

    bool retries() const { return kind != FailureKind::Fatal; }
    bool operator==(const Failure&) const = default;
};

inline Failure outage_failure() { return Failure{FailureKind::Outage, std::string(kOutageText)}; }
inline Failure fatal_failure(std::string_view text) {
    return Failure{FailureKind::Fatal, std::string(text)};
}

// A value or the Failure of a network step: quorin::Result's shape with a
// Failure in place of an Error.
template <class T>
class [[nodiscard]] NetResult {
public:
    // Awaitable results must be default-constructible: an outage until set.
    NetResult() : data_(std::in_place_index<1>, outage_failure()) {}
    NetResult(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    NetResult(Failure failure) : data_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(data_); }
    const T& value() const& { return std::get<0>(data_); }
    T&& value() && { return std::get<0>(std::move(data_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Failure& error() const { return std::get<1>(data_); }

private:
    std::variant<T, Failure> data_;
};

template <>
class [[nodiscard]] NetResult<void> {
public:
    NetResult() = default;
    NetResult(Failure failure) : failure_(std::move(failure)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Failure& error() const { return failure_; }

private:
    Failure failure_;
    bool failed_ = false;
};

}  // namespace quorin
