#include "tests/ws/test_server.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <thread>
#include <variant>

#include "platform/runtime/runtime.hpp"
#include "tests/support/event_log.hpp"

namespace tapewatch::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
// Awaited operations return their error code in a tuple instead of throwing, so each failure below
// is a checked value.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
}

// Placeholders fill in order: symbol, then tier twice, for tier and tier_display; doubled braces
// are literal JSON braces for fmt.
std::string alert_message(const std::string& symbol, const std::string& tier) {
    return fmt::format(
        R"({{"type":"Alert","data":{{"timestamp":"2024-03-15T14:30:00+00:00","symbol":"{}",)"
        R"("alert_type":"hod_break","alert_type_code":"H","alert_type_display":"HOD Break",)"
        R"("price":187.25,"move_amount":0.35,"move_percent":1.85,"volume":1250000,)"
        R"("volume_display":"1.2M","volume_ratio":3.4,"tier":"{}","tier_display":"{}",)"
        R"("details":"Break #2 above 186.90","recommendation":"TAKE","confidence_score":0.82,)"
        R"("reasoning":["Strong volume","Clean break"],"company_name":"Example Corp",)"
        R"("sector":"Technology","float_shares":15000000}}}})",
        symbol, tier, tier);
}

// has_breaking_news is written as a bare JSON boolean, and the symbol is used again to begin the
// headline.
std::string news_message(const std::string& symbol, bool breaking) {
    return fmt::format(
        R"({{"type":"NewsContext","data":{{"symbol":"{}","timestamp":"2024-03-15T14:29:00+00:00",)"
        R"("has_breaking_news":{},"articles":[{{"provider":"wire","article_id":"a1",)"
        R"("headline":"{} announces results","article_time":"2024-03-15T14:28:00+00:00",)"
        R"("matched_keywords":["results"]}}],"lookback_minutes":30,"keywords":["results"],)"
        R"("news_sentiment":0.6}}}})",
        symbol, breaking ? "true" : "false", symbol);
}

// For true this yields {"type":"Status","data":{"connected":true}}.
std::string status_message(bool connected) {
    return fmt::format(R"({{"type":"Status","data":{{"connected":{}}}}})",
                       connected ? "true" : "false");
}

struct TestServer::Impl {
    Options options;
    EventLog events;
    mutable std::mutex mu;  // guards connections
    // Counts sessions whose HTTP request was read, even if the upgrade then fails.
    int connections = 0;
    // Engaged only when cert_file was given; url uses it to choose wss or ws.
    std::optional<ssl::context> tls;
    std::uint16_t port = 0;
    // act sends from the test thread; sessions take actions from actions_rx one at a time.
    std::optional<platform::runtime::Sender<ServerAction>> actions_tx;
    std::optional<platform::runtime::Receiver<ServerAction>> actions_rx;
    // Set by the destructor: sessions drop their connection, the accept loop
    // ends and stops the context.
    std::optional<platform::runtime::WatchSender> stopping;
    std::optional<platform::runtime::WatchReceiver> stopping_rx;
    // Points at the accept loop's local acceptor while the loop runs, so the destructor's posted
    // handler can close it; null otherwise.
    tcp::acceptor* acceptor = nullptr;
    // Declared last among the members the sessions use: destroyed first, so
    // that the coroutines it still holds go before what they refer to.
    asio::io_context io;
    std::thread thread;

    void record(std::string event) { events.record(std::move(event)); }

