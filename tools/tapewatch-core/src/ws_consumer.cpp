#include "tools/tapewatch-core/src/ws_consumer.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/runtime/lookup.hpp"
#include "tools/tapewatch-core/src/feed_loop.hpp"
#include "tools/tapewatch-core/src/server_message.hpp"
#include "tools/tapewatch-core/src/url_display.hpp"
#include "tools/tapewatch-core/src/ws_url.hpp"

namespace tapewatch::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using platform::runtime::WatchReceiver;

namespace {

using Outcome = std::expected<void, std::string>;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view APP_PONG = R"({"type":"Pong"})";

// The closing handshake is bounded: after a Close frame went out (ours on
// shutdown, or the library's in answer to the server's Close or to a protocol
// fault) the connection waits at most this long for the server's answer and
// for the end of its TCP stream, then it is dropped.
constexpr std::chrono::seconds CLOSING_BOUND{1};

// Our Close on shutdown can start while a read is pending. When that read then
// meets a fault of the server's (a frame that breaks the protocol) while our
// Close is still being written, the library leaves the two waiting on each
// other for good: the read for the write side, the close for the read side,
// and its own timer does not wake them. Past this bound both are cancelled.
constexpr std::chrono::milliseconds CLOSE_BACKSTOP{1500};

// The feed's TCP stream: an ordinary Beast stream whose rate policy type only
// serves to give it its own teardown (found by argument-dependent lookup in
// this namespace, and preferred over the library's, which waits without a
// limit for the server to end the TCP stream).
struct FeedRatePolicy : beast::unlimited_rate_policy {};
using FeedTcp = beast::basic_stream<tcp, asio::any_io_executor, FeedRatePolicy>;

// Teardown of a plain connection: shut the sending side, read until the
// server ends the stream or the bound passes, then close. Always completes
// without an error, so the reason the connection is closing (the server's
// Close, a protocol fault) stays the outcome of the operation that closes it.
struct PlainTeardown {
    FeedTcp& stream;
    std::unique_ptr<std::array<char, 256>> sink = std::make_unique<std::array<char, 256>>();
    bool started = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
        if (!started) {
            started = true;
            stream.expires_after(CLOSING_BOUND);
            error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        } else if (ec) {
            error_code ignored;
            stream.socket().close(ignored);
            return self.complete(error_code{});
        }
        stream.async_read_some(asio::buffer(*sink), std::move(self));
    }
};

// Teardown of a TLS connection: the TLS shutdown, within the same bound.
struct TlsTeardown {
    ssl::stream<FeedTcp>& stream;
    bool started = false;

    template <class Self>
    void operator()(Self& self, error_code = {}) {
        if (started) return self.complete(error_code{});
        started = true;
        stream.next_layer().expires_after(CLOSING_BOUND);
        stream.async_shutdown(std::move(self));
    }
};

template <class Handler>
void async_teardown(beast::role_type, FeedTcp& stream, Handler&& handler) {
    asio::async_compose<Handler, void(error_code)>(PlainTeardown{stream}, handler, stream);
}

template <class Handler>
void async_teardown(beast::role_type, ssl::stream<FeedTcp>& stream, Handler&& handler) {
    asio::async_compose<Handler, void(error_code)>(TlsTeardown{stream}, handler, stream);
}

