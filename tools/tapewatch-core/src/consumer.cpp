/*
 * The RabbitMQ alert feed. `feed` sets up its own fanout queue once and starts the detached
 * binding check. It then loops: it declares the queue again if the broker reported it missing,
 * subscribes, and runs `deliveries` until shutdown or until the stream is lost, then waits the
 * reconnect delay. `deliveries` looks at the shutdown flag before each stream item and settles
 * each delivery before reading the next. Events go to the main task over the sender: Connected,
 * Disconnected, Error and Evaluated. The only error `feed` returns comes from the first queue
 * set-up; every other ending follows the flag.
 */
#include "tools/tapewatch-core/src/consumer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <string_view>
#include <utility>

#include "agents/common/src/error.hpp"
#include "agents/common/src/rabbitmq.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace tapewatch::core {

namespace asio = boost::asio;
namespace log = platform::log;
namespace rt = platform::runtime;
using platform::amqp::Delivery;
using platform::amqp::DeliveryStream;
using quillcast::common::QuillcastError;
using quillcast::common::RabbitMQPool;

// The result always holds at least the display text; the source text is appended only when the
// error has one.
std::vector<std::string> error_causes(const QuillcastError& error) {
    std::vector<std::string> causes{error.display()};
    if (auto source = error.source()) causes.push_back(std::move(*source));
    return causes;
}

namespace {

// Completion token that hands back the wait's results, error code included, as a tuple instead of
// throwing. This lets a failed wait be checked as a value.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Shutdown: the flag was set, so the feed ends. Lost: the stream failed or ended, so the feed
// subscribes again.
enum class StreamOutcome { Shutdown, Lost };

// Reads the body, hands the alert over and settles the delivery; an
// unreadable body is rejected without requeue (to the dead-letter queue).
asio::awaitable<void> handle_delivery(const Delivery& delivery, rt::Sender<AlertEvent>& sender) {
    auto alert = quillcast::types::EvaluatedAlert::from_json_bytes(delivery.body());
    if (!alert) {
        log::error("Failed to parse evaluated alert: {}", alert.error().text());
        (void)co_await delivery.nack(false);
        co_return;
    }
    // The alert goes out before the ack, so a failed ack only logs and the alert has already
    // reached the channel.
    sender.send(AlertEvent{AlertEvent::Evaluated{std::move(*alert)}});
    if (auto acked = co_await delivery.ack(); !acked)
        log::error("Failed to ack message: {}", acked.error());
}

// The delivery loop: a change of the flag comes first; one item at a time,
// each delivery settled before the next item is read.
asio::awaitable<StreamOutcome> deliveries(DeliveryStream& stream, rt::Sender<AlertEvent>& sender,
                                          rt::WatchReceiver& flag) {
    using namespace asio::experimental::awaitable_operators;
    // Turns false once the flag's writer is gone. From then on only the stream is waited on, so
    // the loop does not keep waking on a flag that can no longer change.
    bool flag_usable = true;
    for (;;) {
        // A change to "not set" is marked seen and ignored. Checking first means a shutdown is
        // noticed even while deliveries keep arriving.
        if (flag.has_changed()) {
            flag.mark_seen();
            if (flag.current()) co_return StreamOutcome::Shutdown;
            continue;
        }
        // Non-blocking: an empty result means nothing is ready. A present item is a delivery, a
        // stream error or the end of the stream.
        if (auto item = stream.try_next()) {
            if (const auto* d = std::get_if<Delivery>(&*item)) {
                co_await handle_delivery(*d, sender);
                continue;
            }
            if (const auto* e = std::get_if<platform::amqp::StreamError>(&*item)) {
                log::error("Consumer error: {}", e->text);
                sender.send(AlertEvent{AlertEvent::Error{e->text}});
            } else {
                log::warn("Consumer stream ended");
            }
            // Both an error and the end of the stream count as lost; only the error sends an Error
            // event.
            co_return StreamOutcome::Lost;
        }
        if (!flag_usable) {
            co_await stream.async_wait_ready(tuple_awaitable);
            continue;
        }
        // Races the two waits. Index 0 means the flag's wait finished first. Its error code is
        // compared with writer_gone, and in every case the loop checks again from the top.
        auto which = co_await (flag.async_wait_changed(tuple_awaitable) ||
                               stream.async_wait_ready(tuple_awaitable));
        if (which.index() == 0 &&
            std::get<0>(std::get<0>(which)) == rt::WatchReceiver::writer_gone())
            flag_usable = false;
    }
}

// Pool, queue and exchange are taken by value, so the detached task keeps them alive after its
// caller and the consumer are gone.
asio::awaitable<void> maintain_binding(std::shared_ptr<RabbitMQPool> pool, std::string queue,
                                       std::string exchange,
                                       std::chrono::steady_clock::duration interval) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Ticks on a fixed schedule from the first one; a check that overruns
    // finds the missed ticks due at once.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // An absolute deadline. The first deadline is "now", so the first check runs at once. With
        // 300 s, checks fall at 0, 300 and 600 s even when one check takes 10 s.
        timer.expires_at(next);
        co_await timer.async_wait(tuple_awaitable);
        next += interval;
        // A failed check is only logged; the loop keeps its schedule.
        if (auto r = co_await pool->ensure_fanout_binding(queue, exchange); !r)
            log::warn("Failed to verify binding {} -> {}: {}", queue, exchange,
                      r.error().display());
    }
}

