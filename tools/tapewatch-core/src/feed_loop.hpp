#pragma once
// The reconnect loop of the WebSocket and QUIC feeds: attempts until one
// ends by the shutdown flag, with an error line, a Disconnected event and the
// retry wait after every failed attempt. Each feed gives its own texts.
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/runtime/runtime.hpp"
#include "tools/tapewatch-core/src/consumer.hpp"

namespace tapewatch::core {

struct FeedTexts {
    std::string_view shutdown_requested;  // INFO, the flag found set at the loop top
    std::string_view error_prefix;        // ERROR, followed by the attempt's error
    std::string_view reconnecting;        // INFO, the retry wait ended by its delay
};

using EventSender = platform::runtime::Sender<AlertEvent>;
using FeedAttempt =
    std::function<platform::runtime::asio::awaitable<std::expected<void, std::string>>(
        EventSender&, platform::runtime::WatchReceiver&)>;

// Owns the sender and the flag receiver for as long as it runs and releases
// them when it ends (which closes the channel).
platform::runtime::asio::awaitable<void> run_feed_loop(const FeedTexts& texts, FeedAttempt attempt,
                                                       EventSender sender,
                                                       platform::runtime::WatchReceiver flag,
                                                       std::chrono::steady_clock::duration delay);

}  // namespace tapewatch::core
