// Looking up the server's host name. The system's resolver blocks for as
// long as it takes and cannot be stopped once it runs, so each lookup runs
// on a thread of its own and an attempt that runs out of time stops waiting
// for it; the lookup ends on its own later and its answer is dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <string>
#include <vector>

namespace quorin {

struct NameLookupResult {
    boost::system::error_code error;
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
};

// A blocking lookup of host and port, called on the lookup's own thread.
// Tests give their own; empty means the system's resolver.
using NameLookup = std::function<NameLookupResult(const std::string& host, const std::string& port)>;

// getaddrinfo through Asio's blocking resolver, with Asio's error codes.
NameLookupResult system_name_lookup(const std::string& host, const std::string& port);

// Runs `lookup` on a detached thread and waits for its answer without
// holding the caller's runtime. Cancelling `waiter` (or abandoning the
// coroutine) ends the wait at once with operation_aborted; the thread
// touches nothing of the caller's afterwards.
boost::asio::awaitable<NameLookupResult> look_up_name(std::string host, std::string port,
                                                      NameLookup lookup,
                                                      boost::asio::posix::stream_descriptor& waiter);

}  // namespace quorin
