// The WebSocket feed against a real WebSocket server on loopback, plain and
// TLS (with a test CA made at test time and trusted through SSL_CERT_FILE).
#include "tools/tapewatch-core/src/ws_consumer.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"
#include "tests/support/feed_events.hpp"
#include "tests/ws/raw_server.hpp"
#include "tests/ws/test_server.hpp"

namespace asio = boost::asio;
namespace rt = platform::runtime;
using namespace std::chrono_literals;
using tapewatch::core::AlertEvent;
using tapewatch::core::WebSocketConsumer;
using tapewatch::testing::RawServer;
using tapewatch::testing::ServerAction;
using tapewatch::testing::TestServer;
using K = ServerAction::Kind;

namespace {

// Per process: ctest runs every test in a process of its own, side by side.
const std::string ca_dir = fmt::format("{}-{}", TAPEWATCH_TEST_CA_DIR, ::getpid());
const std::string log_path = fmt::format("/tmp/tapewatch-ws-test-{}.log", ::getpid());

using tapewatch::testing::describe;

// "LEVEL message" for every line of the log written so far.
std::vector<std::string> log_lines() { return tapewatch::testing::log_lines(log_path); }

int count_lines(const std::string& wanted) {
    return tapewatch::testing::count_lines(log_path, wanted);
}

class WsFeed : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tapewatch::testing::set_up_feed_suite(TAPEWATCH_MAKE_TEST_CA, ca_dir, log_path);
    }
    static void TearDownTestSuite() { tapewatch::testing::tear_down_feed_suite(ca_dir, log_path); }

    void SetUp() override { std::ofstream(log_path, std::ios::trunc); }

    // Starts the feed on the pool with a short retry wait.
    void start(const std::string& url, std::chrono::milliseconds delay = 300ms) {
        auto [tx, rx] = rt::channel<AlertEvent>();
        auto [flag, flag_rx] = rt::watch(false);
        events_.emplace(std::move(rx));
        flag_.emplace(std::move(flag));
        WebSocketConsumer consumer(url);
        consumer.set_reconnect_delay(delay);
        feed_ex_ = runtime_.pool_executor();
        done_ = asio::co_spawn(feed_ex_, consumer.run(std::move(tx), std::move(flag_rx)),
                               asio::use_future);
    }

    std::optional<std::string> next(std::chrono::milliseconds timeout = 5s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (auto e = events_->try_receive()) return describe(*e);
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }

    // Sets the flag and waits for the feed task to end; true when it ended.
    bool stop() {
        flag_->set(true);
        return done_.wait_for(10s) == std::future_status::ready;
    }

    std::unique_ptr<TestServer> server(TestServer::Options options = {}) {
        auto s = TestServer::start(std::move(options));
        EXPECT_TRUE(s.has_value()) << s.error();
        return std::move(*s);
    }
    static TestServer::Options tls_options(const std::string& name = "server") {
        return {ca_dir + "/" + name + ".pem", ca_dir + "/" + name + ".key", 0, {}};
    }

    void TearDown() override {
        if (flag_ && done_.valid()) stop();
    }

    rt::Runtime runtime_{2};  // the program's pool: one thread per worker
    std::optional<rt::Receiver<AlertEvent>> events_;
    std::optional<rt::WatchSender> flag_;
    asio::any_io_executor feed_ex_;  // the feed task's worker
    std::future<void> done_;
};

// Every kind of server message, over plain and TLS connections.
class WsFeedBothSchemes : public WsFeed, public ::testing::WithParamInterface<bool> {};