bool is_ip_literal(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

std::string describe_close(const websocket::close_reason& cr) {
    if (cr.code == websocket::close_code::none) return "none";
    return fmt::format("code {}, reason \"{}\"", static_cast<unsigned>(cr.code),
                       std::string_view(cr.reason.data(), cr.reason.size()));
}

// The error of a failed lookup, as Asio's own resolver reports it.
error_code lookup_error(const platform::runtime::LookupError& e) {
    switch (e.code) {
        case EAI_AGAIN:
            return asio::error::host_not_found_try_again;
        case EAI_BADFLAGS:
            return asio::error::invalid_argument;
        case EAI_FAIL:
            return asio::error::no_recovery;
        case EAI_FAMILY:
            return asio::error::address_family_not_supported;
        case EAI_MEMORY:
            return asio::error::no_memory;
        case EAI_NONAME:
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
#endif
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
        case EAI_NODATA:
#endif
            return asio::error::host_not_found;
        case EAI_SERVICE:
            return asio::error::service_not_found;
        case EAI_SOCKTYPE:
            return asio::error::socket_type_not_supported;
        default:
            return error_code(e.system_error, asio::error::get_system_category());
    }
}

// Resolves within the deadline. The lookup runs detached: when the deadline
// passes first, or the feed is torn down meanwhile, nothing waits for its
// answer.
asio::awaitable<std::expected<std::vector<tcp::endpoint>, std::string>> resolve_until(
    const WsUrl& url, asio::steady_timer::time_point deadline) {
    auto call = platform::runtime::start_lookup(url.host, url.port, SOCK_STREAM);
    auto found = co_await call.wait_until(deadline);
    if (!found) co_return std::unexpected(beast::error_code(beast::error::timeout).message());
    if (!*found) co_return std::unexpected(lookup_error(found->error()).message());
    if ((*found)->empty())
        co_return std::unexpected(error_code(asio::error::host_not_found).message());
    std::vector<tcp::endpoint> endpoints;
    for (const auto& address : **found) endpoints.push_back(address.as<tcp::endpoint>());
    co_return endpoints;
}

// One connection over an established stream type: plain TCP or TLS over TCP.
template <class Ws>
class Session {
public:
    Session(Ws& ws, const WsUrl& url, WebSocketConsumer::EventSender& sender, WatchReceiver& flag)
        : ws_(ws), url_(url), sender_(sender), flag_(flag) {}

    asio::awaitable<Outcome> run() {
        const auto deadline = asio::steady_timer::clock_type::now() + WebSocketConsumer::IO_TIMEOUT;
        auto resolved = co_await resolve_until(url_, deadline);
        if (!resolved) co_return std::unexpected(resolved.error());

        auto& tcp_layer = beast::get_lowest_layer(ws_);
        tcp_layer.expires_at(deadline);
        if (auto [ec, ep] = co_await tcp_layer.async_connect(*resolved, tuple_awaitable); ec)
            co_return std::unexpected(ec.message());
        if constexpr (!std::is_same_v<typename Ws::next_layer_type, FeedTcp>) {
            auto& tls = ws_.next_layer();
            if (!is_ip_literal(url_.host))
                SSL_set_tlsext_host_name(tls.native_handle(), url_.host.c_str());
            tls.set_verify_mode(ssl::verify_peer);
            tls.set_verify_callback(ssl::host_name_verification(url_.host));
            if (auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, tuple_awaitable);
                ec)
                co_return std::unexpected(ec.message());
        }

        // The request carries what the URL says and nothing else.
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = WebSocketConsumer::IO_TIMEOUT;  // also bounds the closing
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        ws_.set_option(limits);
        websocket::response_type response;
        if (auto [ec] = co_await ws_.async_handshake(response, url_.host_header, url_.target,
                                                     tuple_awaitable);
            ec)
            co_return std::unexpected(ec.message());
        tcp_layer.expires_never();

        const bool keepalive =
            WebSocketConsumer::set_tcp_keepalive(tcp_layer.socket().native_handle());
        // The status as its number and standard reason phrase, whatever
        // phrase the server wrote.
        platform::log::info("WebSocket connected (status: {} {}, TCP keepalive: {})",
                            response.result_int(),
                            beast::http::obsolete_reason(response.result()),
                            keepalive ? "enabled" : "unavailable");
        sender_.send(AlertEvent{AlertEvent::Connected{}});

        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            switch (kind) {
            case websocket::frame_type::ping:
                platform::log::info("Received WS ping, sending WS pong");  // the stream answers
                break;
            case websocket::frame_type::pong:
                platform::log::debug("Received WebSocket pong");
                break;
            case websocket::frame_type::close:
                on_server_close();
                break;
            }
        });
        co_return co_await read_loop();
    }

