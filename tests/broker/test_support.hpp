#pragma once
// What the broker tests share: a log file of their own, read back as
// "LEVEL message" lines, and running a coroutine to its end from a test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"
#include "tests/broker/broker_client.hpp"
#include "tests/support/feed_events.hpp"

namespace tapewatch::testing {

inline const std::string& test_log_path() {
    static const std::string path =
        "/tmp/tapewatch-broker-test-" + std::to_string(::getpid()) + ".log";
    return path;
}

// Starts the log writer on this process's own file (NO_COLOR set).
inline void start_test_log() {
    ::setenv("NO_COLOR", "1", 1);
    ::unlink(test_log_path().c_str());
    ASSERT_TRUE(platform::log::setup(test_log_path().c_str()));
}

inline void clear_test_log() { std::ofstream(test_log_path(), std::ios::trunc); }

// "LEVEL message" for every line written so far.
inline std::vector<std::string> log_lines() { return log_lines(test_log_path()); }

inline int count_lines(const std::string& wanted) {
    return count_lines(test_log_path(), wanted);
}

// The lines of `wanted` that appear in the log in this order (after any
// others), as a list, so a failure shows what was found.
inline std::vector<std::string> in_order(const std::vector<std::string>& wanted) {
    std::vector<std::string> found;
    std::size_t next = 0;
    for (const auto& l : log_lines())
        if (next < wanted.size() && l == wanted[next]) found.push_back(wanted[next++]);
    return found;
}

// Runs the coroutine on `pool` (an execution context or an executor) and
// waits for its result.
template <class T, class Where>
T sync(Where&& pool, boost::asio::awaitable<T> task) {
    std::promise<T> promise;
    auto result = promise.get_future();
    boost::asio::co_spawn(
        pool,
        [](boost::asio::awaitable<T> t, std::promise<T> p) -> boost::asio::awaitable<void> {
            p.set_value(co_await std::move(t));
        }(std::move(task), std::move(promise)),
        boost::asio::detached);
    return result.get();
}

// Polls `done` until it holds or the time is up.
template <class F>
bool eventually(F done, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

inline TestBroker require_broker() {
    auto b = TestBroker::from_environment();
    if (!b) {
        ADD_FAILURE() << "no test broker (TAPEWATCH_BROKER_DIR)";
        return {};
    }
    return *b;
}

}  // namespace tapewatch::testing

namespace tapewatch::testing {

// The sample evaluated alert of the fixtures with another symbol.
inline std::string alert_body(const std::string& symbol) {
    static const std::string sample = [] {
        std::ifstream in(TAPEWATCH_ALERT_FIXTURE);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    std::string body = sample;
    const auto at = body.find("\"NVDA\"");
    if (at != std::string::npos) body.replace(at, 6, "\"" + symbol + "\"");
    return body;
}

}  // namespace tapewatch::testing

namespace tapewatch::testing {

// A test on the private broker: its own log, a worker pool stopped at the
// end (the binding-maintenance task never ends by itself).
class BrokerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start_test_log(); }
    static void TearDownTestSuite() { ::unlink(test_log_path().c_str()); }
    void SetUp() override {
        broker_ = require_broker();
        clear_test_log();
    }
    void TearDown() override {
        pool_.stop();
        pool_.join();
    }

    TestBroker broker_;
    boost::asio::thread_pool pool_{3};
};

}  // namespace tapewatch::testing