    // The acceptor is moved into the coroutine frame, so it lives exactly as long as the loop. A
    // failed TLS handshake is logged and the next client is accepted.
    asio::awaitable<void> accept_loop(tcp::acceptor listener) {
        acceptor = &listener;
        for (;;) {
            auto [ec, socket] = co_await listener.async_accept(tuple_awaitable);
            // An accept error, such as the destructor closing the acceptor, or a stop already
            // signalled ends the loop.
            if (ec || stopping_rx->current()) break;
            if (tls) {
                websocket::stream<ssl::stream<beast::tcp_stream>> ws(std::move(socket), *tls);
                auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server,
                                                                      tuple_awaitable);
                if (hec) {
                    record("tls-failed " + hec.message());
                    continue;
                }
                co_await session(ws);
            } else {
                websocket::stream<beast::tcp_stream> ws(std::move(socket));
                co_await session(ws);
            }
        }
        acceptor = nullptr;
        // Stopping io makes run return on the server thread, so the destructor's join can finish.
        io.stop();
    }

    template <class Ws>
    asio::awaitable<void> session(Ws& ws) {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        // The request is read separately before the upgrade so its target and header names can be
        // logged; the parsed request is then passed to async_accept.
        if (auto [ec, n] =
                co_await http::async_read(ws.next_layer(), buffer, request, tuple_awaitable);
            ec)
            co_return;
        {
            std::lock_guard lock(mu);
            ++connections;
        }
        record("connect");
        record("request " + std::string(request.target()));
        for (const auto& field : request) record("header " + std::string(field.name_string()));
        if (auto [ec] = co_await ws.async_accept(request, tuple_awaitable); ec) co_return;
        // Beast calls this for control frames received during a read; only pongs are logged, with
        // their payload.
        ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) record("pong " + std::string(payload));
        });

        // ended becomes true once the reader coroutine stops, whether on error, Close or
        // disconnect.
        auto [ended_tx, ended_rx] = platform::runtime::watch(false);
        // Shared with the reader by reference, so a Close this server started is not logged as the
        // client's.
        bool server_closed = false;
        asio::co_spawn(
            io,
            [&, ended = std::move(ended_tx)]() mutable -> asio::awaitable<void> {
                beast::flat_buffer in;
                for (;;) {
                    auto [ec, n] = co_await ws.async_read(in, tuple_awaitable);
                    // error::closed means a Close frame arrived; its code comes from ws.reason(),
                    // and close none is logged when it carried no code.
                    if (ec == websocket::error::closed && !server_closed) {
                        const auto& cr = ws.reason();
                        record(cr.code == websocket::close_code::none
                                   ? std::string("close none")
                                   : fmt::format("close {}", static_cast<unsigned>(cr.code)));
                    }
                    if (ec) break;
                    const auto data = in.cdata();
                    std::string text(static_cast<const char*>(data.data()), data.size());
                    // Text messages log their content, binary ones only their size, e.g. a 3-byte
                    // binary message logs binary 3.
                    record(ws.got_text() ? "text " + text : fmt::format("binary {}", text.size()));
                    // Cleared so the next message does not append to this one.
                    in.clear();
                }
                record("gone");
                ended.set(true);
            },
            asio::detached);

        // Copied per connection, so every client gets the full on_connect list before any queued
        // action.
        std::deque<ServerAction> pending(options.on_connect.begin(), options.on_connect.end());
        for (;;) {
            // Checked before each action; closing the socket also fails the reader's pending read,
            // which ends it.
            if (stopping_rx->current()) {
                error_code ignored;
                beast::get_lowest_layer(ws).socket().close(ignored);
                break;
            }
            if (pending.empty()) {
                using namespace asio::experimental::awaitable_operators;
                if (ended_rx.has_changed()) break;
                // Resumes on whichever comes first: a queued action, the reader ending, or a stop;
                // the || operator cancels the other two waits.
                co_await (actions_rx->async_wait_ready(tuple_awaitable) ||
                          ended_rx.async_wait_changed(tuple_awaitable) ||
                          stopping_rx->async_wait_changed(tuple_awaitable));
                if (ended_rx.has_changed()) break;
                // Finds nothing when a stop caused the wake-up, which the loop top then handles.
                if (auto a = actions_rx->try_receive()) pending.push_back(std::move(*a));
                continue;
            }
            ServerAction a = std::move(pending.front());
            pending.pop_front();
            // Set before the Close is sent, so the reader does not log the client's reply as a
            // client-initiated close.
            if (a.kind == ServerAction::Kind::Close) server_closed = true;
            co_await perform(ws, a);
        }
        // Lets the reader finish with the stream before it goes away.
        while (!ended_rx.has_changed()) co_await ended_rx.async_wait_changed(tuple_awaitable);
    }

    template <class Ws>
    asio::awaitable<void> perform(Ws& ws, const ServerAction& a) {
        using K = ServerAction::Kind;
        switch (a.kind) {
            case K::Text:
            case K::Binary:
                // Each write sets the message type first, so Text and Binary share one path.
                ws.text(a.kind == K::Text);
                co_await ws.async_write(asio::buffer(a.payload), tuple_awaitable);
                break;
            case K::Ping:
                co_await ws.async_ping(websocket::ping_data(a.payload), tuple_awaitable);
                break;
            case K::Close: {
                websocket::close_reason cr;
                // A close_code of 0 sends a Close without a code; otherwise the payload becomes
                // the reason.
                if (a.close_code != 0)
                    cr = websocket::close_reason(static_cast<websocket::close_code>(a.close_code),
                                                 a.payload);
                co_await ws.async_close(cr, tuple_awaitable);
                break;
            }
            case K::Drop: {
                error_code ignored;
                // Ends the TCP connection without a Close frame, so the client sees an abrupt
                // disconnect.
                beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
                beast::get_lowest_layer(ws).socket().close(ignored);
                break;
            }
            case K::Flood:
                co_await flood(ws, a);
                break;
            case K::Sleep: {
                // count is taken as milliseconds and delays this session's later actions.
                asio::steady_timer t(io, std::chrono::milliseconds(a.count));
                co_await t.async_wait(tuple_awaitable);
                break;
            }
        }
    }

    // Writes `count` unmasked text frames straight to the layer under the
    // WebSocket, in large batches, so the server is never the slow side.
    template <class Ws>
    asio::awaitable<void> flood(Ws& ws, const ServerAction& a) {
        std::string frame;
        // 0x81 is FIN plus the text opcode; lengths of 126 and up use the 16-bit form, 65536 and
        // up the 64-bit form, both big-endian, e.g. 200 bytes gives 81 7E 00 C8.
        frame.push_back(static_cast<char>(0x81));
        const std::size_t n = a.payload.size();
        if (n < 126) {
            frame.push_back(static_cast<char>(n));
        } else if (n < 65536) {
            frame.push_back(static_cast<char>(126));
            frame.push_back(static_cast<char>(n >> 8));
            frame.push_back(static_cast<char>(n & 0xff));
        } else {
            frame.push_back(static_cast<char>(127));
            for (int shift = 56; shift >= 0; shift -= 8)
                frame.push_back(static_cast<char>((n >> shift) & 0xff));
        }
        frame += a.payload;
        // Batches about 1 MiB, at least one frame: a 1000-byte payload makes 1004-byte frames,
        // 1044 per batch.
        const std::size_t per_batch = std::max<std::size_t>(1, (1 << 20) / frame.size());
        std::string batch;
        for (std::size_t i = 0; i < per_batch; ++i) batch += frame;
        for (std::size_t sent = 0; sent < a.count;) {
            // The final batch sends only the k frames still due, so exactly count frames go out.
            const std::size_t k = std::min(per_batch, a.count - sent);
            auto [ec, w] = co_await asio::async_write(
                ws.next_layer(), asio::buffer(batch.data(), k * frame.size()), tuple_awaitable);
            // A write error ends the flood without logging anything.
            if (ec) co_return;
            sent += k;
        }
    }
};

