// The QUIC feed against the QUIC test server on loopback, with a test CA made
// at test time and trusted through SSL_CERT_FILE.
#include "tools/tapewatch-core/src/quic_consumer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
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
#include "tests/quic/test_server.hpp"
#include "tests/support/feed_events.hpp"
#include "tests/ws/test_server.hpp"

namespace asio = boost::asio;
namespace rt = platform::runtime;
using namespace std::chrono_literals;
using tapewatch::core::AlertEvent;
using tapewatch::core::QuicConsumer;
using tapewatch::testing::framed;
using tapewatch::testing::QuicAction;
using tapewatch::testing::QuicTestServer;
using K = QuicAction::Kind;

namespace {

// The process id keeps the CA directory and log file of concurrent test runs apart.
const std::string ca_dir = fmt::format("{}-{}", TAPEWATCH_TEST_CA_DIR, ::getpid());
const std::string log_path = fmt::format("/tmp/tapewatch-quic-test-{}.log", ::getpid());

std::vector<std::string> log_lines() { return tapewatch::testing::log_lines(log_path); }

// Joins the log lines for failure messages.
std::string all_lines() {
    std::ostringstream all;
    for (const auto& l : log_lines()) all << l << "\n";
    return all.str();
}

int count_lines(const std::string& wanted) {
    return tapewatch::testing::count_lines(log_path, wanted);
}

bool has_line_starting(const std::string& prefix) {
    for (const auto& l : log_lines())
        if (l.starts_with(prefix)) return true;
    return false;
}

class QuicFeed : public ::testing::Test {
protected:
    // The test CA is made once for the whole suite, in ca_dir, with the consumer logging to
    // log_path.
    static void SetUpTestSuite() {
        tapewatch::testing::set_up_feed_suite(TAPEWATCH_MAKE_TEST_CA, ca_dir, log_path);
    }
    static void TearDownTestSuite() { tapewatch::testing::tear_down_feed_suite(ca_dir, log_path); }

    // Empties the log so that counts see only this test's lines. Tests with several cases empty it
    // again per case where they need to.
    void SetUp() override { std::ofstream(log_path, std::ios::trunc); }

    // Picks a certificate and key pair by name from the suite's CA directory; "server" is the
    // default pair.
    static QuicTestServer::Options options(const std::string& cert = "server") {
        QuicTestServer::Options o;
        o.cert_file = ca_dir + "/" + cert + ".pem";
        o.key_file = ca_dir + "/" + cert + ".key";
        return o;
    }

    std::unique_ptr<QuicTestServer> server(QuicTestServer::Options o = options()) {
        auto s = QuicTestServer::start(std::move(o));
        EXPECT_TRUE(s.has_value()) << s.error();
        return std::move(*s);
    }

    // Each call makes a fresh event channel and shutdown flag, keeps the receiving ends in the
    // fixture, and runs the consumer on the fixture's pool. done_ becomes ready when run returns.
    // delay is the wait before a reconnect, and bound is the consumer's I/O timeout.
    void start(const std::string& url, std::optional<std::string> key = std::string("k"),
               std::chrono::milliseconds delay = 300ms, std::chrono::milliseconds bound = 10000ms) {
        auto [tx, rx] = rt::channel<AlertEvent>();
        auto [flag, flag_rx] = rt::watch(false);
        events_.emplace(std::move(rx));
        flag_.emplace(std::move(flag));
        QuicConsumer consumer(url, std::move(key));
        consumer.set_reconnect_delay(delay);
        consumer.set_io_timeout(bound);
        done_ = asio::co_spawn(runtime_.pool_executor(),
                               consumer.run(std::move(tx), std::move(flag_rx)), asio::use_future);
    }

    // Polls the channel every millisecond until the timeout ends. It returns the event's
    // description, or nullopt if none came.
    std::optional<std::string> next(std::chrono::milliseconds timeout = 5s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (auto e = events_->try_receive()) return tapewatch::testing::describe(*e);
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }

