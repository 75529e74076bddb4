#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace rt = platform::runtime;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Runs one coroutine on a two-thread pool and returns its result.
template <class T>
T run_on_pool(asio::awaitable<T> task) {
    asio::thread_pool pool(2);
    auto future = asio::co_spawn(pool, std::move(task), asio::use_future);
    T value = future.get();
    pool.join();
    return value;
}

TEST(Channel, KeepsOrderAcrossThreadsAndEndsAfterTheSenderIsReleased) {
    auto [tx, rx] = rt::channel<int>();
    constexpr int n = 20000;
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < n; ++i) ASSERT_TRUE(tx.send(i));
        // tx released here: the channel closes.
    });
    auto received = run_on_pool([&rx]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        while (auto v = co_await rx.receive()) got.push_back(*v);
        co_return got;
    }());
    producer.join();
    ASSERT_EQ(received.size(), std::size_t{n});
    for (int i = 0; i < n; ++i) ASSERT_EQ(received[i], i);
    EXPECT_TRUE(rx.closed());
}

TEST(Channel, QueuedValuesOutliveTheSenderAndSendsFailWithoutReceiver) {
    auto [tx, rx] = rt::channel<std::string>();
    tx.send("a");
    tx.send("b");
    tx.release();
    EXPECT_FALSE(rx.closed());
    EXPECT_EQ(rx.try_receive(), "a");
    EXPECT_EQ(rx.try_receive(), "b");
    EXPECT_TRUE(rx.closed());

    auto [tx2, rx2] = rt::channel<int>();
    { auto gone = std::move(rx2); }
    EXPECT_FALSE(tx2.send(1));
}

// The non-consuming wait raced against a timer never loses a value, however
// the races fall.
TEST(Channel, RacingTheReadyWaitLosesNothing) {
    using namespace asio::experimental::awaitable_operators;
    auto [tx, rx] = rt::channel<int>();
    constexpr int n = 3000;
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < n; ++i) {
            tx.send(i);
            if (i % 64 == 0) std::this_thread::sleep_for(50us);
        }
    });
    auto received = run_on_pool([&rx]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            while (auto v = rx.try_receive()) got.push_back(*v);
            if (rx.closed()) break;
            timer.expires_after(20us);
            co_await (rx.async_wait_ready(tuple_awaitable) || timer.async_wait(tuple_awaitable));
        }
        co_return got;
    }());
    producer.join();
    ASSERT_EQ(received.size(), std::size_t{n});
    for (int i = 0; i < n; ++i) ASSERT_EQ(received[i], i);
}

TEST(Watch, ReadingDoesNotSeeAChangeButAWriteWhileBusyCompletesTheNextWait) {
    auto [flag, rx] = rt::watch(false);
    EXPECT_FALSE(rx.has_changed());
    flag.set(true);  // the receiver is busy elsewhere
    EXPECT_TRUE(rx.current());
    EXPECT_TRUE(rx.has_changed());  // reading the value did not count as seen
    auto waited = run_on_pool(
        [&rx]() -> asio::awaitable<rt::error_code> { co_return co_await rx.wait_for_change(); }());
    EXPECT_FALSE(waited);
    EXPECT_FALSE(rx.has_changed());  // seen now: the next wait would block
}

TEST(Watch, AWaitingReceiverWakesOnAWriteFromAnotherThread) {
    auto [flag, rx] = rt::watch(false);
    std::thread writer([&flag] {
        std::this_thread::sleep_for(30ms);
        flag.set(true);
    });
    const auto start = Clock::now();
    auto waited = run_on_pool(
        [&rx]() -> asio::awaitable<rt::error_code> { co_return co_await rx.wait_for_change(); }());
    writer.join();
    EXPECT_FALSE(waited);
    EXPECT_TRUE(rx.current());
    EXPECT_GE(Clock::now() - start, 25ms);
}

TEST(Watch, AWaitFailsAtOnceWhenTheWriterIsGone) {
    auto [flag, rx] = rt::watch(false);
    flag.set(true);
    { auto gone = std::move(flag); }
    // The write made before the writer went is still reported once...
    auto first = run_on_pool(
        [&rx]() -> asio::awaitable<rt::error_code> { co_return co_await rx.wait_for_change(); }());
    EXPECT_FALSE(first);
    // ...then every wait fails at once.
    auto second = run_on_pool(
        [&rx]() -> asio::awaitable<rt::error_code> { co_return co_await rx.wait_for_change(); }());
    EXPECT_EQ(second, rt::WatchReceiver::writer_gone());
    EXPECT_TRUE(rx.current());
}

TEST(Watch, AWaiterIsWokenWithAnErrorWhenTheWriterGoes) {
    auto [flag, rx] = rt::watch(false);
    std::thread writer([f = std::move(flag)]() mutable {
        std::this_thread::sleep_for(20ms);
        auto gone = std::move(f);
    });
    auto waited = run_on_pool(
        [&rx]() -> asio::awaitable<rt::error_code> { co_return co_await rx.wait_for_change(); }());
    writer.join();
    EXPECT_EQ(waited, rt::WatchReceiver::writer_gone());
}

