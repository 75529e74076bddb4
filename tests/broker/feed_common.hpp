#pragma once
// Running the RabbitMQ feed in a test: its events, its shutdown, its result.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <optional>

#include "platform/runtime/runtime.hpp"
#include "tests/broker/test_support.hpp"
#include "tools/tapewatch-core/src/consumer.hpp"

namespace tapewatch::testing {

class RunningFeed {
public:
    using Result = std::expected<void, core::ErrorChain>;

    // Runs the feed on `where`: an execution context or an executor.
    template <class Where>
    RunningFeed(Where&& where, core::AlertConsumer consumer, bool flag = false) {
        auto [tx, rx] = platform::runtime::channel<core::AlertEvent>();
        auto [writer, reader] = platform::runtime::watch(flag);
        events_.emplace(std::move(rx));
        flag_.emplace(std::move(writer));
        std::promise<Result> promise;
        done_ = promise.get_future();
        boost::asio::co_spawn(
            where,
            [](boost::asio::awaitable<Result> t,
               std::promise<Result> p) -> boost::asio::awaitable<void> {
                p.set_value(co_await std::move(t));
            }(consumer.run(std::move(tx), std::move(reader)), std::move(promise)),
            boost::asio::detached);
    }
    ~RunningFeed() {
        if (done_.valid()) (void)stop();
    }

    std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (auto e = events_->try_receive()) return describe(*e);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::nullopt;
    }
    // Skips events until `wanted`; false when it never comes.
    bool skip_to(const std::string& wanted,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until)
            if (auto e = next(std::chrono::milliseconds(100)); e && *e == wanted) return true;
        return false;
    }

    // Sets the flag and waits for the feed's end.
    std::optional<Result> stop() {
        flag_->set(true);
        return wait();
    }
    std::optional<Result> wait(std::chrono::seconds timeout = std::chrono::seconds(20)) {
        if (!done_.valid()) return std::nullopt;
        if (done_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
        return done_.get();
    }

private:
    std::optional<platform::runtime::Receiver<core::AlertEvent>> events_;
    std::optional<platform::runtime::WatchSender> flag_;
    std::future<Result> done_;
};

}  // namespace tapewatch::testing