    // Sets the shutdown flag and reports whether run finished within 10 s.
    bool stop() {
        flag_->set(true);
        return done_.wait_for(10s) == std::future_status::ready;
    }

    void TearDown() override {
        // done_ stays valid after a wait, so for a test that already stopped, this sets the flag
        // again and returns at once.
        if (flag_ && done_.valid()) stop();
    }

    rt::Runtime runtime_{2};  // the program's pool: one thread per worker
    std::optional<rt::Receiver<AlertEvent>> events_;
    std::optional<rt::WatchSender> flag_;
    std::future<void> done_;
};

// The key is sent as an escaped JSON string, and a missing key and an empty key both send "". The
// log is not emptied between the cases, so "authenticated" is counted 3 times.
TEST_F(QuicFeed, AuthLineCarriesTheKeyEscaped) {
    struct Case {
        std::optional<std::string> key;
        std::string line;
    };
    const std::vector<Case> cases = {
        {std::string("a\"b\\c"), R"(auth {"action":"auth","api_key":"a\"b\\c"})"},
        {std::nullopt, R"(auth {"action":"auth","api_key":""})"},
        {std::string(), R"(auth {"action":"auth","api_key":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto srv = server();
        start(srv->url(), c.key);
        EXPECT_EQ(srv->wait_for("auth", 5s), c.line);
        EXPECT_EQ(next(), "Connected");
        ASSERT_TRUE(stop());
    }
    EXPECT_EQ(count_lines("INFO QUIC alerts: authenticated"), 3) << all_lines();
}

TEST_F(QuicFeed, ReplyLinesEndTheAttemptUnlessAcceptable) {
    // A quoted "ok" plus 4092 spaces is 4096 bytes before the newline. That length is accepted,
    // and one more space makes the reply too large.
    const std::string ok_4096 = "\"ok\"" + std::string(4092, ' ');
    struct Case {
        std::string reply;
        std::string error;  // empty: accepted
    };
    // A carriage return stays in the reply and shows escaped in the log line. A non-UTF-8 byte or
    // a status other than "ok" ends the attempt.
    const std::vector<Case> cases = {
        {ok_4096 + "\n", ""},
        {ok_4096 + " \n", "ERROR QUIC alert error: Response too large"},
        {"{\"status\":\"no\"}\r\n",
         "ERROR QUIC alert error: QUIC auth failed: {\"status\":\"no\"}\\r"},
        {"\"ok\" \xff\n", "ERROR QUIC alert error: invalid utf-8 sequence of 1 bytes from index 5"},
        {"{\"status\":\"OK\"}\n", "ERROR QUIC alert error: QUIC auth failed: {\"status\":\"OK\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        std::ofstream(log_path, std::ios::trunc);
        auto o = options();
        o.auth_reply = c.reply;
        auto srv = server(o);
        start(srv->url());
        if (c.error.empty()) {
            EXPECT_EQ(next(), "Connected");
        } else {
            EXPECT_EQ(next(), "Disconnected");
            EXPECT_EQ(count_lines(c.error), 1) << all_lines();
            EXPECT_FALSE(has_line_starting("INFO QUIC alerts: authenticated"));
        }
        ASSERT_TRUE(stop());
    }
}

// Each rejection ends the attempt with a Disconnected event, and the client closes with code 0.
// The next attempt sends the same key. Counts are at least, not exact, because further retries may
// already have run.
TEST_F(QuicFeed, RejectedKeyIsRetriedWithTheSameKey) {
    auto o = options();
    o.required_key = "right";
    auto srv = server(o);
    start(srv->url(), std::string("wrong"));
    EXPECT_EQ(next(), "Disconnected");
    EXPECT_EQ(next(), "Disconnected");
    EXPECT_EQ(srv->wait_for("auth", 5s), R"(auth {"action":"auth","api_key":"wrong"})");
    EXPECT_EQ(srv->wait_for("close", 5s), "close 0 ");  // released: code 0, no reason
    EXPECT_EQ(srv->wait_for("auth", 5s), R"(auth {"action":"auth","api_key":"wrong"})");
    EXPECT_GE(count_lines("ERROR QUIC alert error: QUIC auth failed: "
                          R"({"status":"error","message":"invalid api key"})"),
              2);
    EXPECT_GE(count_lines("INFO Reconnecting to QUIC alerts..."), 1);
}

// Status messages become Disconnected and Connected events, while the connection stays. Pings with
// or without data are each answered on the control stream. "not json" only logs a warning, and the
// events that remain keep their send order.
TEST_F(QuicFeed, ForwardsMessagesInOrderAndAnswersPings) {
    auto srv = server();
    start(srv->url());
    ASSERT_EQ(next(), "Connected");
    srv->send(tapewatch::testing::alert_message("AAPL"));
    srv->send(tapewatch::testing::news_message("TSLA"));
    srv->send(tapewatch::testing::status_message(false));
    srv->send(R"({"type":"Ping"})");
    srv->send("not json");
    srv->send(tapewatch::testing::status_message(true));
    srv->send(R"({"type":"Ping","data":null})");
    srv->send(tapewatch::testing::alert_message("NVDA"));
    EXPECT_EQ(next(), "Row AAPL");
    EXPECT_EQ(next(), "News TSLA");
    EXPECT_EQ(next(), "Disconnected");  // the connection stays open
    EXPECT_EQ(next(), "Connected");
    EXPECT_EQ(next(), "Row NVDA");
    EXPECT_EQ(srv->wait_for("control", 5s), R"(control {"action":"pong"})");
    EXPECT_EQ(srv->wait_for("control", 5s), R"(control {"action":"pong"})");
    EXPECT_EQ(next(200ms), std::nullopt);
    EXPECT_EQ(count_lines("WARN QUIC alert: failed to parse message: expected ident at line 1 "
                          "column 2 - not json"),
              1)
        << all_lines();

    ASSERT_TRUE(stop());
    // On shutdown the client closes with code 0 and reason "shutdown", and it sends no
    // Disconnected event.
    EXPECT_EQ(srv->wait_for("close", 5s), "close 0 shutdown");
    EXPECT_EQ(next(100ms), std::nullopt);  // no Disconnected on shutdown
    const std::vector<std::string> expected = {
        fmt::format("INFO QUIC alerts: connected to 127.0.0.1:{}", srv->port()),
        "INFO QUIC alerts: authenticated",
        "INFO QUIC alerts: shutdown signal",
    };
    auto lines = log_lines();
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("WARN"); });
    EXPECT_EQ(lines, expected) << all_lines();  // pings are answered without a word
}

