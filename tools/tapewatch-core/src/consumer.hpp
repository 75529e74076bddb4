#pragma once
// Events a feed hands to the main task over the alert channel, and the alert
// feed over a RabbitMQ broker.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tools/tapewatch-core/src/error_chain.hpp"
#include "tools/tapewatch-core/src/formatter.hpp"
#include "types/alerts/alerts.hpp"
#include "types/news/news.hpp"

namespace quillcast::common {
class RabbitMQPool;
class QuillcastError;
}  // namespace quillcast::common

namespace platform::runtime {
template <class T>
class Sender;
class WatchReceiver;
}  // namespace platform::runtime

namespace tapewatch::core {

struct AlertEvent {
    struct Evaluated { quillcast::types::EvaluatedAlert alert; };
    struct Row { AlertRow row; };
    struct News { quillcast::types::NewsContext news; };
    struct Connected {};
    struct Disconnected {};
    struct Error { std::string text; };

    std::variant<Evaluated, Row, News, Connected, Disconnected, Error> value;
};

// The chain of a platform error: its display text, then its source's.
std::vector<std::string> error_causes(const quillcast::common::QuillcastError& error);

// The alert feed over a RabbitMQ fanout exchange of evaluated alerts: sets up
// a consumer queue of its own (with a dead-letter queue) once, keeps its
// binding checked by a task of its own, and subscribes again after every
// failure until the shutdown flag is set.
class AlertConsumer {
public:
    using EventSender = platform::runtime::Sender<AlertEvent>;
    using FlagReceiver = platform::runtime::WatchReceiver;

    static constexpr std::uint64_t MESSAGE_TTL_MS = 5000;
    static constexpr std::uint64_t DLQ_TTL_MS = 60000;
    static constexpr std::uint64_t QUEUE_EXPIRES_MS = 120000;
    static constexpr std::uint32_t MAX_QUEUE_ATTEMPTS = 10;
    static constexpr std::chrono::seconds BINDING_CHECK_INTERVAL{300};

    // Connects the broker pool (one slot). Failure: "Failed to create
    // RabbitMQ pool" with the pool's error as its cause.
    static boost::asio::awaitable<std::expected<AlertConsumer, ErrorChain>> create(
        std::string url, std::string exchange, std::string consumer_name,
        std::uint16_t prefetch_count);

    // The base name "tapewatch-{consumer name}": the queue candidates' base
    // and the consumer tag.
    std::string queue_name() const;

    // The feed task. The returned task holds its own copy of the consumer and
    // owns the sender and the flag receiver. Success after a shutdown; an
    // error ("Failed to setup fanout consumer queue") only when the queue
    // set-up fails.
    boost::asio::awaitable<std::expected<void, ErrorChain>> run(EventSender sender,
                                                                FlagReceiver flag) const;

    // Starts the detached binding-maintenance task on `executor`: checks the
    // binding of `queue` at once and then every binding-check interval, for
    // as long as the executor runs.
    void start_binding_maintenance(const std::string& queue,
                                   boost::asio::any_io_executor executor) const;

    const std::shared_ptr<quillcast::common::RabbitMQPool>& pool() const { return pool_; }

    // For tests; the program keeps the defaults.
    void set_reconnect_delay(std::chrono::steady_clock::duration d) { reconnect_delay_ = d; }
    void set_binding_check_interval(std::chrono::steady_clock::duration d) { binding_check_ = d; }

private:
    AlertConsumer(std::shared_ptr<quillcast::common::RabbitMQPool> pool, std::string exchange,
                  std::string consumer_name, std::uint16_t prefetch_count);

    std::shared_ptr<quillcast::common::RabbitMQPool> pool_;
    std::string exchange_;
    std::string consumer_name_;
    std::uint16_t prefetch_count_ = 0;
    std::chrono::steady_clock::duration reconnect_delay_ = std::chrono::seconds(5);
    std::chrono::steady_clock::duration binding_check_ = BINDING_CHECK_INTERVAL;
};

}  // namespace tapewatch::core
