// Broker restarts, on a node of this test program's own that it kills and
// starts again: the pool's reconnect and the feed's recovery.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/common/src/rabbitmq.hpp"
#include "tests/broker/feed_common.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quillcast::common::RabbitMQPool;
using tapewatch::core::AlertConsumer;
using tapewatch::testing::alert_body;
using tapewatch::testing::BrokerClient;
using tapewatch::testing::count_lines;
using tapewatch::testing::in_order;
using tapewatch::testing::RunningFeed;
using tapewatch::testing::sync;

namespace {

class Restart : public tapewatch::testing::BrokerTest {
protected:
    std::string url() const {
        return fmt::format("amqp://guest:guest@127.0.0.1:{}", broker_.amqp_port);
    }

    std::shared_ptr<RabbitMQPool> make_pool() {
        auto p = sync(pool_, RabbitMQPool::create({url(), 1}));
        if (!p) ADD_FAILURE() << p.error().display();
        return p ? *p : nullptr;
    }
    void kill_broker() {
        ASSERT_TRUE(broker_.control("kill"));
        std::this_thread::sleep_for(300ms);  // the client sees the socket close
    }
    void start_broker() { ASSERT_TRUE(broker_.control("restart")); }
};

TEST_F(Restart, PoolReconnectsOnTheNextRequest) {
    auto pool = make_pool();
    ASSERT_TRUE(pool);
    kill_broker();
    // Still down: the replacement fails inside, wrapped once.
    auto down = sync(pool_, pool->get_healthy_channel());
    ASSERT_FALSE(down);
    EXPECT_EQ(
        down.error().display().rfind(
            "RabbitMQ error: Failed to create replacement channel for slot 0: RabbitMQ error: "
            "Failed to reconnect to RabbitMQ: could not connect to 127.0.0.1",
            0),
        0u)
        << down.error().display();
    start_broker();
    tapewatch::testing::clear_test_log();
    auto up = sync(pool_, pool->get_healthy_channel());
    ASSERT_TRUE(up) << up.error().display();
    EXPECT_TRUE(up->is_connected());
    const std::vector<std::string> lines{
        "WARN RabbitMQ connection is dead, attempting to reconnect...",
        "INFO Successfully reconnected to RabbitMQ",
        "WARN Replaced closed channel in pool slot 0 with new channel"};
    EXPECT_EQ(in_order(lines), lines);
    EXPECT_EQ(count_lines(lines[0]), 1);
}

TEST_F(Restart, TwoRequestsAfterTheConnectionDiedReconnectOnce) {
    auto pool = make_pool();
    ASSERT_TRUE(pool);
    kill_broker();
    start_broker();
    tapewatch::testing::clear_test_log();
    auto request = [&] {
        return asio::co_spawn(
            pool_,
            [](std::shared_ptr<RabbitMQPool> p) -> asio::awaitable<bool> {
                auto ch = co_await p->get_healthy_channel();
                co_return ch.has_value();
            }(pool),
            asio::use_future);
    };
    auto a = request();
    auto b = request();
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_EQ(count_lines("WARN RabbitMQ connection is dead, attempting to reconnect..."), 1);
    EXPECT_EQ(count_lines("INFO Successfully reconnected to RabbitMQ"), 1);
    EXPECT_LE(count_lines("WARN Replaced closed channel in pool slot 0 with new channel"), 1);
}

// The broker restarts in the middle of a stream: the feed stays up, declares
// its queue again, consumes on its own, and every body published after it
// reports Connected again reaches the channel.
TEST_F(Restart, FeedRecoversItsQueueAfterABrokerRestart) {
    auto c = sync(pool_, AlertConsumer::create(url(), "quillcast.alerts.evaluated", "restart", 10));
    ASSERT_TRUE(c) << c.error().message;
    c->set_reconnect_delay(300ms);
    RunningFeed feed(pool_, *c);
    ASSERT_EQ(feed.next(), "Connected");
    BrokerClient before(url());
    std::vector<std::string> first;
    for (int i = 0; i < 200; ++i) first.push_back(alert_body(fmt::format("A{}", i)));
    ASSERT_EQ(before.publish("quillcast.alerts.evaluated", first), "");
    ASSERT_EQ(feed.next(), "Evaluated A0");

    kill_broker();
    start_broker();
    ASSERT_TRUE(feed.skip_to("Connected", 60s));
    BrokerClient after(url());
    std::vector<std::string> second;
    for (int i = 0; i < 1000; ++i) second.push_back(alert_body(fmt::format("B{}", i)));
    ASSERT_EQ(after.publish("quillcast.alerts.evaluated", second), "");
    for (int i = 0; i < 1000; ++i) {
        auto got = feed.next();
        ASSERT_EQ(got, fmt::format("Evaluated B{}", i));
    }
    const std::string q = "quillcast.alerts.evaluated.tapewatch-restart";
    EXPECT_GE(count_lines("INFO Declared queue: " + q + " (message TTL: 5000ms)"), 2);
    auto ended = feed.stop();
    ASSERT_TRUE(ended && *ended);
}

}  // namespace
