#pragma once
// A small asynchronous AMQP 0-9-1 client over rabbitmq-c.
//
// Every connection has one I/O thread of its own that owns the library's
// connection state: it polls the socket and an eventfd, runs the requests
// that coroutines queue to it (one at a time, in order), drains the frames
// the library buffered while a request waited, services heartbeats and
// answers the broker's channel.close and connection.close. Each request
// completes on the executor of the coroutine that awaited it.
//
// Connection, Channel and DeliveryStream are shared handles. A channel is
// closed on the broker when its last handle goes; a delivery stream holds its
// channel, and releasing it cancels the consumer and then closes the channel.
// The connection (and its thread) lives as long as any handle of it, or as a
// coroutine awaiting one of its requests: tearing down the awaiting side's
// execution context releases it. Quitting never waits on a stalled broker for
// long: see CLOSE_BOUND.
//
// Error texts: a refusal by the broker reads "channel error {code}: {text}"
// or "connection error {code}: {text}" with the broker's reply text, which
// begins with the reply-code name ("NOT_FOUND - no queue ..."); a library
// failure reads as the library's own description.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/runtime/runtime.hpp"

namespace platform::amqp {

namespace asio = boost::asio;

template <class T>
using Result = std::expected<T, std::string>;

// One entry of an argument table: a long string or a signed 64-bit integer.
struct TableEntry {
    std::string key;
    std::variant<std::string, std::int64_t> value;
};
using Table = std::vector<TableEntry>;

struct QueueOptions {
    bool passive = false;
    bool durable = false;
    bool exclusive = false;
    bool auto_delete = false;
};

struct QueueDeclareOk {
    std::uint32_t message_count = 0;
    std::uint32_t consumer_count = 0;
};

// Heartbeat interval asked for at login.
inline constexpr std::chrono::seconds HEARTBEAT{30};

// How long a connection waits on the broker for its closing requests
// (consumer cancel, channel close, connection close), and at its end for a
// request still running. A closing request that times out ends the
// connection: later ones do not wait again. When the bound has passed at the
// end, the socket is dropped under the I/O thread, which then ends.
inline constexpr std::chrono::milliseconds CLOSE_BOUND{1000};

namespace detail {
class Core;
struct ChannelState;
class ChannelInner;

// What the I/O thread hands to a delivery stream.
struct RawItem {
    enum class Kind : std::uint8_t { Delivery, Error, End } kind = Kind::End;
    std::string text;  // the body of a delivery, or an error's text
    std::uint64_t delivery_tag = 0;
    std::shared_ptr<ChannelState> channel;
};
}  // namespace detail

class Delivery {
public:
    Delivery(std::shared_ptr<detail::Core> core, detail::RawItem item)
        : core_(std::move(core)), item_(std::move(item)) {}

    const std::string& body() const { return item_.text; }
    std::uint64_t delivery_tag() const { return item_.delivery_tag; }

    // basic.ack of this delivery alone. Done once queued for the I/O thread
    // (the method has no reply); an error when the channel is closed.
    asio::awaitable<Result<void>> ack() const;
    // basic.nack of this delivery alone, likewise.
    asio::awaitable<Result<void>> nack(bool requeue) const;

private:
    Result<void> settle(bool ack, bool requeue) const;

    std::shared_ptr<detail::Core> core_;
    detail::RawItem item_;
};

struct StreamError {
    std::string text;
};
struct StreamEnd {};
using StreamItem = std::variant<Delivery, StreamError, StreamEnd>;

class Channel;

// The deliveries of one consumer: deliveries, then at most one error or end.
class DeliveryStream {
public:
    DeliveryStream(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::ChannelInner> ch,
                   runtime::Receiver<detail::RawItem> items);
    DeliveryStream(DeliveryStream&&) noexcept;
    DeliveryStream& operator=(DeliveryStream&&) noexcept;
    ~DeliveryStream();

    // Completes once an item is ready; takes nothing, so it may be raced and
    // cancelled. Signature void(error_code).
    template <class Token = asio::use_awaitable_t<>>
    auto async_wait_ready(Token&& token = {}) {
        return items_.async_wait_ready(std::forward<Token>(token));
    }
    // The next item, without waiting.
    std::optional<StreamItem> try_next();
    // Waits for the next item.
    asio::awaitable<StreamItem> next();

    // Ends the subscription now (as the destructor does); nothing waits for
    // the consumer's cancel on the broker.
    void release();
    // Ends the subscription and completes once the consumer is cancelled on
    // the broker, or once that failed or took CLOSE_BOUND (the connection
    // then counts as dead). The stream then reads as released.
    asio::awaitable<void> close();

private:
    std::shared_ptr<detail::Core> core_;
    std::shared_ptr<detail::ChannelInner> channel_;
    runtime::Receiver<detail::RawItem> items_;
    bool ended_ = false;
};

class Channel {
public:
    explicit Channel(std::shared_ptr<detail::ChannelInner> inner) : inner_(std::move(inner)) {}

    // Open as far as this side knows; never asks the broker.
    bool is_connected() const;
    std::uint16_t id() const;

    asio::awaitable<Result<void>> exchange_declare(std::string exchange, std::string type,
                                                   bool durable) const;
    asio::awaitable<Result<QueueDeclareOk>> queue_declare(std::string queue, QueueOptions options,
                                                          Table arguments) const;
    asio::awaitable<Result<void>> queue_delete(std::string queue) const;
    asio::awaitable<Result<void>> queue_bind(std::string queue, std::string exchange,
                                             std::string routing_key) const;
    asio::awaitable<Result<void>> basic_qos(std::uint16_t prefetch_count) const;
    // basic.consume with manual acknowledgement; the stream holds this channel.
    asio::awaitable<Result<DeliveryStream>> basic_consume(std::string queue,
                                                          std::string consumer_tag) const;

private:
    std::shared_ptr<detail::ChannelInner> inner_;
};

class Connection {
public:
    // Connects with an AMQP URI (amqp:// or amqps://, TLS verified against the
    // system's trusted roots, honouring SSL_CERT_FILE), bounded as a whole
    // (name lookup, TCP, TLS, login) by `timeout`. Over amqp:// the lookup
    // and the TCP connect give up as soon as the connection is released;
    // over amqps:// the broker library does both and the TLS handshake in one
    // call that only `timeout` ends.
    static asio::awaitable<Result<Connection>> open(std::string url,
                                                    std::chrono::milliseconds timeout);

    // Connected as far as this side knows; never asks the broker.
    bool is_connected() const;
    asio::awaitable<Result<Channel>> open_channel() const;

private:
    explicit Connection(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::Core> core_;
};

}  // namespace platform::amqp
