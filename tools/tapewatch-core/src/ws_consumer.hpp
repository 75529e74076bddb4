#pragma once
// The alert feed over a WebSocket server (ws or wss): connects, forwards the
// server's alert rows, news and status as events, answers its pings, and
// reconnects after every failure until the shutdown flag is set.
#include <chrono>
#include <expected>
#include <string>

#include "platform/runtime/runtime.hpp"
#include "tools/tapewatch-core/src/consumer.hpp"

namespace tapewatch::core {

class WebSocketConsumer {
public:
    using EventSender = platform::runtime::Sender<AlertEvent>;
    using FlagReceiver = platform::runtime::WatchReceiver;

    static constexpr std::chrono::seconds KEEPALIVE_IDLE{30};
    static constexpr std::chrono::seconds KEEPALIVE_INTERVAL{10};
    // Bound of the connect step (resolution, TCP, TLS, handshake) and of
    // every send.
    static constexpr std::chrono::seconds IO_TIMEOUT{10};

    // Stores the URL as given; a bad URL fails at every connect step.
    explicit WebSocketConsumer(std::string url);

    const std::string& url() const { return url_; }

    // The wait between two attempts; the program keeps the default.
    void set_reconnect_delay(std::chrono::steady_clock::duration d) { reconnect_delay_ = d; }

    // The feed loop. The returned task holds its own copy of the consumer and
    // owns the sender and the flag receiver; it releases both when it ends
    // (which closes the channel). Run it on one worker of the pool (a
    // single-threaded executor): the connection is used without locks.
    platform::runtime::asio::awaitable<void> run(EventSender sender, FlagReceiver flag) const;

    // One connection attempt. Success only after a shutdown closed the
    // connection; every other end is an error with its message.
    platform::runtime::asio::awaitable<std::expected<void, std::string>> connect_and_consume(
        EventSender& sender, FlagReceiver& flag) const;

    // No-delay, then keep-alive with KEEPALIVE_IDLE and KEEPALIVE_INTERVAL on
    // the TCP socket under a connection (by its descriptor, which stays owned
    // by the connection). True when keep-alive and both times were set.
    static bool set_tcp_keepalive(int native_socket);

private:
    std::string url_;
    std::chrono::steady_clock::duration reconnect_delay_ = platform::runtime::RECONNECT_DELAY;
};

}  // namespace tapewatch::core
