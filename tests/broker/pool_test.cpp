// The broker channel pool and the AMQP client under it, against the private
// test broker (vhost "pool").
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agents/common/src/rabbitmq.hpp"
#include "tests/broker/test_support.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quillcast::common::PoolResult;
using quillcast::common::RabbitMQPool;
using tapewatch::testing::BrokerClient;
using tapewatch::testing::count_lines;
using tapewatch::testing::in_order;
using tapewatch::testing::log_lines;
using tapewatch::testing::sync;

namespace {

class Pool : public tapewatch::testing::BrokerTest {
protected:
    std::string url() const { return broker_.url("pool"); }

    std::shared_ptr<RabbitMQPool> make_pool(std::size_t slots = 1, bool clear_log = true) {
        auto p = sync(pool_, RabbitMQPool::create({url(), slots}));
        if (!p) {
            ADD_FAILURE() << p.error().display();
            return nullptr;
        }
        if (clear_log) tapewatch::testing::clear_test_log();
        return *p;
    }

    std::string error_of(asio::awaitable<PoolResult<void>> task) {
        auto r = sync(pool_, std::move(task));
        return r ? std::string() : r.error().display();
    }
};

TEST_F(Pool, ConnectsAndLogsTheUrlRedacted) {
    ASSERT_TRUE(make_pool(3, false));
    const auto shown = fmt::format("amqp://guest:***@127.0.0.1:{}/pool", broker_.amqp_port);
    EXPECT_EQ(in_order({"INFO Connecting to RabbitMQ: " + shown, "INFO Connected to RabbitMQ"}),
              (std::vector<std::string>{"INFO Connecting to RabbitMQ: " + shown,
                                        "INFO Connected to RabbitMQ"}));
    for (const auto& l : log_lines()) EXPECT_EQ(l.find("guest:guest"), std::string::npos) << l;
}

TEST_F(Pool, CreationFailures) {
    // A port that accepts TCP and never answers: the connect step is bounded.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
    const int silent_port = ntohs(addr.sin_port);

    struct Case {
        std::string url;
        std::string contains;
    } cases[] = {
        {"", "RabbitMQ error: Failed to connect: invalid AMQP URL"},
        {"http://127.0.0.1/", "RabbitMQ error: Failed to connect: invalid AMQP URL"},
        {"amqp://guest:guest@127.0.0.1:1/pool",
         "RabbitMQ error: Failed to connect: could not connect"},
        {fmt::format("amqp://guest:wrong@127.0.0.1:{}/pool", broker_.amqp_port),
         "RabbitMQ error: Failed to connect: login to 127.0.0.1"},
        {fmt::format("amqp://guest:guest@127.0.0.1:{}/pool", silent_port), "timed out"},
        {fmt::format("amqps://guest:guest@localhost:{}/pool", silent_port), "timed out"},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        auto p = sync(pool_, RabbitMQPool::create({c.url, 1}));
        ASSERT_FALSE(p) << c.url;
        EXPECT_NE(p.error().display().find(c.contains), std::string::npos)
            << c.url << ": " << p.error().display();
        EXPECT_FALSE(p.error().source());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 13s) << c.url;
    }
    ::close(silent);
}

TEST_F(Pool, EveryRequestGetsAFreshChannel) {
    auto pool = make_pool(2);
    ASSERT_TRUE(pool);
    std::vector<platform::amqp::Channel> held;
    std::vector<std::uint16_t> ids;
    for (int i = 0; i < 4; ++i) {
        auto ch = sync(pool_, pool->get_healthy_channel());
        ASSERT_TRUE(ch) << ch.error().display();
        EXPECT_TRUE(ch->is_connected());
        ids.push_back(ch->id());
        held.push_back(std::move(*ch));
    }
    // Slots hold channels 1 and 2; requests get new numbers, all distinct.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    EXPECT_GT(ids.front(), 2);
    EXPECT_EQ(pool->next_channel_index() % 2, 0u);  // four requests so far over two slots
}

TEST_F(Pool, BindRefusesExchangesOutsideTheListWithoutSendingAnything) {
    auto pool = make_pool();
    ASSERT_TRUE(pool);
    const std::string list =
        "quillcast.api.commands, quillcast.alerts, quillcast.alerts.enriched, "
        "quillcast.alerts.evaluated, quillcast.bars, quillcast.candles, quillcast.config.updates, "
        "quillcast.market-data, quillcast.news, quillcast.news.context, quillcast.pattern-alerts, "
        "quillcast.universe.updates, quillcast.volume-acceleration, quillcast.watchlist.commands, "
        "quillcast.watchlist.updates, quillcast.luld, quillcast.l2, quillcast.scanner, "
        "quillcast.ticks";
    for (const std::string exchange : {"Quillcast.Alerts", "quillcast.alerts ", "other", ""}) {
        tapewatch::testing::clear_test_log();
        EXPECT_EQ(
            error_of(pool->bind_queue_to_exchange("q", exchange)),
            fmt::format("RabbitMQ error: Unknown exchange '{}'. Exchange must be declared in "
                        "KNOWN_EXCHANGES whitelist (common/src/rabbitmq). Known exchanges: {}",
                        exchange, list));
        EXPECT_TRUE(log_lines().empty());
    }
}

