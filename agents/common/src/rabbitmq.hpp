#pragma once
// The broker channel pool: one AMQP connection, re-opened when found dead, and
// a fixed set of channel slots that serve as health probes. Every operation
// works on a channel newly opened for it; the pool never lends a slot's
// channel. Exchange, queue, binding and consume operations on top.
#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/src/error.hpp"
#include "platform/amqp/amqp.hpp"
#include "platform/runtime/rwlock.hpp"

namespace quillcast::common {

namespace asio = boost::asio;

template <class T>
using PoolResult = std::expected<T, QuillcastError>;

// The only exchanges a queue may be bound to through bind_queue_to_exchange.
inline constexpr std::array<std::string_view, 19> KNOWN_EXCHANGES{
    "quillcast.api.commands",
    "quillcast.alerts",
    "quillcast.alerts.enriched",
    "quillcast.alerts.evaluated",
    "quillcast.bars",
    "quillcast.candles",
    "quillcast.config.updates",
    "quillcast.market-data",
    "quillcast.news",
    "quillcast.news.context",
    "quillcast.pattern-alerts",
    "quillcast.universe.updates",
    "quillcast.volume-acceleration",
    "quillcast.watchlist.commands",
    "quillcast.watchlist.updates",
    "quillcast.luld",
    "quillcast.l2",
    "quillcast.scanner",
    "quillcast.ticks",
};

struct RabbitMQPoolConfig {
    std::string url;            // handed to the client unchanged
    std::size_t pool_size = 1;  // channel slots; at least 1
};

class RabbitMQPool {
public:
    // Bound of one connect step (TCP, TLS, login), at creation and at every
    // reconnect.
    static constexpr std::chrono::seconds CONNECT_TIMEOUT{10};

    // Connects and opens the slot channels; fails at once when the broker
    // cannot be reached.
    static asio::awaitable<PoolResult<std::shared_ptr<RabbitMQPool>>> create(
        RabbitMQPoolConfig config);

    std::size_t next_channel_index();
    asio::awaitable<PoolResult<platform::amqp::Channel>> get_healthy_channel();
    asio::awaitable<PoolResult<platform::amqp::Channel>> create_channel_internal();
    asio::awaitable<PoolResult<void>> reconnect_if_needed();

    asio::awaitable<PoolResult<void>> setup_fanout_exchange(std::string exchange);
    asio::awaitable<PoolResult<void>> bind_queue_to_exchange(std::string queue,
                                                             std::string exchange);
    asio::awaitable<PoolResult<void>> ensure_fanout_binding(std::string queue,
                                                            std::string exchange);

    asio::awaitable<PoolResult<void>> setup_queues_with_message_ttl(
        std::string queue, std::string dlq, std::uint64_t message_ttl_ms, std::uint64_t dlq_ttl_ms,
        std::optional<std::uint64_t> expires_ms);
    asio::awaitable<PoolResult<std::string>> setup_fanout_with_unique_queue_ttl(
        std::string exchange, std::string consumer_name, std::uint64_t message_ttl_ms,
        std::uint64_t dlq_ttl_ms, std::optional<std::uint64_t> expires_ms,
        std::uint32_t max_attempts);
    asio::awaitable<PoolResult<platform::amqp::DeliveryStream>> consume(
        std::string queue, std::string consumer_tag, std::uint16_t prefetch_count);

    const RabbitMQPoolConfig& config() const { return config_; }

    RabbitMQPool(const RabbitMQPool&) = delete;
    RabbitMQPool& operator=(const RabbitMQPool&) = delete;

private:
    struct Slot {
        explicit Slot(platform::amqp::Channel c) : channel(std::move(c)) {}
        platform::runtime::RwLock lock;
        platform::amqp::Channel channel;
    };

    RabbitMQPool(RabbitMQPoolConfig config, platform::amqp::Connection connection,
                 std::vector<std::unique_ptr<Slot>> slots);

    // Declares one queue (the consumer queue or its DLQ), re-creating it when
    // the broker holds it with other arguments. `texts` names the queue kind.
    struct DeclareTexts;
    asio::awaitable<PoolResult<void>> declare_with_migration(const DeclareTexts& texts,
                                                             platform::amqp::Channel channel,
                                                             const std::string& name,
                                                             const platform::amqp::Table& args,
                                                             std::uint64_t ttl_ms);

    RabbitMQPoolConfig config_;
    std::vector<std::unique_ptr<Slot>> channels_;
    platform::runtime::RwLock connection_lock_;
    platform::amqp::Connection connection_;
    std::atomic<std::uint64_t> channel_index_{0};
};

}  // namespace quillcast::common
