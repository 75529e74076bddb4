/*
 * Locking and unlocking RwLock: each lock request passes a predicate to detail::async_wait over
 * the shared waiters_ object. The predicate either claims the lock and returns an empty
 * error_code, or returns nullopt to park the request. release() updates the counts under the
 * waiters' mutex and completes every parked request with try_again(). Each woken request loops and
 * tests its predicate again, so only the state at that moment decides who gets the lock.
 */
#include "platform/runtime/rwlock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/system/errc.hpp>

namespace platform::runtime {

namespace {
// Completion of a parked request woken by a release: try again.
error_code try_again() {
    return boost::system::errc::make_error_code(
        boost::system::errc::resource_unavailable_try_again);
}
}  // namespace

asio::awaitable<RwLock::SharedGuard> RwLock::lock_shared() {
    for (;;) {
        auto [ec] = co_await detail::async_wait(
            waiters_,
            [this]() -> std::optional<error_code> {
                // Shared requests yield to a waiting writer as well as an active one, so a stream
                // of readers cannot hold a writer off.
                if (writer_ || writers_waiting_ != 0) return std::nullopt;
                ++readers_;
                return error_code{};
            },
            asio::as_tuple(asio::use_awaitable));
        if (!ec) co_return SharedGuard(this);
    }
}

asio::awaitable<RwLock::UniqueGuard> RwLock::lock() {
    // Shared by every pass of the loop, so a request woken several times adds itself to
    // writers_waiting_ once; counting it on each wake would leave the count high and shut readers
    // out for good.
    bool counted = false;  // this request is counted in writers_waiting_
    for (;;) {
        auto [ec] = co_await detail::async_wait(
            waiters_,
            [this, &counted]() -> std::optional<error_code> {
                if (writer_ || readers_ != 0) {
                    if (!counted) ++writers_waiting_;
                    counted = true;
                    return std::nullopt;
                }
                // The request takes its own count back before it claims the lock.
                if (counted) --writers_waiting_;
                writer_ = true;
                return error_code{};
            },
            asio::as_tuple(asio::use_awaitable));
        if (!ec) co_return UniqueGuard(this);
    }
}

void RwLock::release(bool exclusive) {
    // Declared before the lock_guard, so it is destroyed after the mutex is unlocked.
    detail::Waiters::Ready ready;
    std::lock_guard lock(waiters_->mutex());
    if (exclusive)
        writer_ = false;
    else
        --readers_;
    ready = waiters_->take_all(try_again());
}

}  // namespace platform::runtime