// --- retry wait ---

struct RetryCase {
    const char* name;
    bool set_before;   // a write the receiver has not seen yet
    int set_after_ms;  // a write during the wait (-1: none)
    bool drop_writer;  // the writer goes before the wait
    rt::RetryWaitEnd expected;
    std::chrono::milliseconds min_elapsed;
    std::chrono::milliseconds max_elapsed;
};

class RetryWait : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RetryWait, EndsOnTheFirstOfDelayAndChange) {
    const RetryCase& c = GetParam();
    constexpr auto delay = 200ms;
    auto [flag, rx] = rt::watch(false);
    if (c.set_before) flag.set(true);
    std::optional<rt::WatchSender> writer(std::move(flag));
    if (c.drop_writer) writer.reset();
    std::thread setter;
    if (c.set_after_ms >= 0)
        setter = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.set_after_ms));
            writer->set(true);
        });
    const auto start = Clock::now();
    auto end = run_on_pool(rt::retry_wait(rx, delay));
    const auto elapsed = Clock::now() - start;
    if (setter.joinable()) setter.join();
    EXPECT_EQ(end, c.expected);
    EXPECT_GE(elapsed, c.min_elapsed);
    EXPECT_LE(elapsed, c.max_elapsed);
    if (end == rt::RetryWaitEnd::FlagChanged) {
        EXPECT_FALSE(rx.has_changed());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetryWait,
    ::testing::Values(
        RetryCase{"DelayRunsOut", false, -1, false, rt::RetryWaitEnd::Delay, 195ms, 2000ms},
        RetryCase{"ChangeDuringTheWait", false, 40, false, rt::RetryWaitEnd::FlagChanged, 35ms,
                  180ms},
        RetryCase{"ChangeMadeBeforeTheWait", true, -1, false, rt::RetryWaitEnd::FlagChanged, 0ms,
                  150ms},
        // No writer: the failing flag wait must neither end the wait nor spin.
        RetryCase{"WriterGone", false, -1, true, rt::RetryWaitEnd::Delay, 195ms, 2000ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RetryWaitDefault, IsFiveSeconds) { EXPECT_EQ(rt::RECONNECT_DELAY, std::chrono::seconds(5)); }

// --- runtime ---

TEST(Runtime, RunsMainOnTheCallingThreadAndJoinsPoolTasks) {
    rt::Runtime runtime(2);
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> task_ran_elsewhere{false};
    // Named, so that the coroutines' captures outlive them.
    auto pool_task = [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        co_await t.async_wait(tuple_awaitable);
        task_ran_elsewhere = std::this_thread::get_id() != caller;
    };
    auto main_task = [&]() -> asio::awaitable<int> {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        auto handle = runtime.spawn(pool_task());
        co_await handle.join();
        EXPECT_TRUE(handle.done());
        co_return 7;
    };
    EXPECT_EQ(runtime.run_main(main_task()), 7);
    EXPECT_TRUE(task_ran_elsewhere);
}

// Whatever a task waits for (a timer, a post, a channel fed from another
// thread), it resumes on the worker it was spawned on; tasks are spread over
// the workers in turn.
TEST(Runtime, ATaskStaysOnItsWorkerAndTasksTakeTheWorkersInTurn) {
    rt::Runtime runtime(2);
    constexpr int tasks = 4;
    std::vector<std::thread::id> first(tasks);
    std::atomic<int> moved{0};
    auto [tx, rx] = rt::channel<int>();
    auto task = [&](int k) -> asio::awaitable<void> {
        first[k] = std::this_thread::get_id();
        for (int i = 0; i < 20; ++i) {
            asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
            co_await t.async_wait(tuple_awaitable);
            moved += std::this_thread::get_id() != first[k];
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            moved += std::this_thread::get_id() != first[k];
            if (k == 0) {
                co_await rx.receive();
                moved += std::this_thread::get_id() != first[k];
            }
        }
    };
    auto main_task = [&]() -> asio::awaitable<int> {
        std::vector<rt::TaskHandle> handles;
        for (int k = 0; k < tasks; ++k) handles.push_back(runtime.spawn(task(k)));
        std::thread feeder([&tx] {
            for (int i = 0; i < 20; ++i) {
                std::this_thread::sleep_for(1ms);
                tx.send(i);
            }
        });
        for (auto& h : handles) co_await h.join();
        feeder.join();
        co_return 0;
    };
    EXPECT_EQ(runtime.run_main(main_task()), 0);
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(std::set<std::thread::id>(first.begin(), first.end()).size(), 2u);
    EXPECT_EQ(first[0], first[2]);
    EXPECT_EQ(first[1], first[3]);
}

TEST(RandomIndex, StaysInRangeAndReachesEveryIndex) {
    std::vector<int> hits(3);
    for (int i = 0; i < 3000; ++i) {
        const std::size_t k = rt::random_index(3);
        ASSERT_LT(k, 3u);
        ++hits[k];
    }
    for (int h : hits) EXPECT_GT(h, 700);
}

}  // namespace
