// Statement helpers shared by the store's operations. Every failure here is
// an internal one; the operations answer the user with the store's texts.
#pragma once

#include "client_chat/sqlite.h"

#include <quorin/result.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorin::store_sql {

// A channel id: unsigned in the client, a signed integer in the file, so
// one above INT64_MAX cannot be bound.
struct RoomId {
    std::uint64_t value;
};

using Param = std::variant<RoomId, std::int64_t, std::string_view, std::nullopt_t>;

Status bind_params(sqlite::Statement& statement, std::initializer_list<Param> params);

// Runs one statement for its effect: it must not produce a row.
Status execute(sqlite::Connection& connection, const std::string& sql,
               std::initializer_list<Param> params);

Status begin_transaction(sqlite::Connection& connection);
// On a failed COMMIT the transaction is rolled back.
Status commit_transaction(sqlite::Connection& connection);
void rollback_transaction(sqlite::Connection& connection);

}  // namespace quorin::store_sql
