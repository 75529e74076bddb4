#pragma once
// An awaitable read-write lock whose guards may be held across waits. Many
// shared holders or one exclusive holder; a waiting exclusive request keeps
// new shared requests out, so a writer is never starved. Not re-entrant.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <utility>

#include "platform/runtime/runtime.hpp"

namespace platform::runtime {

class RwLock {
public:
    // Holds the lock shared or exclusively until released or destroyed.
    template <bool Exclusive>
    class Guard {
    public:
        Guard() = default;
        explicit Guard(RwLock* l) : lock_(l) {}
        Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                lock_ = std::exchange(o.lock_, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        void unlock() {
            if (lock_) std::exchange(lock_, nullptr)->release(Exclusive);
        }

    private:
        RwLock* lock_ = nullptr;
    };
    using SharedGuard = Guard<false>;
    using UniqueGuard = Guard<true>;

    RwLock() = default;
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    // The lock must outlive its guards.
    asio::awaitable<SharedGuard> lock_shared();
    asio::awaitable<UniqueGuard> lock();

private:
    void release(bool exclusive);

    std::shared_ptr<detail::Waiters> waiters_ = std::make_shared<detail::Waiters>();
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::size_t writers_waiting_ = 0;
};

}  // namespace platform::runtime
