#include "platform/runtime/detached.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <system_error>
#include <thread>

namespace platform::runtime {

Doorbell::Doorbell() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Doorbell::~Doorbell() {
    if (fd_ >= 0) ::close(fd_);
}

void Doorbell::ring() {
    const std::uint64_t one = 1;
    if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}

namespace detail {

void run_detached(std::function<void()> body) {
    try {
        std::thread(body).detach();
    } catch (const std::system_error&) {
        body();
    }
}

asio::awaitable<void> readable_by(int fd, std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, deadline);
    // Asio closes the descriptor it is given: it gets a duplicate, so that the
    // call's own stays open for its thread.
    const int own = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (own < 0) {
        // Without a descriptor to watch, only the deadline can end the wait.
        co_await timer.async_wait(tuple_awaitable);
        co_return;
    }
    asio::posix::stream_descriptor bell(ex, own);
    co_await (bell.async_wait(asio::posix::stream_descriptor::wait_read, tuple_awaitable) ||
              timer.async_wait(tuple_awaitable));
}

}  // namespace detail

}  // namespace platform::runtime
