// How a network step failed, and every text the network layer gives the
// user. Decisions look at the kind, never at the text. No Beast here: the
// window's code includes this to read the session's notices.
#pragma once

#include <string>
#include <string_view>

#include <quorin/result.h>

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

// A network step's result is quorin::Result<T, Failure>. Awaitable results
// must be default-constructible: an outage until set.
template <>
struct ErrorDefault<Failure> {
    static Failure value() { return outage_failure(); }
};

}  // namespace quorin
