#pragma once
// Events a test server records on its own thread and a test reads in order.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace tapewatch::testing {

class EventLog {
public:
    void record(std::string event) {
        {
            std::lock_guard lock(mu_);
            events_.push_back(std::move(event));
        }
        cv_.notify_all();
    }

    // The next event, or nullopt when none came within the timeout.
    std::optional<std::string> next(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, timeout, [&] { return !events_.empty(); })) return std::nullopt;
        std::string e = std::move(events_.front());
        events_.pop_front();
        return e;
    }

    // The next event that starts with `prefix`, skipping others.
    std::optional<std::string> wait_for(const std::string& prefix,
                                        std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto e = next(left);
            if (!e) return std::nullopt;
            if (e->starts_with(prefix)) return e;
        }
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> events_;
};

}  // namespace tapewatch::testing
