/*
 * Implements the channel pool. create opens one connection and pool_size slot channels.
 * get_healthy_channel rotates over the slots and uses each slot's channel only to check liveness,
 * replacing it under the slot's exclusive lock when closed. It then hands out a fresh channel from
 * create_channel_internal, which first reconnects a dead connection. Exchange, binding, queue and
 * consume operations build on these and wrap client error texts as RabbitMQ-kind errors. A queue
 * declare that the broker refuses for differing arguments is migrated by delete and re-create. The
 * unique-queue search probes names passively until one has no consumers.
 */
#include "agents/common/src/rabbitmq.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/text/url_display.hpp"

namespace quillcast::common {

namespace log = platform::log;
using platform::amqp::Channel;
using platform::amqp::Connection;
using platform::amqp::Table;

namespace {

// Wraps a formatted message as a RabbitMQ-kind error inside std::unexpected, so any PoolResult<T>
// coroutine can co_return it directly.
template <class... A>
std::unexpected<QuillcastError> fail(fmt::format_string<A...> f, A&&... a) {
    return std::unexpected(QuillcastError::rabbitmq(fmt::format(f, std::forward<A>(a)...)));
}

// Exact, case-sensitive match against KNOWN_EXCHANGES; a prefix or a differently cased name is
// rejected.
bool is_known_exchange(std::string_view exchange) {
    return std::find(KNOWN_EXCHANGES.begin(), KNOWN_EXCHANGES.end(), exchange) !=
           KNOWN_EXCHANGES.end();
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Both substrings must appear in the client's error text; either one alone does not count as an
// argument mismatch.
bool is_inequivalent(std::string_view client_text) {
    return contains(client_text, "PRECONDITION_FAILED") &&
           contains(client_text, "inequivalent arg");
}

// Adds x-expires only when a value is given; for example 3600000 appends {"x-expires", 3600000} as
// a signed 64-bit integer, otherwise the table is returned unchanged.
Table expiry_entry(Table t, std::optional<std::uint64_t> expires_ms) {
    if (expires_ms) t.push_back({"x-expires", static_cast<std::int64_t>(*expires_ms)});
    return t;
}

constexpr platform::amqp::QueueOptions
    QUEUE_OPTIONS{};  // neither durable, exclusive nor auto-delete

}  // namespace

// The texts of one queue kind's declaration with migration.
struct RabbitMQPool::DeclareTexts {
    fmt::string_view declared;         // INFO, name and TTL
    fmt::string_view declare_failed;   // error, name and client text
    fmt::string_view migrating;        // WARN, name
    fmt::string_view channel_failed;   // error, inner display text
    fmt::string_view deleted;          // INFO, name
    fmt::string_view delete_failed;    // error, name and client text
    fmt::string_view recreated;        // INFO, name and TTL
    fmt::string_view recreate_failed;  // error, name and client text
};

namespace {

// Formats with a string known only at run time, because DeclareTexts holds plain string views. The
// number of placeholders in each text must match the arguments its caller passes, or formatting
// fails at run time.
constexpr auto runtime_format = [](fmt::string_view f, auto&&... a) {
    return fmt::vformat(f, fmt::make_format_args(a...));
};

}  // namespace

// Private; only create builds a pool, so channels_ always holds pool_size entries, at least one,
// which the modulo in next_channel_index relies on.
RabbitMQPool::RabbitMQPool(RabbitMQPoolConfig config, Connection connection,
                           std::vector<std::unique_ptr<Slot>> slots)
    : config_(std::move(config)), channels_(std::move(slots)), connection_(std::move(connection)) {}

asio::awaitable<PoolResult<std::shared_ptr<RabbitMQPool>>> RabbitMQPool::create(
    RabbitMQPoolConfig config) {
    log::info("Connecting to RabbitMQ: {}", platform::text::display_url(config.url));
    // Rejected before any network step; a zero-size pool would make next_channel_index divide by
    // zero.
    if (config.pool_size == 0) co_return fail("Failed to create channel pool: pool size is 0");
    auto connection = co_await Connection::open(config.url, CONNECT_TIMEOUT);
    if (!connection) co_return fail("Failed to connect: {}", connection.error());
    log::info("Connected to RabbitMQ");
    std::vector<std::unique_ptr<Slot>> slots;
    for (std::size_t i = 0; i < config.pool_size; ++i) {
        auto channel = co_await connection->open_channel();
        // On failure the channels opened so far and the connection are
        // released with `slots` and `connection`.
        if (!channel) co_return fail("Failed to create channel {}: {}", i, channel.error());
        log::debug("Created channel {}", i);
        slots.push_back(std::make_unique<Slot>(std::move(*channel)));
    }
    // Built with new because the constructor is private and out of make_shared's reach.
    co_return std::shared_ptr<RabbitMQPool>(
        new RabbitMQPool(std::move(config), std::move(*connection), std::move(slots)));
}

std::size_t RabbitMQPool::next_channel_index() {
    // Round robin over the slots: with pool_size 3, successive calls give 0, 1, 2, 0, and so on.
    // fetch_add gives concurrent callers distinct counter values.
    return static_cast<std::size_t>(channel_index_.fetch_add(1) % channels_.size());
}

asio::awaitable<PoolResult<Channel>> RabbitMQPool::get_healthy_channel() {
    const std::size_t i = next_channel_index();
    Slot& slot = *channels_[i];
    {
        // Many callers can check the same slot under the shared lock; a live slot needs no
        // exclusive step.
        auto shared = co_await slot.lock.lock_shared();
        if (slot.channel.is_connected()) co_return co_await create_channel_internal();
    }
    // The shared lock is released first. Another caller may have replaced the channel in between,
    // so the check is repeated under the exclusive lock.
    auto exclusive = co_await slot.lock.lock();
    if (slot.channel.is_connected()) co_return co_await create_channel_internal();
    // Opened while the exclusive lock is held, so other callers of this slot wait instead of each
    // opening their own replacement.
    auto replacement = co_await create_channel_internal();
    if (!replacement)
        co_return fail("Failed to create replacement channel for slot {}: {}", i,
                       replacement.error().display());
    log::warn("Replaced closed channel in pool slot {} with new channel", i);
    slot.channel = std::move(*replacement);
    // The caller always gets a newly opened channel, never the slot's own.
    co_return co_await create_channel_internal();
}

asio::awaitable<PoolResult<Channel>> RabbitMQPool::create_channel_internal() {
    if (auto r = co_await reconnect_if_needed(); !r)
        co_return std::unexpected(std::move(r.error()));
    // The shared lock keeps reconnect_if_needed from swapping connection_ while a channel is being
    // opened on it.
    auto shared = co_await connection_lock_.lock_shared();
    auto channel = co_await connection_.open_channel();
    if (!channel) co_return fail("Failed to create channel: {}", channel.error());
    co_return std::move(*channel);
}

// Uses the same double check on connection_lock_: only the first caller to take the exclusive lock
// reconnects, and the others find the new connection alive.
asio::awaitable<PoolResult<void>> RabbitMQPool::reconnect_if_needed() {
    {
        auto shared = co_await connection_lock_.lock_shared();
        if (connection_.is_connected()) co_return PoolResult<void>{};
    }
    auto exclusive = co_await connection_lock_.lock();
    if (connection_.is_connected()) co_return PoolResult<void>{};
    log::warn("RabbitMQ connection is dead, attempting to reconnect...");
    auto connection = co_await Connection::open(config_.url, CONNECT_TIMEOUT);
    // On failure connection_ keeps the dead connection, so the next operation tries to reconnect
    // again.
    if (!connection) co_return fail("Failed to reconnect to RabbitMQ: {}", connection.error());
    connection_ = std::move(*connection);
    log::info("Successfully reconnected to RabbitMQ");
    co_return PoolResult<void>{};
}

// --- exchanges and bindings ----------------------------------------------------

asio::awaitable<PoolResult<void>> RabbitMQPool::setup_fanout_exchange(std::string exchange) {
    auto channel = co_await get_healthy_channel();
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    // An AMQP redeclare with matching settings succeeds, so calling this for an existing exchange
    // is harmless.
    if (auto r = co_await channel->exchange_declare(exchange, "fanout", true); !r)
        co_return fail("Failed to declare fanout exchange {}: {}", exchange, r.error());
    log::info("Declared fanout exchange: {}", exchange);
    co_return PoolResult<void>{};
}

asio::awaitable<PoolResult<void>> RabbitMQPool::bind_queue_to_exchange(std::string queue,
                                                                       std::string exchange) {
    if (!is_known_exchange(exchange))
        co_return fail(
            "Unknown exchange '{}'. Exchange must be declared in KNOWN_EXCHANGES whitelist "
            "(common/src/rabbitmq). Known exchanges: {}",
            exchange, fmt::join(KNOWN_EXCHANGES, ", "));
    // The exchange is declared before binding, so the bind cannot fail for a missing exchange;
    // each step works on its own fresh channel.
    if (auto r = co_await setup_fanout_exchange(exchange); !r) co_return r;
    auto channel = co_await get_healthy_channel();
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    // The routing key is empty because a fanout exchange ignores it.
    if (auto r = co_await channel->queue_bind(queue, exchange, ""); !r)
        co_return fail("Failed to bind queue {} to exchange {}: {}", queue, exchange, r.error());
    log::info("Bound queue {} to exchange {}", queue, exchange);
    co_return PoolResult<void>{};
}

asio::awaitable<PoolResult<void>> RabbitMQPool::ensure_fanout_binding(std::string queue,
                                                                      std::string exchange) {
    std::string first_error;
    {
        auto channel = co_await get_healthy_channel();
        if (!channel) co_return std::unexpected(std::move(channel.error()));
        // Unlike bind_queue_to_exchange, the bind is tried first, and the exchange is declared
        // only when that fails.
        auto r = co_await channel->queue_bind(queue, exchange, "");
        if (r) {
            log::debug("Verified binding: queue {} -> exchange {}", queue, exchange);
            co_return PoolResult<void>{};
        }
        // In AMQP a refused bind closes its channel, so the scope drops that channel and later
        // steps take new ones.
        first_error = std::move(r.error());
    }
    // Any text containing NOT_FOUND or "no exchange" takes the re-creation path, including a
    // NOT_FOUND for the queue. Every other error is returned as it is.
    if (!contains(first_error, "NOT_FOUND") && !contains(first_error, "no exchange"))
        co_return fail("Failed to bind queue {} to exchange {}: {}", queue, exchange, first_error);
    log::info("Exchange {} not found while binding queue {}, re-creating exchange", exchange,
              queue);
    if (auto r = co_await setup_fanout_exchange(exchange); !r) co_return r;
    auto channel = co_await get_healthy_channel();
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    if (auto r = co_await channel->queue_bind(queue, exchange, ""); !r)
        co_return fail("Failed to bind queue {} to exchange {} after re-creating: {}", queue,
                       exchange, r.error());
    log::info("Re-established binding: queue {} -> exchange {}", queue, exchange);
    co_return PoolResult<void>{};
}

// --- consumer queues -------------------------------------------------------------

asio::awaitable<PoolResult<void>> RabbitMQPool::declare_with_migration(const DeclareTexts& t,
                                                                       Channel channel,
                                                                       const std::string& name,
                                                                       const Table& args,
                                                                       std::uint64_t ttl_ms) {
    auto declared = co_await channel.queue_declare(name, QUEUE_OPTIONS, args);
    if (declared) {
        log::write(log::Level::Info, runtime_format(t.declared, name, ttl_ms));
        co_return PoolResult<void>{};
    }
    // Only an argument mismatch is migrated; any other refusal ends the declaration with the
    // declare_failed text.
    if (!is_inequivalent(declared.error()))
        co_return std::unexpected(
            QuillcastError::rabbitmq(runtime_format(t.declare_failed, name, declared.error())));
    log::write(log::Level::Warn, runtime_format(t.migrating, name));
    // The refused declare has closed the first channel.
    auto migration = co_await create_channel_internal();
    if (!migration)
        co_return std::unexpected(QuillcastError::rabbitmq(
            runtime_format(t.channel_failed, migration.error().display())));
    // Deleting drops any messages still in the queue. Between the delete and the re-declare, the
    // queue does not exist on the broker.
    if (auto r = co_await migration->queue_delete(name); !r)
        co_return std::unexpected(
            QuillcastError::rabbitmq(runtime_format(t.delete_failed, name, r.error())));
    log::write(log::Level::Info, runtime_format(t.deleted, name));
    if (auto r = co_await migration->queue_declare(name, QUEUE_OPTIONS, args); !r)
        co_return std::unexpected(
            QuillcastError::rabbitmq(runtime_format(t.recreate_failed, name, r.error())));
    log::write(log::Level::Info, runtime_format(t.recreated, name, ttl_ms));
    co_return PoolResult<void>{};
}

// Configures the main queue to dead-letter through the default exchange (empty name) with the
// DLQ's name as routing key, so expired or rejected messages land in the DLQ. When expires_ms is
// set, both queues get the same x-expires.
asio::awaitable<PoolResult<void>> RabbitMQPool::setup_queues_with_message_ttl(
    std::string queue, std::string dlq, std::uint64_t message_ttl_ms, std::uint64_t dlq_ttl_ms,
    std::optional<std::uint64_t> expires_ms) {
    static constexpr DeclareTexts QUEUE_TEXTS{
        "Declared queue: {} (message TTL: {}ms)",
        "Failed to declare queue {}: {}",
        "Queue {} exists with different arguments, deleting and recreating...",
        "Failed to create migration channel: {}",
        "Deleted queue: {}",
        "Failed to delete queue {} during migration: {}",
        "Recreated queue: {} with message TTL: {}ms",
        "Failed to recreate queue {}: {}",
    };
    static constexpr DeclareTexts DLQ_TEXTS{
        "Declared DLQ: {} (TTL: {}ms)",
        "Failed to declare DLQ {}: {}",
        "DLQ {} exists with different arguments, deleting and recreating...",
        "Failed to create migration channel for DLQ: {}",
        "Deleted DLQ: {}",
        "Failed to delete DLQ {} during migration: {}",
        "Recreated DLQ: {} with TTL: {}ms",
        "Failed to recreate DLQ {}: {}",
    };
    {
        auto channel = co_await get_healthy_channel();
        if (!channel) co_return std::unexpected(std::move(channel.error()));
        // Example: message_ttl_ms 30000 and dlq "q.dlq" give {x-dead-letter-exchange: "",
        // x-dead-letter-routing-key: "q.dlq", x-message-ttl: 30000}, plus x-expires when set.
        const Table args =
            expiry_entry({{"x-dead-letter-exchange", std::string()},
                          {"x-dead-letter-routing-key", dlq},
                          {"x-message-ttl", static_cast<std::int64_t>(message_ttl_ms)}},
                         expires_ms);
        if (auto r = co_await declare_with_migration(QUEUE_TEXTS, std::move(*channel), queue, args,
                                                     message_ttl_ms);
            !r)
            co_return r;
    }
    const Table dlq_args =
        expiry_entry({{"x-message-ttl", static_cast<std::int64_t>(dlq_ttl_ms)}}, expires_ms);
    // The DLQ's channel comes straight from create_channel_internal, skipping the slot check.
    auto channel = co_await create_channel_internal();
    if (!channel) co_return fail("Failed to create DLQ channel: {}", channel.error().display());
    co_return co_await declare_with_migration(DLQ_TEXTS, std::move(*channel), dlq, dlq_args,
                                              dlq_ttl_ms);
}

// Tries the names exchange.consumer, then exchange.consumer-1, -2 and so on. For exchange
// "quillcast.alerts" and consumer "terminal", the first two are "quillcast.alerts.terminal" and
// "quillcast.alerts.terminal-1". Each DLQ is the queue name plus ".dlq".
asio::awaitable<PoolResult<std::string>> RabbitMQPool::setup_fanout_with_unique_queue_ttl(
    std::string exchange, std::string consumer_name, std::uint64_t message_ttl_ms,
    std::uint64_t dlq_ttl_ms, std::optional<std::uint64_t> expires_ms, std::uint32_t max_attempts) {
    if (auto r = co_await setup_fanout_exchange(exchange); !r)
        co_return std::unexpected(std::move(r.error()));
    std::optional<std::uint32_t> suffix;
    std::uint32_t attempts = 0;
    for (;;) {
        const std::string candidate =
            suffix ? fmt::format("{}-{}", consumer_name, *suffix) : consumer_name;
        const std::string queue = fmt::format("{}.{}", exchange, candidate);
        const std::string dlq = fmt::format("{}.dlq", queue);
        {
            auto channel = co_await get_healthy_channel();
            if (!channel) co_return std::unexpected(std::move(channel.error()));
            const Table no_arguments;
            // A passive declare only checks that the queue exists and reports its counts; it
            // creates nothing and sends no arguments.
            auto probe = co_await channel->queue_declare(
                queue, platform::amqp::QueueOptions{.passive = true}, no_arguments);
            const bool absent = !probe && contains(probe.error(), "NOT_FOUND");
            if (!probe && !absent)
                co_return fail("Failed to check queue '{}': {}", queue, probe.error());
            // An existing queue with consumers is skipped. One with zero consumers is taken over
            // and its settings are applied again, which may migrate it.
            if (!absent && probe->consumer_count != 0) {
                log::debug("Queue '{}' has {} active consumers, trying next", queue,
                           probe->consumer_count);
            } else {
                if (!absent)
                    log::info(
                        "Found available queue '{}' (exists, {} consumers) - ensuring queue/DLQ "
                        "config is current",
                        queue, probe->consumer_count);
                if (auto r = co_await setup_queues_with_message_ttl(queue, dlq, message_ttl_ms,
                                                                    dlq_ttl_ms, expires_ms);
                    !r)
                    co_return std::unexpected(std::move(r.error()));
                if (auto r = co_await bind_queue_to_exchange(queue, exchange); !r)
                    co_return std::unexpected(std::move(r.error()));
                if (absent)
                    log::info("Created new queue '{}' for consumer '{}' (message TTL: {}ms)", queue,
                              candidate, message_ttl_ms);
                co_return queue;
            }
        }
        // The suffix runs 1, 2, ... after the bare name.
        suffix = suffix ? *suffix + 1 : 1;
        ++attempts;
        // Only occupied names count as attempts. With max_attempts 3, the names tried are base, -1
        // and -2. A value of 0 or 1 tries only the bare name.
        if (attempts >= max_attempts)
            co_return fail("Could not find available queue after {} attempts (base: {})",
                           max_attempts, consumer_name);
    }
}

asio::awaitable<PoolResult<platform::amqp::DeliveryStream>> RabbitMQPool::consume(
    std::string queue, std::string consumer_tag, std::uint16_t prefetch_count) {
    // Each consumer gets its own fresh channel, so the prefetch limit below applies to this stream
    // alone.
    auto channel = co_await create_channel_internal();
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    // In AMQP, prefetch_count bounds unacknowledged deliveries on the channel, and 0 means no
    // limit.
    if (auto r = co_await channel->basic_qos(prefetch_count); !r)
        co_return fail("Failed to set QoS: {}", r.error());
    auto stream = co_await channel->basic_consume(queue, std::move(consumer_tag));
    if (!stream) co_return fail("Failed to start consuming: {}", stream.error());
    log::info("Started consuming from queue: {} (prefetch: {})", queue, prefetch_count);
    co_return std::move(*stream);
}

}  // namespace quillcast::common
