#pragma once
// A feed's rate in a benchmark: messages per second from its Connected event
// until the last of `messages` rows has reached the channel's receiver, in
// the program's runtime (the feed on a worker, the receiver on the main
// task's thread).
#include <chrono>
#include <cstddef>
#include <variant>

#include "platform/runtime/runtime.hpp"
#include "tools/tapewatch-core/src/consumer.hpp"

namespace tapewatch::bench {

template <class Consumer>
double feed_rate(const Consumer& consumer, std::size_t messages) {
    namespace asio = boost::asio;
    namespace rt = platform::runtime;
    using Clock = std::chrono::steady_clock;
    using core::AlertEvent;
    auto [tx, rx] = rt::channel<AlertEvent>();
    auto [flag, flag_rx] = rt::watch(false);
    rt::Runtime runtime;
    auto feed = runtime.spawn(consumer.run(std::move(tx), std::move(flag_rx)));
    double seconds = 0;
    auto receive = [&]() -> asio::awaitable<int> {
        std::size_t rows = 0;
        Clock::time_point start{};
        while (auto e = co_await rx.receive()) {
            if (std::holds_alternative<AlertEvent::Connected>(e->value))
                start = Clock::now();
            else if (std::holds_alternative<AlertEvent::Row>(e->value) && ++rows == messages)
                break;
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        flag.set(true);
        co_await feed.join();
        co_return 0;
    };
    runtime.run_main(receive());
    return static_cast<double>(messages) / seconds;
}

}  // namespace tapewatch::bench