// Each raw action opens one stream. Streams cut short and the non-UTF-8 payload give no event, and
// the log ends with exactly four lines: connected, authenticated and the two warnings below. The
// stream carrying ONE and TWO yields only ONE, and the client stops that stream with code 0.
TEST_F(QuicFeed, MessageStreamLengthsAndBrokenStreams) {
    auto srv = server();
    start(srv->url());
    ASSERT_EQ(next(), "Connected");
    // Exactly 1,000,000 bytes: an alert padded with white space.
    std::string big = tapewatch::testing::alert_message("BIG");
    big.resize(1000000, ' ');
    srv->send(big);
    srv->act({K::Raw, framed(big + " ")});  // 1,000,001
    srv->send("");
    srv->act({K::Raw, std::string("\0\0", 2)});
    srv->act({K::Raw, framed("{\"type\":\"Ping\"}").substr(0, 9)});
    srv->act({K::Raw, framed("\xff\xfe")});
    srv->act({K::Raw,
              framed(tapewatch::testing::alert_message("ONE")) +
                  framed(tapewatch::testing::alert_message("TWO")),
              0, 0, false});  // left open: the client stops it
    srv->send(tapewatch::testing::alert_message("LAST"));
    EXPECT_EQ(next(), "Row BIG");
    EXPECT_EQ(next(), "Row ONE");
    EXPECT_EQ(next(), "Row LAST");
    EXPECT_EQ(next(200ms), std::nullopt);
    EXPECT_TRUE(srv->wait_for("stream", 5s).value_or("").ends_with(" stopped 0"));
    EXPECT_EQ(count_lines("WARN QUIC alert: payload too large: 1000001 bytes"), 1) << all_lines();
    EXPECT_EQ(count_lines("WARN QUIC alert: failed to parse message: EOF while parsing a value at "
                          "line 1 column 0 - "),
              1)
        << all_lines();
    // No pong comes for the truncated ping within 300 ms.
    EXPECT_EQ(srv->wait_for("control", 300ms), std::nullopt);  // the truncated ping: no pong
    EXPECT_EQ(log_lines().size(), 4u) << all_lines();
}