TEST_P(WsFeedBothSchemes, ForwardsMessagesAnswersPingsAndSkipsWhatItCannotRead) {
    const bool tls = GetParam();
    auto srv = server(tls ? tls_options() : TestServer::Options{});
    start(srv->url("/alerts?api_key=secret123"));
    ASSERT_EQ(next(), "Connected");
    EXPECT_EQ(srv->wait_for("request", 5s), "request /alerts?api_key=secret123");

    srv->send_text(tapewatch::testing::alert_message("AAPL"));
    srv->send_text(tapewatch::testing::news_message("TSLA"));
    srv->send_text(tapewatch::testing::status_message(false));
    srv->act({K::Binary, "\x01\x02", 0, 0});
    srv->send_text("not json at all");
    srv->send_text(R"({"type":"Unknown","data":{}})");
    srv->send_text(tapewatch::testing::status_message(true));
    srv->send_text(R"({"type":"Ping"})");
    srv->act({K::Ping, "pp-42"});
    srv->send_text(tapewatch::testing::alert_message("NVDA"));

    EXPECT_EQ(next(), "Row AAPL");
    EXPECT_EQ(next(), "News TSLA");
    EXPECT_EQ(next(), "Disconnected");  // the connection stays open
    EXPECT_EQ(next(), "Connected");
    EXPECT_EQ(next(), "Row NVDA");
    EXPECT_EQ(srv->wait_for("text", 5s), R"(text {"type":"Pong"})");
    EXPECT_EQ(srv->wait_for("pong", 5s), "pong pp-42");
    EXPECT_EQ(next(200ms), std::nullopt);  // the answers make no events

    ASSERT_TRUE(stop());
    EXPECT_EQ(srv->wait_for("close", 5s), "close none");  // no code, no reason
    EXPECT_EQ(next(100ms), std::nullopt);                 // no Disconnected on shutdown
    EXPECT_EQ(srv->connections(), 1);

    const auto url_shown = fmt::format("INFO Connecting to WebSocket: {}://127.0.0.1:{}/alerts",
                                       tls ? "wss" : "ws", srv->port());
    const std::vector<std::string> expected = {
        url_shown,
        "INFO WebSocket connected (status: 101 Switching Protocols, TCP keepalive: enabled)",
        "INFO Received app-level ping, sending text pong",
        "INFO Received WS ping, sending WS pong",
        "INFO Shutdown signal received, closing WebSocket",
    };
    const auto lines = log_lines();
    std::size_t at = 0;  // the expected lines, in this order, among the others
    int skipped = 0;     // the reader's error texts are its own; the shape is ours
    for (const auto& l : lines) {
        if (at < expected.size() && l == expected[at]) ++at;
        skipped += l.starts_with("WARN Failed to parse WebSocket message: ") &&
                   (l.ends_with(" - not json at all") ||
                    l.ends_with(R"( - {"type":"Unknown","data":{}})"));
    }
    std::ostringstream all;
    for (const auto& l : lines) all << l << "\n";
    EXPECT_EQ(at, expected.size()) << all.str();
    EXPECT_EQ(skipped, 2) << all.str();
    EXPECT_EQ(all.str().find("secret123"), std::string::npos);
    EXPECT_EQ(all.str().find("?"), std::string::npos) << all.str();
}

INSTANTIATE_TEST_SUITE_P(Schemes, WsFeedBothSchemes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST_F(WsFeed, TheUpgradeRequestCarriesNoExtraHeader) {
    auto srv = server();
    start(srv->url("/"));
    ASSERT_EQ(next(), "Connected");
    std::vector<std::string> headers;
    while (auto e = srv->next_event(200ms))
        if (e->starts_with("header ")) headers.push_back(e->substr(7));
    std::sort(headers.begin(), headers.end());
    EXPECT_EQ(headers, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key",
                                                 "Sec-WebSocket-Version", "Upgrade"}));
}

TEST_F(WsFeed, AServerCloseEndsTheAttemptAndTheFeedReconnectsAfterTheWait) {
    auto srv = server();
    start(srv->url("/"), 300ms);
    ASSERT_EQ(next(), "Connected");
    const auto closed_at = std::chrono::steady_clock::now();
    srv->act({K::Close, "bye", 1000});
    EXPECT_EQ(next(), "Disconnected");
    EXPECT_EQ(next(), "Connected");
    EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 290ms);
    EXPECT_EQ(srv->connections(), 2);
    EXPECT_EQ(count_lines("INFO Alert WS: received Close frame from server: code 1000, reason "
                          "\"bye\""),
              1);
    EXPECT_EQ(count_lines("ERROR WebSocket error: Connection closed by server"), 1);
    EXPECT_EQ(count_lines("INFO Reconnecting to WebSocket..."), 1);
}

