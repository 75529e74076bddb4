#pragma once
// A feed's rate in a benchmark: messages per second from its Connected event
// until the last of `messages` rows has reached the channel's receiver, with
// the feed on a pool of its own and the receiver on this thread.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstddef>
#include <variant>

#include "platform/runtime/runtime.hpp"
#include "tools/tapewatch-core/src/consumer.hpp"

namespace tapewatch::bench {

template <class Consumer>
double feed_rate(const Consumer& consumer, std::size_t messages, int workers = 2) {
    namespace asio = boost::asio;
    namespace rt = platform::runtime;
    using Clock = std::chrono::steady_clock;
    using core::AlertEvent;
    auto [tx, rx] = rt::channel<AlertEvent>();
    auto [flag, flag_rx] = rt::watch(false);
    asio::thread_pool pool(static_cast<std::size_t>(workers));
    auto done =
        asio::co_spawn(pool, consumer.run(std::move(tx), std::move(flag_rx)), asio::use_future);
    asio::io_context main;
    double seconds = 0;
    auto receive = [&]() -> asio::awaitable<void> {
        std::size_t rows = 0;
        Clock::time_point start{};
        while (auto e = co_await rx.receive()) {
            if (std::holds_alternative<AlertEvent::Connected>(e->value))
                start = Clock::now();
            else if (std::holds_alternative<AlertEvent::Row>(e->value) && ++rows == messages)
                break;
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    };
    asio::co_spawn(main, receive(), asio::detached);
    main.run();
    flag.set(true);
    done.wait();
    pool.join();
    return static_cast<double>(messages) / seconds;
}

}  // namespace tapewatch::bench