// Each refusal happens in the handshake: a Disconnected event and an ERROR line, the server counts
// no connection, and no "connected" line is logged.
TEST_F(QuicFeed, TlsRefusals) {
    struct Case {
        const char* cert;
        const char* alpn;
    };
    const std::vector<Case> cases = {
        {"rogue", "quillcast-alerts"},      // signed by an unknown CA
        {"wrongname", "quillcast-alerts"},  // another host name
        {"server", "other-protocol"},       // another application protocol
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert + std::string(" ") + c.alpn);
        std::ofstream(log_path, std::ios::trunc);
        auto o = options(c.cert);
        o.alpn = c.alpn;
        auto srv = server(o);
        start(srv->url());
        EXPECT_EQ(next(), "Disconnected");
        ASSERT_TRUE(stop());
        EXPECT_EQ(srv->connections(), 0);
        EXPECT_TRUE(has_line_starting("ERROR QUIC alert error: ")) << all_lines();
        EXPECT_FALSE(has_line_starting("INFO QUIC alerts: connected")) << all_lines();
    }
}

// The socket is bound but never read, so the handshake cannot finish. Stopping after 300 ms must
// end run without an event and with an empty log.
TEST_F(QuicFeed, ShutdownDuringTheHandshakeEndsWithoutAWord) {
    // A UDP socket that never answers.
    asio::io_context io;
    asio::ip::udp::socket sink(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    start(fmt::format("quic://127.0.0.1:{}", sink.local_endpoint().port()));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(stop());
    EXPECT_EQ(next(100ms), std::nullopt);
    EXPECT_EQ(log_lines(), std::vector<std::string>{});
}

// Streams and bytes the feed never reads must not hold back the message
// streams: each case ends with an alert, which must arrive within 1 s.
TEST_F(QuicFeed, UnreadStreamsDoNotHoldTheFeed) {
    const std::string mb(1024 * 1024, 'x');
    struct Case {
        const char* name;
        std::vector<QuicAction> before;
        std::string server_event;  // awaited after the alert; empty: none
    };
    // Server-initiated bidirectional stream ids run 1, 5, 9 and so on, so the 20th is 77 and the
    // 400th is 1597. 400 streams of 60000 bytes make the 24 MB, and 4 MiB is 4194304 bytes on the
    // control stream.
    const std::vector<Case> cases = {
        // 20 MB on server-opened bidirectional streams: more than the
        // connection's 16 MB window; each is stopped with code 0.
        {"bidi streams", {{K::Bidi, mb, 0, 20, false}}, "stream 77 stopped 0"},
        // 24 MB that all goes out (short streams, most finished before they
        // are stopped): the window comes back for every one of them.
        {"short bidi streams",
         {{K::Bidi, std::string(60000, 'x'), 0, 400}},
         "stream 1597 stopped 0"},
        // 4 MB on the control stream after the reply line: four times its
        // stream window, so it gets through only when the feed drops it.
        {"control stream bytes",
         {{K::Control, std::string(4 * mb.size(), 'y')}},
         fmt::format("control written {}", 4 * mb.size())},
        // The server stops reading the control stream, then pings: the pong
        // write fails at once and is ignored.
        {"stopped control stream",
         {{K::StopControl}, {K::Sleep, {}, 0, 100}, {K::Message, R"({"type":"Ping"})"}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(log_path, std::ios::trunc);
        auto srv = server();
        start(srv->url());
        ASSERT_EQ(next(), "Connected");
        for (const auto& a : c.before) srv->act(a);
        if (!c.server_event.empty()) {
            // The server-side event is awaited before the alert is sent, so the alert competes
            // with a window that is already full or drained.
            EXPECT_EQ(srv->wait_for(c.server_event, 10s), c.server_event);
        }
        const auto sent = std::chrono::steady_clock::now();
        srv->send(tapewatch::testing::alert_message("AFTER"));
        EXPECT_EQ(next(1s), "Row AFTER");
        const auto took = std::chrono::steady_clock::now() - sent;
        std::printf("%s: alert after %.1f ms\n", c.name,
                    std::chrono::duration<double, std::milli>(took).count());
        // Exactly one connection, one authentication and no ERROR line: none of these cases may
        // end the attempt.
        EXPECT_EQ(srv->connections(), 1);
        EXPECT_EQ(count_lines("INFO QUIC alerts: authenticated"), 1) << all_lines();
        EXPECT_FALSE(has_line_starting("ERROR")) << all_lines();
        ASSERT_TRUE(stop());
    }
}

// Whether this machine can bind the IPv6 loopback address.
bool have_ipv6_loopback() {
    // The error_code overloads keep a failure from throwing. Bind is tried only if the socket
    // opened.
    asio::io_context io;
    asio::ip::udp::socket s(io);
    boost::system::error_code ec;
    s.open(asio::ip::udp::v6(), ec);
    if (!ec) s.bind(asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0), ec);
    return !ec;
}

TEST_F(QuicFeed, ConnectsToAnIpv6Address) {
    if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
    // A certificate for ::1 from the suite's test CA.
    const std::string make = fmt::format(
        "cd '{0}' && openssl req -newkey rsa:2048 -nodes -subj /CN=server6 -keyout server6.key "
        "-out server6.csr 2>/dev/null && printf 'subjectAltName=IP:::1\\n' > server6.ext && "
        "openssl x509 -req -in server6.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile server6.ext -out server6.pem 2>/dev/null",
        ca_dir);
    // The certificate names ::1 as an IP subject alternative name and is signed by ca.pem in the
    // suite's CA directory.
    ASSERT_EQ(std::system(make.c_str()), 0);
    auto o = options("server6");
    o.host = "::1";
    auto srv = server(o);
    // The URL puts the IPv6 literal in brackets, as does the consumer's "connected to" log line.
    ASSERT_EQ(srv->url(), fmt::format("quic://[::1]:{}", srv->port()));
    start(srv->url());
    EXPECT_EQ(next(), "Connected");
    srv->send(tapewatch::testing::alert_message("SIX"));
    EXPECT_EQ(next(), "Row SIX");
    EXPECT_EQ(count_lines(fmt::format("INFO QUIC alerts: connected to [::1]:{}", srv->port())), 1)
        << all_lines();
}

// The program ends its runtime 1.5 s after the shutdown flag even when the
// feed has not come back: the feed's frames and connection are then destroyed
// where they wait, which must neither wait on the network nor crash.
TEST_F(QuicFeed, RuntimeEndsWhileAnAttemptIsStalled) {
    // The first case never sends the auth reply. The second sends it, then half a frame on a
    // stream left open.
    struct Case {
        const char* name;
        bool auth_reply;
        std::vector<QuicAction> after_auth;
    };
    const std::vector<Case> cases = {
        {"no auth reply", false, {}},
        {"message never completes", true, {{K::Raw, framed("{}").substr(0, 5), 0, 0, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = options();
        if (!c.auth_reply) o.auth_reply = std::nullopt;
        o.on_auth = c.after_auth;
        auto srv = server(o);
        // This test uses its own runtime so that its destruction can be timed. The fixture's flag_
        // stays empty, so TearDown does nothing here.
        auto rt = std::make_unique<rt::Runtime>(2);
        auto [tx, rx] = rt::channel<AlertEvent>();
        auto [flag, flag_rx] = rt::watch(false);
        QuicConsumer consumer(srv->url(), std::string("k"));
        auto task = rt->spawn(consumer.run(std::move(tx), std::move(flag_rx)));
        ASSERT_TRUE(srv->wait_for("auth", 5s));
        std::this_thread::sleep_for(300ms);  // the stalled read has begun
        flag.set(true);
        std::this_thread::sleep_for(100ms);
        // The flag has been set for 100 ms and run has still not returned.
        EXPECT_FALSE(task.done());  // still stalled: the reads do not watch the flag
        const auto from = std::chrono::steady_clock::now();
        rt.reset();
        const auto took = std::chrono::steady_clock::now() - from;
        std::printf("%s: runtime ended in %.1f ms\n", c.name,
                    std::chrono::duration<double, std::milli>(took).count());
        // Destroying the runtime with the task stalled must take less than 1 s.
        EXPECT_LT(took, 1s);
    }
}

// The server times the connection out after 1000 ms of idleness, beginning 200 ms after its auth
// reply. The timeout is logged twice, once for the stream accept and once for the attempt. The
// reconnect delay of 1000 ms keeps the second Connected at least 900 ms after the loss, and the
// server then counts two connections.
TEST_F(QuicFeed, IdleServerEndsTheConnectionAndTheFeedRetries) {
    auto o = options();
    o.idle_timeout = 1000ms;
    o.on_auth = {{K::Sleep, {}, 0, 200}, {K::Silent}};  // once the auth reply is through
    auto srv = server(o);
    start(srv->url(), std::string("k"), 1000ms);
    EXPECT_EQ(next(), "Connected");
    EXPECT_EQ(next(), "Disconnected");
    const auto lost = std::chrono::steady_clock::now();
    EXPECT_EQ(count_lines("ERROR QUIC alert: uni stream accept error: timed out"), 1)
        << all_lines();
    EXPECT_EQ(count_lines("ERROR QUIC alert error: QUIC uni stream error: timed out"), 1);
    EXPECT_EQ(next(), "Connected");
    EXPECT_GE(std::chrono::steady_clock::now() - lost, 900ms);
    EXPECT_EQ(srv->connections(), 2);
    EXPECT_EQ(count_lines("INFO Reconnecting to QUIC alerts..."), 1);
}

TEST_F(QuicFeed, SilentPeersAreBounded) {
    // The auth reply never comes: the attempt ends at the bound.
    auto o = options();
    o.auth_reply = std::nullopt;
    auto srv = server(o);
    // A 500 ms bound ends the wait for the auth reply with a Disconnected event and the timeout
    // error.
    start(srv->url(), std::string("k"), 300ms, 500ms);
    EXPECT_EQ(next(), "Disconnected");
    EXPECT_EQ(count_lines("ERROR QUIC alert error: Timed out waiting for the QUIC auth reply"), 1)
        << all_lines();
    ASSERT_TRUE(stop());

    // A message that never completes is dropped at the bound; the feed goes on.
    auto srv2 = server();
    start(srv2->url(), std::string("k"), 300ms, 500ms);
    EXPECT_EQ(next(), "Connected");
    // The message stays incomplete on its stream. The alert sent after it must still come through
    // once the bound drops it.
    srv2->act({K::Raw, framed("{}").substr(0, 5), 0, 0, false});
    srv2->send(tapewatch::testing::alert_message("AFTER"));
    EXPECT_EQ(next(), "Row AFTER");
}

}  // namespace

namespace {

TEST_F(QuicFeed, ManyMoreStreamsThanTheConcurrentLimit) {
    auto srv = server();
    start(srv->url());
    ASSERT_EQ(next(), "Connected");
    // The server opens 1000 message streams, more than the concurrent limit. Each must yield a Row
    // within next's 5 s, and the first one missing stops the test with its index.
    srv->act({K::Flood, tapewatch::testing::alert_message("MANY"), 0, 1000});
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(next(), "Row MANY") << i;
}

}  // namespace