// Copied out of the consumer so the feed task carries its own settings. `base` is `queue_name()`,
// used for the queue candidates and as the consumer tag.
struct FeedSettings {
    std::shared_ptr<RabbitMQPool> pool;
    std::string exchange;
    std::string base;
    std::uint16_t prefetch;
    std::chrono::steady_clock::duration reconnect_delay;
};

// Declares the consumer queue and its dead-letter queue again, with the same
// names and arguments, and binds it: after the broker has removed the queue
// (a restart, or its expiry while the feed was disconnected).
asio::awaitable<quillcast::common::PoolResult<void>> restore_queue(const FeedSettings& s,
                                                                   const std::string& queue) {
    // The dead-letter queue is named "<queue>.dlq". It uses the same TTLs and expiry as the first
    // set-up.
    if (auto r = co_await s.pool->setup_queues_with_message_ttl(
            queue, queue + ".dlq", AlertConsumer::MESSAGE_TTL_MS, AlertConsumer::DLQ_TTL_MS,
            AlertConsumer::QUEUE_EXPIRES_MS);
        !r)
        co_return r;
    co_return co_await s.pool->bind_queue_to_exchange(queue, s.exchange);
}

// Everything is taken by value, so the coroutine frame owns it for the whole run.
asio::awaitable<std::expected<void, ErrorChain>> feed(AlertConsumer consumer, FeedSettings s,
                                                      rt::Sender<AlertEvent> sender,
                                                      rt::WatchReceiver flag) {
    // The returned name can differ from `base`. All later consume and restore calls use it.
    auto queue = co_await s.pool->setup_fanout_with_unique_queue_ttl(
        s.exchange, s.base, AlertConsumer::MESSAGE_TTL_MS, AlertConsumer::DLQ_TTL_MS,
        AlertConsumer::QUEUE_EXPIRES_MS, AlertConsumer::MAX_QUEUE_ATTEMPTS);
    if (!queue)
        co_return std::unexpected(
            ErrorChain{"Failed to setup fanout consumer queue", error_causes(queue.error())});
    log::info("Consuming from queue: {}", *queue);
    // Started once per run, not per reconnect, on the feed's own executor.
    consumer.start_binding_maintenance(*queue, co_await asio::this_coro::executor);

    // Set when a subscribe fails with NOT_FOUND in its text. The next round declares and binds the
    // queue again before consuming.
    bool queue_missing = false;
    for (;;) {
        if (flag.current()) {
            log::info("Shutdown requested, stopping consumer");
            co_return std::expected<void, ErrorChain>{};
        }
        // Every path below overwrites this initial error before it is read.
        quillcast::common::PoolResult<DeliveryStream> stream =
            std::unexpected(QuillcastError::rabbitmq({}));
        if (queue_missing) {
            if (auto restored = co_await restore_queue(s, *queue); !restored)
                stream = std::unexpected(std::move(restored.error()));
            else
                queue_missing = false;
        }
        if (!queue_missing) stream = co_await s.pool->consume(*queue, s.base, s.prefetch);
        if (!stream) {
            const std::string text = stream.error().display();
            log::error("Failed to connect consumer: {}", text);
            sender.send(AlertEvent{AlertEvent::Error{text}});
            sender.send(AlertEvent{AlertEvent::Disconnected{}});
            // Detected by the text of the error. A failed restore also passes through here and
            // keeps the flag set.
            if (text.find("NOT_FOUND") != std::string::npos) queue_missing = true;
        } else {
            sender.send(AlertEvent{AlertEvent::Connected{}});
            log::info("Connected to RabbitMQ, consuming from {}", *queue);
            // Connected is sent before the first delivery is read.
            const StreamOutcome outcome = co_await deliveries(*stream, sender, flag);
            if (outcome == StreamOutcome::Shutdown) {
                log::info("Shutdown signal received");
                // The consumer is cancelled on the broker before the feed
                // ends; a stalled broker is given a bounded time for it.
                co_await stream->close();
                co_return std::expected<void, ErrorChain>{};
            }
            // A lost stream is released rather than given the bounded close of the shutdown path.
            stream->release();
            sender.send(AlertEvent{AlertEvent::Disconnected{}});
        }
        // If the wait ends early by a flag change while the flag is not set, the loop subscribes
        // again at once, without the reconnect line.
        const auto waited = co_await rt::retry_wait(flag, s.reconnect_delay);
        if (waited == rt::RetryWaitEnd::Delay)
            log::info("Reconnecting to RabbitMQ...");
        else if (flag.current())
            co_return std::expected<void, ErrorChain>{};
    }
}

}  // namespace