private:
    // The session runs on the feed task's executor, one thread. While a read
    // is pending, a watch on the flag (on the same executor) starts the
    // closing at once; the read then ends with the close. Whenever a read
    // ends, the flag is tested first.
    asio::awaitable<Outcome> read_loop() {
        auto ex = co_await asio::this_coro::executor;
        auto alive = std::make_shared<bool>(true);
        auto [close_tx, close_rx] = platform::runtime::channel<bool>();
        asio::cancellation_signal stop_watch, stop_read, stop_close;
        bool reading = false, close_pending = false;
        asio::steady_timer backstop(ex);
        std::function<void()> watch_flag = [&, alive] {
            flag_.async_wait_changed(asio::bind_cancellation_slot(
                stop_watch.slot(), asio::bind_executor(ex, [&, alive](error_code ec) {
                    // A gone writer can stop nobody: the loop just reads on.
                    if (ec || !*alive || closing_) return;
                    flag_.mark_seen();
                    if (!flag_.current()) return watch_flag();
                    begin_close();
                    close_pending = true;
                    ws_.async_close(websocket::close_reason{},
                                    asio::bind_cancellation_slot(
                                        stop_close.slot(),
                                        asio::bind_executor(ex, [&, alive](error_code) {
                                            if (!*alive) return;
                                            close_pending = false;
                                            close_tx.send(true);
                                        })));
                    backstop.expires_after(CLOSE_BACKSTOP);
                    backstop.async_wait(asio::bind_executor(ex, [&, alive](error_code ec) {
                        if (ec || !*alive) return;
                        if (reading) stop_read.emit(asio::cancellation_type::terminal);
                        if (close_pending) stop_close.emit(asio::cancellation_type::terminal);
                    }));
                })));
        };
        watch_flag();
        Outcome outcome;
        for (;;) {
            if (flag_.has_changed()) {
                flag_.mark_seen();
                if (flag_.current()) {
                    begin_close();
                    co_await ws_.async_close(websocket::close_reason{}, tuple_awaitable);
                    break;
                }
            }
            buffer_.clear();
            reading = true;
            auto [ec, n] = co_await ws_.async_read(
                buffer_, asio::bind_cancellation_slot(stop_read.slot(), tuple_awaitable));
            reading = false;
            if (closing_) {
                // Started by the watch while the read was pending.
                co_await close_rx.async_wait_ready(tuple_awaitable);
                break;
            }
            if (flag_.has_changed() && flag_.current()) continue;  // the flag wins
            if (auto end = handle_item(ec)) {
                outcome = std::unexpected(std::move(*end));
                break;
            }
            if (pong_due_) co_await answer_pending();
        }
        *alive = false;
        stop_watch.emit(asio::cancellation_type::terminal);
        backstop.cancel();
        if (closing_) {
            beast::error_code ignored;
            beast::get_lowest_layer(ws_).socket().close(ignored);
        }
        co_return outcome;
    }

    // Our Close goes out; the server's answer is awaited only within the
    // closing bound.
    void begin_close() {
        closing_ = true;
        platform::log::info("Shutdown signal received, closing WebSocket");
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = CLOSING_BOUND;
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        ws_.set_option(limits);
    }

    // A Close frame arrived while a read was pending. The stream answers it
    // and tears the connection down within the closing bound; however the
    // read then ends, the attempt ends as closed by the server. The answer
    // to our own Close on shutdown is not logged.
    void on_server_close() {
        if (closing_ || server_closed_) return;
        server_closed_ = true;
        platform::log::info("Alert WS: received Close frame from server: {}",
                            describe_close(ws_.reason()));
        beast::get_lowest_layer(ws_).expires_after(CLOSING_BOUND);  // bounds the answer
    }

    // The ending error, or nothing when the connection stays open.
    std::optional<std::string> handle_item(error_code ec) {
        if (server_closed_) return "Connection closed by server";
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
            return "WebSocket stream ended";
        if (ec) return fmt::format("WebSocket receive error: {}", ec.message());
        if (ws_.got_binary()) {
            platform::log::debug("Received binary message (ignored)");
            return std::nullopt;
        }
        const auto data = buffer_.cdata();
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        auto message = ServerMessage::parse(text);
        if (!message) {
            platform::log::warn("Failed to parse WebSocket message: {} - {}",
                                message.error().text(), text);
            return std::nullopt;
        }
        std::visit([this](auto& m) { forward(m); }, message->value);
        return std::nullopt;
    }

    void forward(ServerMessage::Alert& m) {
        sender_.send(AlertEvent{AlertEvent::Row{std::move(m.data.row)}});
    }
    void forward(ServerMessage::NewsContext& m) {
        platform::log::debug("Received NewsContext for {}", m.data.symbol);
        sender_.send(AlertEvent{AlertEvent::News{std::move(m.data)}});
    }
    void forward(ServerMessage::Status& m) {
        platform::log::debug("Received status: connected={}", m.connected);
        if (m.connected)
            sender_.send(AlertEvent{AlertEvent::Connected{}});
        else
            sender_.send(AlertEvent{AlertEvent::Disconnected{}});
    }
    void forward(ServerMessage::Ping&) {
        platform::log::info("Received app-level ping, sending text pong");
        pong_due_ = true;
    }

    // Sends the text pong owed for an app-level ping; a failure is ignored
    // (a broken connection shows at the next read).
    asio::awaitable<void> answer_pending() {
        pong_due_ = false;
        auto& tcp_layer = beast::get_lowest_layer(ws_);
        tcp_layer.expires_after(WebSocketConsumer::IO_TIMEOUT);
        ws_.text(true);
        co_await ws_.async_write(asio::buffer(APP_PONG.data(), APP_PONG.size()), tuple_awaitable);
        tcp_layer.expires_never();
    }

    Ws& ws_;
    const WsUrl& url_;
    WebSocketConsumer::EventSender& sender_;
    WatchReceiver& flag_;
    beast::flat_buffer buffer_;
    bool pong_due_ = false;
    bool closing_ = false;
    bool server_closed_ = false;
};

