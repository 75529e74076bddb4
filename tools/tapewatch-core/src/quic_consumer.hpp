#pragma once
// The alert feed over a QUIC alert server: TLS 1.3 with the alerts
// application protocol, an auth line on a stream of its own, then one
// length-prefixed message per stream the server opens. Reconnects after
// every failure until the shutdown flag is set.
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/runtime.hpp"
#include "tools/tapewatch-core/src/consumer.hpp"

namespace tapewatch::core {

// Where a quic:// URL leads: the address to connect to and the server name
// the certificate must carry.
struct QuicTarget {
    boost::asio::ip::udp::endpoint address;
    std::string server_name;
};

// Reads the URL and, unless it names an IP address, resolves its host with
// the system resolver (a blocking call); the first address is taken.
std::expected<QuicTarget, std::string> parse_quic_url(std::string_view url);

class QuicConsumer {
public:
    using EventSender = platform::runtime::Sender<AlertEvent>;
    using FlagReceiver = platform::runtime::WatchReceiver;

    // Bound of name resolution, of the auth exchange, of each message
    // stream's reads and of each pong write.
    static constexpr std::chrono::seconds IO_TIMEOUT{10};

    // Stores copies of both; no validation (a bad URL fails every attempt).
    QuicConsumer(std::string url, std::optional<std::string> api_key);

    const std::string& url() const { return url_; }
    const std::optional<std::string>& api_key() const { return api_key_; }

    // The program keeps the defaults; tests shorten them.
    void set_reconnect_delay(std::chrono::steady_clock::duration d) { reconnect_delay_ = d; }
    void set_io_timeout(std::chrono::steady_clock::duration d) { io_timeout_ = d; }

    // The feed loop. The returned task holds its own copy of the consumer and
    // owns the sender and the flag receiver; it releases both when it ends.
    platform::runtime::asio::awaitable<void> run(EventSender sender, FlagReceiver flag) const;

    // One connection attempt. Success only because of the shutdown flag;
    // every other end is an error with its message.
    platform::runtime::asio::awaitable<std::expected<void, std::string>> connect_and_consume(
        EventSender& sender, FlagReceiver& flag) const;

private:
    std::string url_;
    std::optional<std::string> api_key_;
    std::chrono::steady_clock::duration reconnect_delay_ = platform::runtime::RECONNECT_DELAY;
    std::chrono::steady_clock::duration io_timeout_ = IO_TIMEOUT;
};

}  // namespace tapewatch::core