// Every end of an attempt is prompt, whatever the server does after it: the
// attempt ends within the closing bound, the connection is dropped, and the
// next attempt follows after the retry wait.
TEST_F(WsFeed, EveryEndOfAnAttemptIsPromptWhateverTheServerDoesNext) {
    using tapewatch::testing::raw_close;
    using tapewatch::testing::raw_frame;
    using After = RawServer::After;
    struct Case {
        const char* name;
        std::string bytes;
        After after;
        std::string close_line;     // the Close line, or empty when none is due
        std::string error_prefix;   // of the ERROR line
        std::string client_close;   // the client's Close frame, or empty when the
                                    // server's socket is gone before it is read
    };
    const std::vector<Case> cases = {
        {"close then silence", raw_close(1001), After::Silence,
         R"(INFO Alert WS: received Close frame from server: code 1001, reason "")",
         "ERROR WebSocket error: Connection closed by server", "close 1001"},
        {"close then socket closed", raw_close(1000, "bye"), After::CloseSocket,
         R"(INFO Alert WS: received Close frame from server: code 1000, reason "bye")",
         "ERROR WebSocket error: Connection closed by server", ""},
        {"reserved bit then silence", std::string("\xC1\x02\x7B\x7D", 4), After::Silence, "",
         "ERROR WebSocket error: WebSocket receive error: ", "close 1002"},
        {"text not UTF-8 then silence", raw_frame(0x1, "\xC3\x28"), After::Silence, "",
         "ERROR WebSocket error: WebSocket receive error: ", "close 1007"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(log_path, std::ios::trunc);
        auto srv = RawServer::start(c.bytes, c.after);
        ASSERT_NE(srv, nullptr);
        start(srv->url(), 300ms);
        ASSERT_EQ(next(), "Connected");
        const auto connected_at = std::chrono::steady_clock::now();
        ASSERT_EQ(next(3s), "Disconnected");
        EXPECT_LT(std::chrono::steady_clock::now() - connected_at, 1500ms);
        if (!c.client_close.empty()) {
            EXPECT_EQ(srv->wait_for("close", 2s), c.client_close);
            EXPECT_EQ(srv->wait_for("gone", 2s), "gone");  // dropped without the server
        }
        EXPECT_EQ(next(3s), "Connected");  // the next attempt
        ASSERT_TRUE(stop());

        const auto lines = log_lines();
        std::ostringstream all;
        for (const auto& l : lines) all << l << "\n";
        EXPECT_EQ(count_lines("INFO WebSocket connected (status: 101 Switching Protocols, TCP "
                              "keepalive: enabled)"),
                  2)
            << all.str();
        if (!c.close_line.empty()) {
            EXPECT_GE(count_lines(c.close_line), 1) << all.str();
        }
        const auto errors = std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
            return l.starts_with("ERROR ");
        });
        const auto matching = std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
            return l.starts_with(c.error_prefix);
        });
        // The second connection meets the same end, maybe before the stop.
        EXPECT_GE(matching, 1) << all.str();
        EXPECT_EQ(errors, matching) << all.str();
    }
}

TEST_F(WsFeed, ShutdownDoesNotWaitForAServerThatNeverAnswersTheClose) {
    auto srv = RawServer::start("", RawServer::After::Silence);
    ASSERT_NE(srv, nullptr);
    start(srv->url());
    ASSERT_EQ(next(), "Connected");
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(stop());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    EXPECT_EQ(srv->wait_for("close", 2s), "close none");
    EXPECT_EQ(srv->wait_for("gone", 2s), "gone");
    EXPECT_EQ(count_lines("INFO Shutdown signal received, closing WebSocket"), 1);
    EXPECT_EQ(next(100ms), std::nullopt);  // no Disconnected on shutdown
}

// The flag and a frame that breaks the protocol reach the feed in one turn of
// its worker: our Close starts first, then the pending read meets the fault
// while the Close is still being written. The feed still ends, soon after the
// closing bound.
TEST_F(WsFeed, ShutdownEndsWhenTheServerBreaksTheProtocolAtTheSameTime) {
    auto srv = RawServer::start("", RawServer::After::Silence);
    ASSERT_NE(srv, nullptr);
    start(srv->url());
    ASSERT_EQ(next(), "Connected");
    std::this_thread::sleep_for(100ms);  // the read is pending

    std::promise<void> holding, release;
    asio::post(feed_ex_, [&holding, held = release.get_future()]() mutable {
        holding.set_value();
        held.wait();
    });
    holding.get_future().wait();
    ASSERT_TRUE(srv->send(tapewatch::testing::raw_frame(0x1, "\xC3\x28")));
    std::this_thread::sleep_for(100ms);  // the frame is in the feed's socket
    const auto t0 = std::chrono::steady_clock::now();
    flag_->set(true);
    release.set_value();
    ASSERT_TRUE(stop());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
    EXPECT_EQ(srv->wait_for("close", 2s), "close none");
    EXPECT_EQ(srv->wait_for("gone", 2s), "gone");
    EXPECT_EQ(next(100ms), std::nullopt);  // no Disconnected on shutdown
}

