// The RabbitMQ feed against the private test broker (vhost "feed").
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/common/src/rabbitmq.hpp"
#include "tests/broker/feed_common.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tapewatch::core::AlertConsumer;
using tapewatch::testing::alert_body;
using tapewatch::testing::BrokerClient;
using tapewatch::testing::count_lines;
using tapewatch::testing::eventually;
using tapewatch::testing::in_order;
using tapewatch::testing::log_lines;
using tapewatch::testing::RunningFeed;
using tapewatch::testing::sync;

namespace {

constexpr const char* EXCHANGE = "quillcast.alerts.evaluated";

class Feed : public tapewatch::testing::BrokerTest {
protected:
    std::string url() const { return broker_.url("feed"); }
    static std::string queue_of(const std::string& name) {
        return fmt::format("{}.tapewatch-{}", EXCHANGE, name);
    }

    std::optional<AlertConsumer> consumer(const std::string& name,
                                          std::chrono::milliseconds binding_check = 300s) {
        BrokerClient client(url());
        (void)client.delete_queue(queue_of(name));
        (void)client.delete_queue(queue_of(name) + ".dlq");
        auto c = sync(pool_, AlertConsumer::create(url(), EXCHANGE, name, 10));
        if (!c) {
            ADD_FAILURE() << c.error().message;
            return std::nullopt;
        }
        c->set_reconnect_delay(300ms);
        c->set_binding_check_interval(binding_check);
        return std::move(*c);
    }
};

TEST_F(Feed, ForwardsAlertsAcknowledgesThemAndDeadLettersUnreadableBodies) {
    auto c = consumer("deliver");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->queue_name(), "tapewatch-deliver");
    RunningFeed feed(pool_, *c);
    ASSERT_EQ(feed.next(), "Connected");
    const std::string q = queue_of("deliver");
    EXPECT_EQ(
        in_order({"INFO Consuming from queue: " + q,
                  "INFO Started consuming from queue: " + q + " (prefetch: 10)",
                  "INFO Connected to RabbitMQ, consuming from " + q}),
        (std::vector<std::string>{"INFO Consuming from queue: " + q,
                                  "INFO Started consuming from queue: " + q + " (prefetch: 10)",
                                  "INFO Connected to RabbitMQ, consuming from " + q}));
    EXPECT_EQ(count_lines("INFO Started periodic binding maintenance task (every 5 minutes)"), 1);

    BrokerClient client(url());
    const std::string missing_member = R"({"symbol":"X"})";
    ASSERT_EQ(client.publish(EXCHANGE, {alert_body("AAA"), "", missing_member,
                                        alert_body("BBB") + " trailing", alert_body("CCC")}),
              "");
    EXPECT_EQ(feed.next(), "Evaluated AAA");
    EXPECT_EQ(feed.next(), "Evaluated CCC");  // the unreadable ones send no event
    EXPECT_TRUE(eventually([&] {
        auto dlq = client.queue_info(q + ".dlq");
        return dlq && dlq->messages == 3;
    }));
    EXPECT_TRUE(eventually([&] { return client.queue_info(q)->messages == 0; }));
    int parse_errors = 0;
    for (const auto& l : log_lines())
        parse_errors += l.rfind("ERROR Failed to parse evaluated alert: ", 0) == 0;
    EXPECT_EQ(parse_errors, 3);

    // Shutdown while consuming: no Disconnected, no consumer left, nothing deleted.
    auto ended = feed.stop();
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ(feed.next(200ms), std::nullopt);
    EXPECT_EQ(count_lines("INFO Shutdown signal received"), 1);
    EXPECT_TRUE(eventually([&] { return client.queue_info(q)->consumers == 0; }));
    EXPECT_TRUE(client.queue_info(q + ".dlq"));
}

TEST_F(Feed, FlagAlreadySetStillSetsUpTheQueueButNeverSubscribes) {
    auto c = consumer("early");
    ASSERT_TRUE(c);
    RunningFeed feed(pool_, *c, true);
    auto ended = feed.wait();
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ(feed.next(100ms), std::nullopt);
    EXPECT_EQ(count_lines("INFO Consuming from queue: " + queue_of("early")), 1);
    EXPECT_EQ(count_lines("INFO Shutdown requested, stopping consumer"), 1);
    EXPECT_EQ(
        count_lines("INFO Started consuming from queue: " + queue_of("early") + " (prefetch: 10)"),
        0);
}