// Private: `create` is the only way to build a consumer.
AlertConsumer::AlertConsumer(std::shared_ptr<RabbitMQPool> pool, std::string exchange,
                             std::string consumer_name, std::uint16_t prefetch_count)
    : pool_(std::move(pool)),
      exchange_(std::move(exchange)),
      consumer_name_(std::move(consumer_name)),
      prefetch_count_(prefetch_count) {}

asio::awaitable<std::expected<AlertConsumer, ErrorChain>> AlertConsumer::create(
    std::string url, std::string exchange, std::string consumer_name,
    std::uint16_t prefetch_count) {
    // Named, not a braced temporary: g++ 12 destroys a braced temporary
    // argument of a coroutine twice inside co_await.
    quillcast::common::RabbitMQPoolConfig config{std::move(url), 1};
    auto pool = co_await RabbitMQPool::create(std::move(config));
    if (!pool)
        co_return std::unexpected(
            ErrorChain{"Failed to create RabbitMQ pool", error_causes(pool.error())});
    co_return AlertConsumer(std::move(*pool), std::move(exchange), std::move(consumer_name),
                            prefetch_count);
}

// Consumer name "desk" gives "tapewatch-desk".
std::string AlertConsumer::queue_name() const { return "tapewatch-" + consumer_name_; }

asio::awaitable<std::expected<void, ErrorChain>> AlertConsumer::run(EventSender sender,
                                                                    FlagReceiver flag) const {
    // Members are read when `run` is called, so the setters must be used before that.
    FeedSettings s{pool_, exchange_, queue_name(), prefetch_count_, reconnect_delay_};
    // Not a coroutine itself: it only builds the settings and returns `feed`'s task, which holds a
    // copy of `*this`.
    return feed(*this, std::move(s), std::move(sender), std::move(flag));
}

void AlertConsumer::start_binding_maintenance(const std::string& queue,
                                              asio::any_io_executor executor) const {
    // The interval is read when the task starts; later calls to the setter do not change it.
    asio::co_spawn(std::move(executor), maintain_binding(pool_, queue, exchange_, binding_check_),
                   asio::detached);
    log::info("Started periodic binding maintenance task (every 5 minutes)");
}

}  // namespace tapewatch::core
