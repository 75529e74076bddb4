// The WebSocket feed end to end on loopback against a bare client: the test
// server floods "Alert" messages; the feed's rate counts until the last row
// has reached the channel's receiver, the bare rate is a Beast client that
// reads the same frames and parses each, with no feed loop and no channel.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <string>

#include "tests/ws/test_server.hpp"
#include "tools/tapewatch-core/src/server_message.hpp"
#include "tools/tapewatch-core/src/ws_consumer.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using tapewatch::testing::ServerAction;
using tapewatch::testing::TestServer;

constexpr std::size_t MESSAGES = 100000;

std::unique_ptr<TestServer> flooding_server(const std::string& message) {
    TestServer::Options options;
    options.on_connect.push_back({ServerAction::Kind::Flood, message, 0, MESSAGES});
    return std::move(*TestServer::start(std::move(options)));
}

// Messages per second through the feed, from Connected to the last row.
double feed_rate(const std::string& message) {
    auto server = flooding_server(message);
    namespace rt = platform::runtime;
    auto [tx, rx] = rt::channel<tapewatch::core::AlertEvent>();
    auto [flag, flag_rx] = rt::watch(false);
    // The program's runtime: the feed on a worker, the receiver on the main
    // task's thread.
    rt::Runtime runtime;
    tapewatch::core::WebSocketConsumer consumer(server->url("/"));
    auto feed = runtime.spawn(consumer.run(std::move(tx), std::move(flag_rx)));
    double seconds = 0;
    auto receive = [&]() -> asio::awaitable<int> {
        std::size_t rows = 0;
        Clock::time_point start{};
        while (auto e = co_await rx.receive()) {
            if (std::holds_alternative<tapewatch::core::AlertEvent::Connected>(e->value))
                start = Clock::now();
            else if (std::holds_alternative<tapewatch::core::AlertEvent::Row>(e->value) &&
                     ++rows == MESSAGES)
                break;
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        flag.set(true);
        co_await feed.join();
        co_return 0;
    };
    runtime.run_main(receive());
    return MESSAGES / seconds;
}

// Messages per second of a bare client: read a frame, parse it, repeat.
double bare_rate(const std::string& message) {
    auto server = flooding_server(message);
    asio::io_context io;
    double seconds = 0;
    std::size_t parsed = 0;
    auto client = [&]() -> asio::awaitable<void> {
        beast::websocket::stream<beast::tcp_stream> ws(io);
        asio::ip::tcp::resolver resolver(io);
        auto results = co_await resolver.async_resolve("127.0.0.1", std::to_string(server->port()),
                                                       asio::use_awaitable);
        co_await beast::get_lowest_layer(ws).async_connect(results, asio::use_awaitable);
        co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
        const auto start = Clock::now();
        beast::flat_buffer buffer;
        for (std::size_t i = 0; i < MESSAGES; ++i) {
            buffer.clear();
            co_await ws.async_read(buffer, asio::use_awaitable);
            const auto d = buffer.cdata();
            auto m = tapewatch::core::ServerMessage::parse(
                std::string_view(static_cast<const char*>(d.data()), d.size()));
            parsed += m.has_value();
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    };
    asio::co_spawn(io, client(), asio::detached);
    io.run();
    return parsed == MESSAGES ? MESSAGES / seconds : 0.0;
}

void BM_WsFeedVersusBareClient(benchmark::State& state) {
    const std::string message = tapewatch::testing::alert_message("AAPL");
    for (auto _ : state) {
        const double feed = feed_rate(message);
        const double bare = bare_rate(message);
        state.counters["feed_msgs_per_s"] = feed;
        state.counters["bare_msgs_per_s"] = bare;
        state.counters["feed_over_bare"] = bare > 0 ? feed / bare : 0;
    }
}
BENCHMARK(BM_WsFeedVersusBareClient)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ServerMessageParseAlert(benchmark::State& state) {
    const std::string message = tapewatch::testing::alert_message("AAPL");
    for (auto _ : state) {
        auto m = tapewatch::core::ServerMessage::parse(message);
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServerMessageParseAlert);

}  // namespace