// One attempt, on the executor of the feed's task: the socket, its timers and
// the flag's watch all complete there, one handler at a time.
asio::awaitable<Outcome> attempt(WsUrl url, WebSocketConsumer::EventSender& sender,
                                 WatchReceiver& flag) {
    auto ex = co_await asio::this_coro::executor;
    if (!url.tls) {
        websocket::stream<FeedTcp> ws(ex);
        co_return co_await Session(ws, url, sender, flag).run();
    }
    ssl::context tls(ssl::context::tls_client);
    error_code ec;
    tls.set_default_verify_paths(ec);  // honours SSL_CERT_FILE and SSL_CERT_DIR
    if (ec) co_return std::unexpected(ec.message());
    websocket::stream<ssl::stream<FeedTcp>> ws(ex, tls);
    co_return co_await Session(ws, url, sender, flag).run();
}

}  // namespace

WebSocketConsumer::WebSocketConsumer(std::string url) : url_(std::move(url)) {}

asio::awaitable<void> WebSocketConsumer::run(EventSender sender, FlagReceiver flag) const {
    static constexpr FeedTexts texts{"Shutdown requested, stopping WebSocket consumer",
                                     "WebSocket error: ", "Reconnecting to WebSocket..."};
    return run_feed_loop(
        texts,
        [self = *this](EventSender& tx, FlagReceiver& rx) {
            return self.connect_and_consume(tx, rx);
        },
        std::move(sender), std::move(flag), reconnect_delay_);
}

asio::awaitable<Outcome> WebSocketConsumer::connect_and_consume(EventSender& sender,
                                                                FlagReceiver& flag) const {
    platform::log::info("Connecting to WebSocket: {}", display_url(url_));
    auto url = parse_ws_url(url_);
    if (!url) co_return std::unexpected(url.error());
    co_return co_await attempt(*url, sender, flag);
}

bool WebSocketConsumer::set_tcp_keepalive(int fd) {
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const int idle = static_cast<int>(KEEPALIVE_IDLE.count());
    const int interval = static_cast<int>(KEEPALIVE_INTERVAL.count());
    return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0;
}

}  // namespace tapewatch::core
