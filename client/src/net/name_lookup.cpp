#include "net/name_lookup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/owned_fd.h"

namespace quorin {

namespace asio = boost::asio;
using boost::system::error_code;

NameLookupResult system_name_lookup(const std::string& host, const std::string& port) {
    // The io_context only lends the resolver its services: a blocking
    // resolve calls getaddrinfo on this thread.
    asio::io_context io(1);
    asio::ip::tcp::resolver resolver(io);
    NameLookupResult out;
    const auto results = resolver.resolve(host, port, out.error);
    if (out.error) return out;
    for (const auto& entry : results) out.endpoints.push_back(entry.endpoint());
    return out;
}

namespace {

// Where the lookup thread leaves its answer. Shared with the thread, which
// may outlive the attempt, the runtime and the session.
struct LookupSlot {
    LookupSlot() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

    void put(NameLookupResult result) {
        {
            std::lock_guard lock(mutex);
            answer = std::move(result);
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(fd.get(), &one, sizeof one);
    }
    std::optional<NameLookupResult> take() {
        std::lock_guard lock(mutex);
        return std::exchange(answer, std::nullopt);
    }

    std::mutex mutex;
    std::optional<NameLookupResult> answer;
    const OwnedFd fd;
};

NameLookupResult failed_with_errno(int number) {
    return NameLookupResult{error_code(number, boost::system::system_category()), {}};
}

}  // namespace

asio::awaitable<NameLookupResult> look_up_name(std::string host, std::string port, NameLookup lookup,
                                               asio::posix::stream_descriptor& waiter) {
    auto slot = std::make_shared<LookupSlot>();
    if (!slot->fd) co_return failed_with_errno(errno);
    // The waiter gets a copy, so that closing it leaves the slot's own open
    // for the thread.
    OwnedFd copy(::dup(slot->fd.get()));
    if (!copy) co_return failed_with_errno(errno);
    error_code assigned;
    waiter.assign(copy.get(), assigned);
    if (assigned) co_return NameLookupResult{assigned, {}};
    copy.release();  // the waiter closes it now
    try {
        std::thread([slot, lookup = std::move(lookup), host = std::move(host), port = std::move(port)] {
            NameLookupResult result;
            try {
                result = lookup ? lookup(host, port) : system_name_lookup(host, port);
            } catch (...) {
                result = NameLookupResult{asio::error::host_not_found, {}};
            }
            slot->put(std::move(result));
        }).detach();
    } catch (const std::system_error& e) {
        // No thread: the lookup fails as it would have, at once.
        co_return failed_with_errno(e.code().value());
    }
    for (;;) {
        if (auto answer = slot->take()) co_return std::move(*answer);
        auto [error] = co_await waiter.async_wait(asio::posix::descriptor_base::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
        if (error) co_return NameLookupResult{error, {}};
    }
}

}  // namespace quorin
