// The awaitable read-write lock: shared holders together, an exclusive one
// alone, guards held across waits, and a waiting writer keeping new readers out.
#include "platform/runtime/rwlock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::runtime::RwLock;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

struct Trace {
    std::mutex mu;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard lock(mu);
        events.push_back(std::move(e));
    }
};

TEST(RwLock, ReadersShareWritersAreAlone) {
    asio::thread_pool pool(4);
    RwLock lock;
    std::atomic<int> readers{0}, writers{0}, max_readers{0};
    std::atomic<bool> overlap{false};
    auto reader = [&]() -> asio::awaitable<void> {
        auto g = co_await lock.lock_shared();
        const int now = ++readers;
        if (writers.load()) overlap = true;
        int seen = max_readers.load();
        while (now > seen && !max_readers.compare_exchange_weak(seen, now)) {
        }
        co_await sleep_for(20ms);  // held across a wait
        --readers;
    };
    auto writer = [&]() -> asio::awaitable<void> {
        auto g = co_await lock.lock();
        if (++writers != 1 || readers.load()) overlap = true;
        co_await sleep_for(5ms);
        --writers;
    };
    std::vector<std::future<void>> done;
    for (int i = 0; i < 6; ++i) done.push_back(asio::co_spawn(pool, reader(), asio::use_future));
    for (int i = 0; i < 3; ++i) done.push_back(asio::co_spawn(pool, writer(), asio::use_future));
    for (int i = 0; i < 6; ++i) done.push_back(asio::co_spawn(pool, reader(), asio::use_future));
    for (auto& f : done) f.get();
    EXPECT_FALSE(overlap);
    EXPECT_GT(max_readers.load(), 1);
}

TEST(RwLock, AWaitingWriterGoesBeforeLaterReaders) {
    asio::thread_pool pool(2);
    RwLock lock;
    Trace trace;
    // Named: a coroutine lambda's captures live in the lambda object.
    auto hold_shared = [&]() -> asio::awaitable<void> {
        auto g = co_await lock.lock_shared();
        trace.add("reader 1");
        co_await sleep_for(60ms);
    };
    auto take_exclusive = [&]() -> asio::awaitable<void> {
        auto g = co_await lock.lock();
        trace.add("writer");
        co_await sleep_for(10ms);
    };
    auto take_shared = [&]() -> asio::awaitable<void> {
        auto g = co_await lock.lock_shared();
        trace.add("reader 2");
    };
    auto first = asio::co_spawn(pool, hold_shared(), asio::use_future);
    std::this_thread::sleep_for(10ms);
    auto writer = asio::co_spawn(pool, take_exclusive(), asio::use_future);
    std::this_thread::sleep_for(10ms);
    auto second = asio::co_spawn(pool, take_shared(), asio::use_future);
    first.get();
    writer.get();
    second.get();
    EXPECT_EQ(trace.events, (std::vector<std::string>{"reader 1", "writer", "reader 2"}));
}

}  // namespace
