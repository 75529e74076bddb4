#include "platform/runtime/detached.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "platform/runtime/lookup.hpp"
#include "platform/runtime/runtime.hpp"

namespace rt = platform::runtime;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A call that answers only once the test lets it.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<bool> answered{false};
};

rt::Detached<int> gated_call(const std::shared_ptr<Gate>& gate, int answer) {
    return rt::Detached<int>::start([gate, answer] {
        gate->opened.wait();
        gate->answered = true;
        return answer;
    });
}

template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context context(1);
    auto future = asio::co_spawn(context, std::move(task), asio::use_future);
    context.run();
    return future.get();
}

TEST(Detached, GivesTheAnswerOrNothingByTheDeadline) {
    auto gate = std::make_shared<Gate>();
    auto call = gated_call(gate, 7);
    const auto started = Clock::now();
    EXPECT_EQ(run(call.wait_until(Clock::now() + 50ms)), std::nullopt);
    EXPECT_GE(Clock::now() - started, 50ms);

    // Answered late, the call keeps its answer for a later wait.
    gate->open.set_value();
    EXPECT_EQ(run(call.wait_until(Clock::now() + 5s)), 7);
    EXPECT_EQ(call.take(), std::nullopt);  // once only

    const auto lookup =
        run(rt::start_lookup("127.0.0.1", "5672", SOCK_STREAM).wait_until(Clock::now() + 5s));
    ASSERT_TRUE(lookup && *lookup && !(*lookup)->empty());
    EXPECT_EQ((*lookup)->front().family(), AF_INET);
}

// A runtime torn down while a task waits for a call: the teardown does not
// wait for the call, the task is released, and the answer that comes after
// the runtime is gone touches nothing of it.
TEST(Detached, TeardownDoesNotWaitAndALateAnswerIsHarmless) {
    auto gate = std::make_shared<Gate>();
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<std::atomic<bool>> task_alive;
    {
        std::optional<rt::Runtime> runtime(std::in_place, 1);
        auto alive = std::make_shared<std::atomic<bool>>(true);
        task_alive = alive;
        runtime->spawn(
            [](std::shared_ptr<Gate> gate, std::shared_ptr<std::atomic<bool>> waiting,
               [[maybe_unused]] std::shared_ptr<std::atomic<bool>> alive) -> asio::awaitable<void> {
                auto call = gated_call(gate, 1);
                waiting->store(true);
                co_await call.wait_until(Clock::now() + 60s);
                ADD_FAILURE() << "the wait ended";
            }(gate, waiting, std::move(alive)));
        while (!waiting->load()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(10ms);
        const auto started = Clock::now();
        runtime.reset();
        EXPECT_LT(Clock::now() - started, 500ms);
    }
    EXPECT_TRUE(task_alive.expired()) << "the waiting task was not released";
    gate->open.set_value();
    while (!gate->answered.load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // the answer is handed over after the call returns
}

}  // namespace