TEST_F(Pool, BindDeclaresAMissingListedExchangeFirst) {
    auto pool = make_pool();
    ASSERT_TRUE(pool);
    BrokerClient client(url());
    (void)client.delete_exchange("quillcast.bars");
    ASSERT_EQ(client.declare_queue("pool.bind"), "");
    ASSERT_EQ(error_of(pool->bind_queue_to_exchange("pool.bind", "quillcast.bars")), "");
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{"INFO Declared fanout exchange: quillcast.bars",
                                        "INFO Bound queue pool.bind to exchange quillcast.bars"}));
    ASSERT_EQ(client.publish("quillcast.bars", {"x"}), "");
    EXPECT_TRUE(tapewatch::testing::eventually(
        [&] { return client.queue_info("pool.bind")->messages == 1; }));

    // The same name as a topic exchange: the declare is refused, no bind.
    (void)client.delete_exchange("quillcast.candles");
    ASSERT_EQ(client.declare_exchange("quillcast.candles", "topic", true), "");
    const auto e = error_of(pool->bind_queue_to_exchange("pool.bind", "quillcast.candles"));
    EXPECT_EQ(e.rfind("RabbitMQ error: Failed to declare fanout exchange quillcast.candles: ", 0),
              0u)
        << e;
    EXPECT_NE(e.find("PRECONDITION_FAILED - inequivalent arg 'type'"), std::string::npos) << e;
    (void)client.delete_exchange("quillcast.candles");
    (void)client.delete_queue("pool.bind");
}

TEST_F(Pool, EnsureBindingRecreatesADeletedExchange) {
    auto pool = make_pool();
    ASSERT_TRUE(pool);
    BrokerClient client(url());
    ASSERT_EQ(client.declare_queue("pool.ensure"), "");
    ASSERT_EQ(error_of(pool->bind_queue_to_exchange("pool.ensure", "quillcast.luld")), "");

    // Intact: only the debug line, which is not written.
    tapewatch::testing::clear_test_log();
    ASSERT_EQ(error_of(pool->ensure_fanout_binding("pool.ensure", "quillcast.luld")), "");
    EXPECT_TRUE(log_lines().empty());

    ASSERT_EQ(client.delete_exchange("quillcast.luld"), "");
    ASSERT_EQ(error_of(pool->ensure_fanout_binding("pool.ensure", "quillcast.luld")), "");
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  "INFO Exchange quillcast.luld not found while binding queue pool.ensure, "
                  "re-creating exchange",
                  "INFO Declared fanout exchange: quillcast.luld",
                  "INFO Re-established binding: queue pool.ensure -> exchange quillcast.luld"}));
    ASSERT_EQ(client.publish("quillcast.luld", {"x"}), "");
    EXPECT_TRUE(tapewatch::testing::eventually(
        [&] { return client.queue_info("pool.ensure")->messages == 1; }));

    // The queue deleted: the second bind fails too.
    ASSERT_EQ(client.delete_queue("pool.ensure"), "");
    const auto e = error_of(pool->ensure_fanout_binding("pool.ensure", "quillcast.luld"));
    EXPECT_EQ(e.rfind("RabbitMQ error: Failed to bind queue pool.ensure to exchange quillcast.luld "
                      "after re-creating: ",
                      0),
              0u)
        << e;
    EXPECT_NE(e.find("NOT_FOUND - no queue 'pool.ensure'"), std::string::npos) << e;
}

TEST_F(Pool, QueueAndDlqAreMigratedToOtherArguments) {
    auto pool = make_pool();
    ASSERT_TRUE(pool);
    BrokerClient client(url());
    (void)client.delete_queue("pool.mig");
    (void)client.delete_queue("pool.mig.dlq");
    ASSERT_EQ(client.declare_queue("pool.mig", 6000), "");
    ASSERT_EQ(client.declare_queue("pool.mig.dlq", 1000), "");
    ASSERT_EQ(client.publish("", {"lost"}, "pool.mig"), "");
    ASSERT_EQ(error_of(pool->setup_queues_with_message_ttl("pool.mig", "pool.mig.dlq", 5000, 60000,
                                                           120000)),
              "");
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  "WARN Queue pool.mig exists with different arguments, deleting and recreating...",
                  "INFO Deleted queue: pool.mig",
                  "INFO Recreated queue: pool.mig with message TTL: 5000ms",
                  "WARN DLQ pool.mig.dlq exists with different arguments, deleting and "
                  "recreating...",
                  "INFO Deleted DLQ: pool.mig.dlq",
                  "INFO Recreated DLQ: pool.mig.dlq with TTL: 60000ms"}));
    EXPECT_EQ(client.queue_info("pool.mig")->messages, 0u);  // deleted with the queue

    // Declared again with the same arguments: nothing to migrate.
    tapewatch::testing::clear_test_log();
    ASSERT_EQ(error_of(pool->setup_queues_with_message_ttl("pool.mig", "pool.mig.dlq", 5000, 60000,
                                                           120000)),
              "");
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{"INFO Declared queue: pool.mig (message TTL: 5000ms)",
                                        "INFO Declared DLQ: pool.mig.dlq (TTL: 60000ms)"}));
    // The expiry argument is part of the arguments too.
    tapewatch::testing::clear_test_log();
    ASSERT_EQ(error_of(pool->setup_queues_with_message_ttl("pool.mig", "pool.mig.dlq", 5000, 60000,
                                                           std::nullopt)),
              "");
    EXPECT_EQ(count_lines("INFO Deleted queue: pool.mig"), 1);
    EXPECT_EQ(count_lines("INFO Deleted DLQ: pool.mig.dlq"), 1);
    (void)client.delete_queue("pool.mig");
    (void)client.delete_queue("pool.mig.dlq");
}

