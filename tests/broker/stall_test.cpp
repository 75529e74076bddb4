// A broker that stops answering (its node paused, sockets still open), on a
// node of this test program's own: ending a connection waits on it for a
// bounded time only, whether the subscription is being closed or a request
// is already blocked on it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "platform/amqp/amqp.hpp"
#include "tests/broker/test_support.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::amqp::Channel;
using platform::amqp::Connection;
using platform::amqp::DeliveryStream;
using tapewatch::testing::BrokerClient;
using tapewatch::testing::sync;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

class Stall : public tapewatch::testing::BrokerTest {
protected:
    std::string url() const {
        return fmt::format("amqp://guest:guest@127.0.0.1:{}/%2f", broker_.amqp_port);
    }
    void pause() {
        ASSERT_TRUE(broker_.control("pause"));
        paused_ = true;
    }
    void resume() {
        if (paused_) {
            EXPECT_TRUE(broker_.control("resume"));
        }
        paused_ = false;
    }
    void TearDown() override {
        resume();
        BrokerTest::TearDown();
    }

    template <class Where>
    Connection connect(Where&& where) {
        auto c = sync(where, Connection::open(url(), 5s));
        if (!c) ADD_FAILURE() << c.error();
        return std::move(*c);
    }
    template <class Where>
    Channel channel(Where&& where, const Connection& c) {
        auto ch = sync(where, c.open_channel());
        if (!ch) ADD_FAILURE() << ch.error();
        return std::move(*ch);
    }

    bool paused_ = false;
};

// While consuming: the stream is released (left to the teardown) or closed
// and awaited (as the feed does at shutdown), then every handle goes; the
// last one ends the connection and joins its thread.
TEST_F(Stall, TeardownWhileConsumingIsBounded) {
    BrokerClient client(url());
    ASSERT_EQ(client.declare_queue("stall.consumed"), "");
    struct Case {
        const char* name;
        bool paused;
        bool awaited;
        double close_at_most;  // seconds for the awaited close
        double end_at_most;    // seconds for dropping the handles after it
    } cases[] = {
        {"live, released", false, false, 0, 0.5},
        {"live, closed", false, true, 0.5, 0.5},
        {"paused, released", true, false, 0, 1.5},
        // The cancel times out; the connection then counts as dead and its
        // channel and connection close do not wait again.
        {"paused, closed", true, true, 1.5, 0.3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Connection> conn = connect(pool_);
        std::optional<Channel> ch = channel(pool_, *conn);
        ASSERT_TRUE(sync(pool_, ch->basic_qos(10)));
        auto s = sync(pool_, ch->basic_consume("stall.consumed", "stall"));
        ASSERT_TRUE(s) << s.error();
        std::optional<DeliveryStream> stream = std::move(*s);
        ch.reset();
        ASSERT_EQ(client.queue_info("stall.consumed")->consumers, 1u);
        if (c.paused) pause();

        auto started = Clock::now();
        if (c.awaited) {
            (void)sync(pool_, [](DeliveryStream& st) -> asio::awaitable<bool> {
                co_await st.close();
                co_return true;
            }(*stream));
            EXPECT_LT(seconds_since(started), c.close_at_most);
            EXPECT_EQ(conn->is_connected(), !c.paused);
            started = Clock::now();
        } else {
            stream->release();
        }
        stream.reset();
        conn.reset();  // the last handle: the connection ends here
        EXPECT_LT(seconds_since(started), c.end_at_most);

        resume();
        if (!c.paused) {
            // The cancel and the closes went out before the thread ended.
            EXPECT_EQ(client.queue_info("stall.consumed")->consumers, 0u);
        }
    }
    (void)client.delete_queue("stall.consumed");
}

// A request blocked on the paused broker when its coroutine's context is torn
// down: the coroutine frame goes with the context (releasing the last handle),
// and the connection's end drops the socket once the request has run for the
// bound, so the teardown ends within the bound, at once when the request has
// been blocked for longer.
TEST_F(Stall, TeardownWithARequestBlockedIsBounded) {
    struct Case {
        std::chrono::milliseconds blocked_for;
        double end_at_most;
    } cases[] = {
        {200ms, 1.5},
        {platform::amqp::CLOSE_BOUND + 300ms, 0.3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blocked_for.count());
        std::optional<asio::thread_pool> context(std::in_place, 1);
        std::optional<Connection> conn = connect(*context);
        std::optional<Channel> ch = channel(*context, *conn);
        conn.reset();  // the coroutine's channel holds the connection
        pause();
        auto answered = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(
            *context,
            [](Channel channel, std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
                (void)co_await channel.queue_declare("stall.blocked", {}, {});
                done->store(true);
            }(std::move(*ch), answered),
            asio::detached);
        ch.reset();
        std::this_thread::sleep_for(c.blocked_for);
        EXPECT_FALSE(answered->load());

        const auto started = Clock::now();
        context->stop();
        context->join();
        context.reset();  // destroys the coroutine: the connection ends here
        EXPECT_LT(seconds_since(started), c.end_at_most);
        EXPECT_FALSE(answered->load());
        resume();
    }
    BrokerClient client(url());
    (void)client.delete_queue("stall.blocked");
}

}  // namespace
