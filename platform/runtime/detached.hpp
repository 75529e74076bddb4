#pragma once
// A blocking call that nothing ever has to wait for: it runs on a thread of
// its own, which is never joined, and hands its answer over through a
// descriptor that becomes readable once the answer is in. The caller waits
// for it as long as it likes (on an Asio executor, or with poll(2) on a
// thread of its own) and may give up at any time by dropping its handle.
//
// The thread touches only what the call itself owns (the answer and the
// descriptor, shared with the handle), never an executor or a runtime: an
// answer that comes after its caller has given up, or after the whole runtime
// is gone, lands there and is freed with the call. Name lookups are the use:
// a DNS server that never answers keeps getaddrinfo busy for as long as its
// resolver settings say, and no teardown can cut that short.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace platform::runtime {

namespace asio = boost::asio;

// A descriptor that becomes readable, for good, once rung: an eventfd,
// written once and never read. A detached call rings it when its answer is
// in; a thread that blocks in poll(2) can watch one for being told to stop.
class Doorbell {
public:
    Doorbell();
    ~Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;
    int fd() const { return fd_; }
    void ring();

private:
    int fd_ = -1;
};

namespace detail {

// Runs `body` on a new thread that is never joined; when no thread can be
// made, runs it on the calling thread instead.
void run_detached(std::function<void()> body);

// Completes once `fd` is readable or `deadline` has passed. A teardown of
// the awaiting context meanwhile leaves nothing behind.
asio::awaitable<void> readable_by(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace detail

template <class T>
class Detached {
public:
    template <class Fn>
    static Detached start(Fn fn) {
        auto s = std::make_shared<State>();
        detail::run_detached([s, fn = std::move(fn)]() mutable {
            T answer = fn();
            {
                std::lock_guard lock(s->mu);
                s->answer = std::move(answer);
            }
            s->bell.ring();
        });
        return Detached(std::move(s));
    }

    // Readable once the answer is in; for poll(2). Owned by the call.
    int ready_fd() const { return s_->bell.fd(); }

    // The answer, once it is in (once only); else nullopt.
    std::optional<T> take() {
        std::lock_guard lock(s_->mu);
        return std::exchange(s_->answer, std::nullopt);
    }

    // Waits for the answer on the calling coroutine's executor; nullopt
    // when `deadline` passes without it.
    asio::awaitable<std::optional<T>> wait_until(std::chrono::steady_clock::time_point deadline) {
        if (auto answer = take()) co_return answer;
        co_await detail::readable_by(ready_fd(), deadline);
        co_return take();
    }

private:
    struct State {
        Doorbell bell;
        std::mutex mu;
        std::optional<T> answer;
    };
    explicit Detached(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

}  // namespace platform::runtime
