// The QUIC feed end to end on loopback against a bare client: the test
// server sends 100,000 "Alert" messages, one per stream; the feed's rate
// counts until the last row has reached the channel's receiver, the bare
// rate is a client of the platform's QUIC layer that reads the same streams
// and parses each payload with the same reader, with no feed loop and no
// channel. TLS with a test CA made for the run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/feed_rate.hpp"
#include "platform/quic/quic.hpp"
#include "tests/quic/test_server.hpp"
#include "tests/ws/test_server.hpp"
#include "tools/tapewatch-core/src/quic_consumer.hpp"
#include "tools/tapewatch-core/src/quic_wire.hpp"
#include "tools/tapewatch-core/src/server_message.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using tapewatch::testing::QuicAction;
using tapewatch::testing::QuicTestServer;

constexpr std::size_t MESSAGES = 100000;

// A test CA for the run, trusted through SSL_CERT_FILE.
const std::string& ca_dir() {
    static const std::string dir = [] {
        std::string d = fmt::format("/tmp/tapewatch-quic-bench-{}", ::getpid());
        if (std::system(fmt::format("sh '{}' '{}'", TAPEWATCH_MAKE_TEST_CA, d).c_str()) != 0)
            std::abort();
        ::setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
        std::atexit([] { std::filesystem::remove_all(ca_dir()); });
        return d;
    }();
    return dir;
}

std::unique_ptr<QuicTestServer> flooding_server(const std::string& message) {
    QuicTestServer::Options o;
    o.cert_file = ca_dir() + "/server.pem";
    o.key_file = ca_dir() + "/server.key";
    o.on_auth.push_back({QuicAction::Kind::Flood, message, 0, MESSAGES});
    return std::move(*QuicTestServer::start(std::move(o)));
}

double feed_rate(const std::string& message) {
    auto server = flooding_server(message);
    tapewatch::core::QuicConsumer consumer(server->url(), std::string("bench"));
    return tapewatch::bench::feed_rate(consumer, MESSAGES);
}

double bare_rate(const std::string& message) {
    auto server = flooding_server(message);
    asio::io_context io;
    double seconds = 0;
    std::size_t parsed = 0;
    auto client = [&]() -> asio::awaitable<void> {
        using asio::ip::udp;
        auto conn = platform::quic::Connection::connect(
            io.get_executor(), udp::endpoint(asio::ip::address_v4::any(), 0),
            udp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()), "127.0.0.1",
            tapewatch::core::QUIC_ALPN);
        if (!conn || !co_await conn->handshake()) co_return;
        auto control = conn->open_bidi_stream();
        if (!control) co_return;
        (void)co_await conn->write(*control, tapewatch::core::auth_line(std::string("bench")));
        for (char c = 0; c != '\n';)
            if (!co_await conn->read_exact(*control, {&c, 1})) co_return;
        const auto start = Clock::now();
        for (std::size_t i = 0; i < MESSAGES; ++i) {
            auto id = co_await conn->accept_uni();
            if (!id) co_return;
            tapewatch::core::MessageStreamReader reader;
            while (reader.state() == tapewatch::core::MessageStreamReader::State::Length ||
                   reader.state() == tapewatch::core::MessageStreamReader::State::Payload) {
                if (!co_await conn->read_exact(*id, reader.wanted())) break;
                reader.filled();
            }
            const std::string payload = std::move(reader).take_payload();
            parsed += tapewatch::core::ServerMessage::parse(payload).has_value();
            conn->release(*id);
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        conn->close(0, "done");
    };
    asio::co_spawn(io, client(), asio::detached);
    io.run();
    return parsed == MESSAGES ? MESSAGES / seconds : 0.0;
}

void BM_QuicFeedVersusBareClient(benchmark::State& state) {
    const std::string message = tapewatch::testing::alert_message("AAPL");
    for (auto _ : state) {
        const double feed = feed_rate(message);
        const double bare = bare_rate(message);
        state.counters["feed_msgs_per_s"] = feed;
        state.counters["bare_msgs_per_s"] = bare;
        state.counters["feed_over_bare"] = bare > 0 ? feed / bare : 0;
    }
}
BENCHMARK(BM_QuicFeedVersusBareClient)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