TEST_F(WsFeed, ADroppedConnectionEndsTheStream) {
    auto srv = server();
    start(srv->url("/"), 5s);
    ASSERT_EQ(next(), "Connected");
    srv->act({K::Drop, {}, 0, 0});
    EXPECT_EQ(next(), "Disconnected");
    EXPECT_EQ(count_lines("ERROR WebSocket error: WebSocket stream ended"), 1);
    // The flag ends the retry wait at once and silently.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(stop());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(count_lines("INFO Reconnecting to WebSocket..."), 0);
    EXPECT_EQ(count_lines("INFO Shutdown requested, stopping WebSocket consumer"), 0);
}

TEST_F(WsFeed, AnUntrustedOrMismatchedCertificateFailsTheAttempt) {
    auto rogue = server(tls_options("rogue"));
    start(rogue->url("/"), 5s);
    EXPECT_EQ(next(), "Disconnected");
    EXPECT_EQ(rogue->connections(), 0);
    ASSERT_TRUE(stop());

    // Signed by the trusted CA, but for another host name.
    auto wrong = server(tls_options("wrongname"));
    start(wrong->url("/"), 5s);
    EXPECT_EQ(next(), "Disconnected");
    ASSERT_TRUE(stop());
    EXPECT_EQ(wrong->connections(), 0);
    const auto lines = log_lines();
    int errors = 0;
    for (const auto& l : lines)
        errors +=
            l.starts_with("ERROR WebSocket error: ") && l.find("certificate") != std::string::npos;
    EXPECT_EQ(errors, 2);
}

TEST_F(WsFeed, TlsByHostNameAndDefaultPorts) {
    auto srv = server(tls_options());
    start(fmt::format("wss://localhost:{}/feed", srv->port()));
    ASSERT_EQ(next(), "Connected");
    ASSERT_TRUE(stop());
}

TEST_F(WsFeed, OtherSchemesAndBadUrlsFailEveryAttemptWithoutALimit) {
    start("http://127.0.0.1:1/", 100ms);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(next(), "Disconnected");
    ASSERT_TRUE(stop());
    EXPECT_GE(count_lines("ERROR WebSocket error: URL error: URL scheme not supported"), 3);
    EXPECT_GE(count_lines("INFO Connecting to WebSocket: http://127.0.0.1:1/"), 3);
}

TEST_F(WsFeed, AFlagSetBeforeTheStartMakesNoAttempt) {
    auto srv = server();
    auto [tx, rx] = rt::channel<AlertEvent>();
    auto [flag, flag_rx] = rt::watch(false);
    flag.set(true);
    auto done = asio::co_spawn(
        runtime_.pool_executor(),
        WebSocketConsumer(srv->url("/")).run(std::move(tx), std::move(flag_rx)), asio::use_future);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(rx.closed());  // the task released its sender; nothing was sent
    EXPECT_EQ(srv->connections(), 0);
    EXPECT_EQ(log_lines(),
              std::vector<std::string>{"INFO Shutdown requested, stopping WebSocket consumer"});
}

TEST_F(WsFeed, TheEndOfTheFeedClosesTheChannel) {
    auto srv = server();
    start(srv->url("/"));
    ASSERT_EQ(next(), "Connected");
    ASSERT_TRUE(stop());
    EXPECT_TRUE(events_->closed());
}

TEST_F(WsFeed, KeepaliveOptionsOnARealSocket) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(WebSocketConsumer::set_tcp_keepalive(fd));
    int idle = 0, interval = 0, nodelay = 0;
    socklen_t len = sizeof(int);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    EXPECT_EQ(idle, 30);
    EXPECT_EQ(interval, 10);
    EXPECT_NE(nodelay, 0);
    ::close(fd);
    EXPECT_FALSE(WebSocketConsumer::set_tcp_keepalive(-1));  // refused: false, no failure
}

}  // namespace