TEST_F(Feed, QueueSetupFailureEndsTheFeedWithItsError) {
    auto c = consumer("full");
    ASSERT_TRUE(c);
    BrokerClient holder(url());
    for (int i = 0; i < 10; ++i) {
        const std::string q = i == 0 ? queue_of("full") : fmt::format("{}-{}", queue_of("full"), i);
        if (!holder.queue_info(q)) {
            ASSERT_EQ(holder.declare_queue(q), "");
        }
        ASSERT_EQ(holder.hold_consumer(q), "");
    }
    tapewatch::testing::clear_test_log();
    RunningFeed feed(pool_, *c);
    auto ended = feed.wait();
    ASSERT_TRUE(ended);
    ASSERT_FALSE(*ended);
    EXPECT_EQ(ended->error().message, "Failed to setup fanout consumer queue");
    EXPECT_EQ(ended->error().causes,
              (std::vector<std::string>{"RabbitMQ error: Could not find available queue after 10 "
                                        "attempts (base: tapewatch-full)"}));
    EXPECT_EQ(feed.next(100ms), std::nullopt);
    for (const auto& l : log_lines())
        EXPECT_EQ(l.find("Consuming from queue"), std::string::npos) << l;
    EXPECT_EQ(count_lines("INFO Started periodic binding maintenance task (every 5 minutes)"), 0);
}

TEST_F(Feed, QueueRemovedByTheBrokerEndsTheStreamAndIsDeclaredAgain) {
    auto c = consumer("removed");
    ASSERT_TRUE(c);
    RunningFeed feed(pool_, *c);
    ASSERT_EQ(feed.next(), "Connected");
    const std::string q = queue_of("removed");
    BrokerClient client(url());
    ASSERT_EQ(client.delete_queue(q), "");
    EXPECT_EQ(feed.next(), "Disconnected");
    EXPECT_EQ(count_lines("WARN Consumer stream ended"), 1);
    // The next subscription finds no queue; the one after it declares it again.
    auto error = feed.next();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->rfind("Error RabbitMQ error: Failed to start consuming: ", 0), 0u) << *error;
    EXPECT_NE(error->find("NOT_FOUND - no queue '" + q + "'"), std::string::npos) << *error;
    EXPECT_EQ(feed.next(), "Disconnected");
    ASSERT_EQ(feed.next(), "Connected");
    EXPECT_EQ(in_order({"INFO Declared queue: " + q + " (message TTL: 5000ms)",
                        "INFO Declared DLQ: " + q + ".dlq (TTL: 60000ms)",
                        "INFO Bound queue " + q + " to exchange " + EXCHANGE,
                        "INFO Connected to RabbitMQ, consuming from " + q})
                  .size(),
              4u);
    ASSERT_EQ(client.publish(EXCHANGE, {alert_body("BACK")}), "");
    EXPECT_EQ(feed.next(), "Evaluated BACK");
}

TEST_F(Feed, BindingMaintenanceRecreatesADeletedExchange) {
    auto c = consumer("binding", 200ms);
    ASSERT_TRUE(c);
    RunningFeed feed(pool_, *c);
    ASSERT_EQ(feed.next(), "Connected");
    BrokerClient client(url());
    ASSERT_EQ(client.delete_exchange(EXCHANGE), "");
    const std::string q = queue_of("binding");
    EXPECT_TRUE(eventually([&] {
        return count_lines("INFO Re-established binding: queue " + q + " -> exchange " +
                           EXCHANGE) >= 1;
    }));
    EXPECT_GE(count_lines(fmt::format(
                  "INFO Exchange {} not found while binding queue {}, re-creating exchange",
                  EXCHANGE, q)),
              1);
    ASSERT_EQ(client.publish(EXCHANGE, {alert_body("REBOUND")}), "");
    EXPECT_TRUE(feed.skip_to("Evaluated REBOUND"));
}

// 10,000 bodies, one in ten unreadable: every good one reaches the channel in
// order and is acknowledged, every bad one is in the DLQ, nothing is left.
TEST_F(Feed, ReliabilityTenThousandBodies) {
    auto c = consumer("bulk");
    ASSERT_TRUE(c);
    RunningFeed feed(pool_, *c);
    ASSERT_EQ(feed.next(), "Connected");
    std::vector<std::string> bodies;
    std::vector<std::string> expected;
    for (int i = 0; i < 10000; ++i) {
        if (i % 10 == 9) {
            bodies.push_back(fmt::format("{{\"broken\": {}", i));
        } else {
            bodies.push_back(alert_body(fmt::format("S{}", i)));
            expected.push_back(fmt::format("Evaluated S{}", i));
        }
    }
    BrokerClient client(url());
    ASSERT_EQ(client.publish(EXCHANGE, bodies), "");
    for (const auto& e : expected) {
        auto got = feed.next();
        ASSERT_EQ(got, e);
    }
    const std::string q = queue_of("bulk");
    EXPECT_TRUE(eventually([&] { return client.queue_info(q + ".dlq")->messages == 1000; }));
    EXPECT_TRUE(eventually([&] { return client.queue_info(q)->messages == 0; }));
    EXPECT_EQ(feed.next(200ms), std::nullopt);
}

}  // namespace
