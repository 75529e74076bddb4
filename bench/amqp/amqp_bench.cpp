// The RabbitMQ feed's throughput against a bare rabbitmq-c consumer of the
// same queue with the same prefetch (10), on the private test broker
// (TAPEWATCH_BROKER_DIR; amqp_bench.sh starts one). For each, 100,000
// evaluated-alert bodies are published to the exchange while the consumer
// runs; the time runs from the first publish until the last body has been
// taken (the feed: reached the channel's receiver and been acknowledged; the
// bare consumer: acknowledged).
#include <fmt/format.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include "agents/common/src/rabbitmq.hpp"
#include "tests/broker/feed_common.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using tapewatch::core::AlertConsumer;
using tapewatch::testing::BrokerClient;

namespace {

constexpr int BODIES = 100000;
constexpr const char* EXCHANGE = "quillcast.alerts.evaluated";
const std::string QUEUE = std::string(EXCHANGE) + ".tapewatch-bench";

std::vector<std::string> bodies() {
    std::vector<std::string> out;
    out.reserve(BODIES);
    for (int i = 0; i < BODIES; ++i)
        out.push_back(tapewatch::testing::alert_body(fmt::format("B{}", i % 1000)));
    return out;
}

// Publishes on a thread of its own, from a connection of its own, keeping
// the backlog in the queue below 5,000 so that nothing outlives the queue's
// 5-second message time-to-live while the consumer is busy.
std::thread publish(const std::string& url, const std::vector<std::string>& all) {
    return std::thread([url, &all] {
        BrokerClient publisher(url);
        constexpr std::size_t BATCH = 1000;
        for (std::size_t i = 0; i < all.size(); i += BATCH) {
            while (publisher.queue_info(QUEUE).value_or(tapewatch::testing::QueueInfo{}).messages >
                   4000)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            std::vector<std::string> batch(
                all.begin() + static_cast<long>(i),
                all.begin() + static_cast<long>(std::min(all.size(), i + BATCH)));
            if (auto e = publisher.publish(EXCHANGE, batch); !e.empty()) {
                std::fprintf(stderr, "publish failed: %s\n", e.c_str());
                return;
            }
        }
    });
}

}  // namespace

int main() {
    ::setenv("NO_COLOR", "1", 1);
    auto broker = tapewatch::testing::TestBroker::from_environment();
    if (!broker) {
        std::fprintf(stderr, "amqp_bench: no test broker (run bench/amqp/amqp_bench.sh)\n");
        return 1;
    }
    const std::string url = broker->url("%2f");
    const auto all = bodies();
    // The feed runs on one worker of the program's own runtime.
    platform::runtime::Runtime runtime(1);
    const auto pool = runtime.pool_executor();

    // The feed.
    auto consumer =
        tapewatch::testing::sync(pool, AlertConsumer::create(url, EXCHANGE, "bench", 10));
    if (!consumer) {
        std::fprintf(stderr, "amqp_bench: %s\n", consumer.error().message.c_str());
        return 1;
    }
    double feed_rate = 0;
    {
        tapewatch::testing::RunningFeed feed(pool, *consumer);
        if (feed.next() != "Connected") return 1;
        const auto start = Clock::now();
        auto publisher = publish(url, all);
        int taken = 0;
        auto last = start;
        while (taken < BODIES) {
            auto e = feed.next(std::chrono::seconds(10));
            if (!e) break;
            taken += e->rfind("Evaluated ", 0) == 0;
            last = Clock::now();
        }
        // Every delivery is acknowledged before the next is read; the broker
        // shows none left, ready or unacknowledged, once the last ack is in.
        BrokerClient look(url);
        while (look.queue_info(QUEUE).value_or(tapewatch::testing::QueueInfo{1, 0}).messages != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const double seconds = std::chrono::duration<double>(
                                   std::max(last, taken == BODIES ? Clock::now() : last) - start)
                                   .count();
        publisher.join();
        feed_rate = taken / seconds;
        if (taken != BODIES)
            std::fprintf(stderr, "amqp_bench: the feed took %d of %d (%.0f/s); the rest expired\n",
                         taken, BODIES, feed_rate);
        (void)feed.stop();
    }

    // A bare rabbitmq-c consumer of the same queue, same prefetch, acks only.
    double bare_rate = 0;
    {
        BrokerClient bare(url);
        const auto start = Clock::now();
        auto publisher = publish(url, all);
        const auto taken = bare.consume_and_ack(QUEUE, 10, BODIES);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        publisher.join();
        if (taken != BODIES) {
            std::fprintf(stderr, "amqp_bench: the bare consumer took %llu of %d\n",
                         static_cast<unsigned long long>(taken), BODIES);
            return 1;
        }
        bare_rate = BODIES / seconds;
    }
    std::printf("bodies: %d, prefetch 10\n", BODIES);
    std::printf("feed:  %.0f bodies/s (read, handed to the channel, acknowledged)\n", feed_rate);
    std::printf("bare:  %.0f bodies/s (rabbitmq-c, acknowledge only)\n", bare_rate);
    std::printf("ratio: %.2f (target at least 0.90)\n", feed_rate / bare_rate);
    return 0;
}