TEST_F(Pool, UniqueQueueSearch) {
    auto pool = make_pool();
    ASSERT_TRUE(pool);
    const std::string ex = "quillcast.scanner";
    BrokerClient holder(url());
    auto candidate = [&](int i) {
        return i == 0 ? ex + ".search" : fmt::format("{}.search-{}", ex, i);
    };
    for (int i = 0; i < 10; ++i) {
        (void)holder.delete_queue(candidate(i));
        (void)holder.delete_queue(candidate(i) + ".dlq");
    }
    auto search = [&] {
        return sync(
            pool_, pool->setup_fanout_with_unique_queue_ttl(ex, "search", 5000, 60000, 120000, 10));
    };
    // No queue yet: the base candidate is created.
    auto first = search();
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(*first, candidate(0));
    EXPECT_EQ(count_lines("INFO Created new queue 'quillcast.scanner.search' for consumer "
                          "'search' (message TTL: 5000ms)"),
              1);
    // It exists without consumers: taken again.
    tapewatch::testing::clear_test_log();
    ASSERT_EQ(search().value_or(""), candidate(0));
    EXPECT_EQ(count_lines("INFO Found available queue 'quillcast.scanner.search' (exists, 0 "
                          "consumers) - ensuring queue/DLQ config is current"),
              1);
    EXPECT_EQ(
        count_lines("INFO Bound queue quillcast.scanner.search to exchange quillcast.scanner"), 1);
    // The first two held by another client: the third, suffix 2.
    ASSERT_EQ(holder.hold_consumer(candidate(0)), "");
    ASSERT_EQ(holder.declare_queue(candidate(1)), "");
    ASSERT_EQ(holder.hold_consumer(candidate(1)), "");
    ASSERT_EQ(search().value_or(""), candidate(2));
    // All ten held: no eleventh candidate.
    for (int i = 2; i < 10; ++i) {
        if (!holder.queue_info(candidate(i))) {
            ASSERT_EQ(holder.declare_queue(candidate(i)), "");
        }
        ASSERT_EQ(holder.hold_consumer(candidate(i)), "");
    }
    auto none = search();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(),
              "RabbitMQ error: Could not find available queue after 10 attempts (base: search)");
    EXPECT_FALSE(holder.queue_info(ex + ".search-10"));
}

// amqps: the broker's certificate is checked against the trusted roots
// (SSL_CERT_FILE here, the test CA) and the host name of the URL.
TEST_F(Pool, TlsVerifiesThePeerAndItsName) {
    struct Case {
        std::string trust;  // CA file given as SSL_CERT_FILE
        std::string host;
        std::string refused;  // empty: accepted
    } cases[] = {
        {broker_.ca_file(), "localhost", ""},
        {broker_.ca_file("rogue-ca"), "localhost", "SSL peer cert verification failed"},
        // The certificate names localhost and the address 127.0.0.1; the
        // broker also listens on 127.0.0.2, which it does not name.
        {broker_.ca_file(), "127.0.0.1", ""},
        {broker_.ca_file(), "127.0.0.2", "SSL peer cert verification failed"},
    };
    BrokerClient client(url());
    ASSERT_EQ(client.declare_queue("pool.tls"), "");
    for (const auto& c : cases) {
        ::setenv("SSL_CERT_FILE", c.trust.c_str(), 1);
        auto p = sync(pool_, RabbitMQPool::create({broker_.tls_url("pool", c.host), 1}));
        ::unsetenv("SSL_CERT_FILE");
        if (!c.refused.empty()) {
            ASSERT_FALSE(p) << c.host;
            EXPECT_NE(p.error().display().find(c.refused), std::string::npos)
                << p.error().display();
            continue;
        }
        ASSERT_TRUE(p) << p.error().display();
        ASSERT_EQ(client.publish("", {"over tls"}, "pool.tls"), "");
        auto stream = sync(pool_, (*p)->consume("pool.tls", "tls-test", 1));
        ASSERT_TRUE(stream) << stream.error().display();
        auto item = sync(pool_, stream->next());
        const auto* d = std::get_if<platform::amqp::Delivery>(&item);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->body(), "over tls");
        EXPECT_TRUE(sync(pool_, d->ack()));
    }
    (void)client.delete_queue("pool.tls");
}

}  // namespace