std::expected<std::unique_ptr<TestServer>, std::string> TestServer::start(Options options) {
    auto impl = std::make_unique<Impl>();
    auto [tx, rx] = platform::runtime::channel<ServerAction>();
    impl->actions_tx.emplace(std::move(tx));
    impl->actions_rx.emplace(std::move(rx));
    auto [stop_tx, stop_rx] = platform::runtime::watch(false);
    impl->stopping.emplace(std::move(stop_tx));
    impl->stopping_rx.emplace(std::move(stop_rx));
    if (!options.cert_file.empty()) {
        impl->tls.emplace(ssl::context::tls_server);
        error_code ec;
        impl->tls->use_certificate_chain_file(options.cert_file, ec);
        if (!ec) impl->tls->use_private_key_file(options.key_file, ssl::context::pem, ec);
        if (ec) return std::unexpected("TLS set-up failed: " + ec.message());
    }
    // Built before options is moved into impl, since it reads options.port.
    const tcp::endpoint where(asio::ip::make_address("127.0.0.1"), options.port);
    impl->options = std::move(options);
    tcp::acceptor acceptor(impl->io);
    error_code ec;
    acceptor.open(where.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(where, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected("listen failed: " + ec.message());
    impl->port = acceptor.local_endpoint().port();
    Impl* raw = impl.get();
    // The loop is queued before the thread starts, so run has work and does not return at once.
    asio::co_spawn(raw->io, raw->accept_loop(std::move(acceptor)), asio::detached);
    raw->thread = std::thread([raw] { raw->io.run(); });
    return std::unique_ptr<TestServer>(new TestServer(std::move(impl)));
}

TestServer::TestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestServer::~TestServer() {
    // Wakes sessions waiting on actions or the reader, and stops them before their next action.
    impl_->stopping->set(true);
    // Posted so the close runs on the io thread that owns the acceptor; it fails the pending
    // accept and ends the loop.
    asio::post(impl_->io, [impl = impl_.get()] {
        if (impl->acceptor) impl->acceptor->close();
    });
    impl_->thread.join();
}

std::uint16_t TestServer::port() const { return impl_->port; }

std::string TestServer::url(const std::string& path_and_query) const {
    return fmt::format("{}://127.0.0.1:{}{}", impl_->tls ? "wss" : "ws", impl_->port,
                       path_and_query);
}

// May be called from the test thread; the session picks the action up the next time it waits.
void TestServer::act(ServerAction action) { impl_->actions_tx->send(std::move(action)); }

std::optional<std::string> TestServer::next_event(std::chrono::milliseconds timeout) {
    return impl_->events.next(timeout);
}

std::optional<std::string> TestServer::wait_for(const std::string& prefix,
                                                std::chrono::milliseconds timeout) {
    return impl_->events.wait_for(prefix, timeout);
}

int TestServer::connections() const {
    // Locked because sessions increment the count on the server thread.
    std::lock_guard lock(impl_->mu);
    return impl_->connections;
}

}  // namespace tapewatch::testing
