/*
 * Runs the alert feed over QUIC, one connection attempt at a time. run hands a copy of the
 * consumer to run_feed_loop, which calls connect_and_consume again after each failure with the
 * reconnect delay. Each attempt is an Attempt object. It parses the URL, resolves it within the
 * bound and connects a UDP endpoint, then races the handshake against the shutdown flag. Next it
 * writes the auth line on a client-opened control stream and accepts an auth reply only if it
 * contains "ok". It then loops over server-opened uni streams, turning each first message into an
 * AlertEvent on the sender. The Attempt's connection and control stream id are shared by every
 * step after the connect.
 */
#include "tools/tapewatch-core/src/quic_consumer.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <utility>
#include <variant>

#include "platform/log/log.hpp"
#include "platform/quic/quic.hpp"
#include "platform/runtime/lookup.hpp"
#include "tools/tapewatch-core/src/feed_loop.hpp"
#include "tools/tapewatch-core/src/quic_wire.hpp"
#include "tools/tapewatch-core/src/server_message.hpp"
#include "tools/tapewatch-core/src/url_display.hpp"

namespace tapewatch::core {

namespace asio = boost::asio;
namespace rt = platform::runtime;
using asio::ip::udp;
using boost::system::error_code;
using platform::quic::Connection;
using platform::runtime::WatchReceiver;
using Duration = std::chrono::steady_clock::duration;

namespace {

using Outcome = std::expected<void, std::string>;
// With as_tuple, an operation's error code comes back as the first tuple element instead of being
// thrown. That matters when the || operator cancels the losing timer wait.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::string address_text(const udp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// For a numeric URL the host is text that inet_ntop produced in read_quic_url, so make_address
// reads it back. The same text doubles as the server name.
QuicTarget numeric_target(const QuicUrl& url) {
    return {udp::endpoint(asio::ip::make_address(url.host), url.port), url.host};
}

// The URL's host at the first address the resolver found for it.
std::expected<QuicTarget, std::string> first_target(const QuicUrl& url,
                                                    const rt::LookupResult& found) {
    // A resolver failure and an empty address list get different messages. Both show the host only
    // through display_url.
    if (!found)
        return std::unexpected(fmt::format("DNS resolution failed for '{}': {}",
                                           display_url(url.host),
                                           rt::lookup_error_text(found.error())));
    if (found->empty())
        return std::unexpected(fmt::format("No addresses found for '{}'", display_url(url.host)));
    // Only the first address is tried; later ones are never used as fallbacks.
    return QuicTarget{found->front().as<udp::endpoint>(), url.host};
}

// Resolves within the bound. The lookup runs detached: when the bound passes
// first, or the feed is torn down meanwhile, nothing waits for its answer.
asio::awaitable<std::expected<QuicTarget, std::string>> resolve_within(QuicUrl url,
                                                                       Duration bound) {
    // IP literals skip the resolver entirely.
    if (url.numeric) co_return numeric_target(url);
    auto call = rt::start_lookup(url.host, std::to_string(url.port), SOCK_DGRAM);
    // The outer result being empty means the deadline passed. The inner LookupResult can still
    // carry the resolver's own failure, which first_target reports.
    auto found = co_await call.wait_until(std::chrono::steady_clock::now() + bound);
    if (!found)
        co_return std::unexpected(
            fmt::format("DNS resolution failed for '{}': timed out", display_url(url.host)));
    co_return first_target(url, *found);
}

// The operation, or `timed_out` once the bound has passed.
template <class T>
asio::awaitable<std::expected<T, std::string>> within(
    asio::awaitable<std::expected<T, std::string>> op, Duration bound, std::string_view timed_out) {
    using namespace asio::experimental::awaitable_operators;
    // The timer starts with the full bound. A zero or negative remaining bound, as read_line and
    // handle_stream can pass, makes it expire at once.
    asio::steady_timer timer(co_await asio::this_coro::executor, bound);
    // The || operator cancels whichever side has not finished. So index 1 means the timer won and
    // `op` was abandoned. The timer's own result is ignored.
    auto r = co_await (std::move(op) || timer.async_wait(tuple_awaitable));
    // `timed_out` may be empty. read_line passes "" and then tells a timeout from a read failure
    // by the empty error text.
    if (r.index() == 1) co_return std::unexpected(std::string(timed_out));
    co_return std::get<0>(std::move(r));
}

// One attempt, on the executor the feed runs on.
class Attempt {
public:
    // Holds references only. The free function attempt keeps the object on its coroutine frame so
    // that everything it refers to outlives run().
    Attempt(const QuicConsumer& consumer, QuicConsumer::EventSender& sender, WatchReceiver& flag,
            Duration bound)
        : consumer_(consumer), sender_(sender), flag_(flag), bound_(bound) {}

    asio::awaitable<Outcome> run() {
        using namespace asio::experimental::awaitable_operators;
        auto url = read_quic_url(consumer_.url());
        if (!url) co_return std::unexpected(url.error());
        auto target = co_await resolve_within(*url, bound_);
        if (!target) co_return std::unexpected(target.error());

        // Every later await, including the flag watch in message_loop, runs on this executor.
        auto ex = co_await asio::this_coro::executor;
        // The endpoint listens on every interface of the family it talks to.
        const udp::endpoint local = target->address.address().is_v6()
                                        ? udp::endpoint(asio::ip::address_v6::any(), 0)
                                        : udp::endpoint(asio::ip::address_v4::any(), 0);
        auto connected =
            Connection::connect(ex, local, target->address, target->server_name, QUIC_ALPN);
        if (!connected) co_return std::unexpected(connected.error());
        // conn_ is an optional because a Connection exists only once connect succeeds.
        conn_.emplace(std::move(*connected));

        // The handshake, unless the flag changes first (then the attempt is
        // abandoned without a word).
        if (flag_.has_changed()) co_return Outcome{};
        // Index 0 means the flag wait finished first and the handshake was cancelled. Its error
        // code, taken from the as_tuple result, tells a real change apart from the writer having
        // gone.
        auto done = co_await (flag_.async_wait_changed(tuple_awaitable) || conn_->handshake());
        if (done.index() == 0) {
            if (std::get<0>(std::get<0>(done)) != WatchReceiver::writer_gone()) co_return Outcome{};
            // Nobody can set the flag any more: only the handshake counts.
            done.emplace<1>(co_await conn_->handshake());
        }
        // The handshake's own expected result, whichever branch filled it.
        if (auto& hs = std::get<1>(done); !hs) co_return std::unexpected(hs.error());
        platform::log::info("QUIC alerts: connected to {}", address_text(target->address));

        // The only client-opened stream. It carries the auth line, the reply and every later pong,
        // so control_ stays valid for the whole attempt.
        auto control = conn_->open_bidi_stream();
        if (!control) co_return std::unexpected(control.error());
        control_ = *control;
        if (auto sent = co_await within(conn_->write(control_, auth_line(consumer_.api_key())),
                                        bound_, "Timed out writing the QUIC auth line");
            !sent)
            co_return std::unexpected(sent.error());
        auto line = co_await read_line();
        if (!line) co_return std::unexpected(line.error());
        // The control stream is not read after the reply line; what the
        // server still sends on it must not hold the connection's window.
        conn_->discard_incoming(control_);
        // Success is judged only by the quoted text "ok" appearing anywhere in the line, e.g.
        // {"status":"ok"}. Any other reply is quoted whole in the error.
        if (line->find("\"ok\"") == std::string::npos)
            co_return std::unexpected(fmt::format("QUIC auth failed: {}", *line));
        platform::log::info("QUIC alerts: authenticated");
        // Sent once per attempt after auth. Status messages can later send Connected or
        // Disconnected again.
        sender_.send(AlertEvent{AlertEvent::Connected{}});
        co_return co_await message_loop();
    }

private:
    // The reply line, one byte per read, within one bound for the whole line.
    asio::awaitable<std::expected<std::string, std::string>> read_line() {
        // One deadline covers the whole line, and each byte's read gets only the time left.
        const auto deadline = std::chrono::steady_clock::now() + bound_;
        ReplyLineReader reader;
        for (;;) {
            char byte = 0;
            const std::span<char> one(&byte, 1);
            // A byte already buffered is taken without suspending. Only an empty buffer leads to
            // an awaited read.
            if (!conn_->try_read_exact(control_, one)) {
                auto got = co_await within(conn_->read_exact(control_, one),
                                           deadline - std::chrono::steady_clock::now(), "");
                if (!got && got.error().empty())
                    co_return std::unexpected("Timed out waiting for the QUIC auth reply");
                if (!got)
                    co_return std::unexpected(fmt::format("read_line failed: {}", got.error()));
            }
            // A newline ends the line without being stored. More than ReplyLineReader's maximum
            // gives TooLarge.
            switch (reader.take(byte)) {
                case ReplyLineReader::Step::More:
                    continue;
                case ReplyLineReader::Step::TooLarge:
                    co_return std::unexpected("Response too large");
                case ReplyLineReader::Step::Line:
                    // line() still checks UTF-8, so a complete line can fail here.
                    co_return std::move(reader).line();
            }
        }
    }

    // Each pass takes the flag first, then the next stream. While the loop
    // waits, a watch on the flag (on the same executor) wakes it.
    asio::awaitable<Outcome> message_loop() {
        auto ex = co_await asio::this_coro::executor;
        // The watch handler captures this frame's locals by reference. Its copy of `alive` lets it
        // skip them once the loop has ended, even if the handler was already queued.
        auto alive = std::make_shared<bool>(true);
        asio::cancellation_signal stop_watch;
        // watching stops a second wait being armed while one is pending. flag_usable stops
        // re-arming after an error, since that wait would complete again at once and spin.
        bool watching = false;
        bool flag_usable = true;
        auto watch_flag = [&] {
            if (watching || !flag_usable) return;
            watching = true;
            flag_.async_wait_changed(asio::bind_cancellation_slot(
                stop_watch.slot(), asio::bind_executor(ex, [&, alive](error_code ec) {
                    if (!*alive || ec == asio::error::operation_aborted) return;
                    watching = false;
                    if (ec) flag_usable = false;  // nobody can set it any more
                    // Makes the pending wait_change return, so the loop re-checks the flag.
                    conn_->wake();
                })));
        };
        Outcome outcome;
        for (;;) {
            // The flag is checked before any stream, so shutdown wins over queued messages.
            if (flag_.has_changed()) {
                // Marking the change seen means has_changed reports only later changes. A change
                // to false just loops on.
                flag_.mark_seen();
                if (flag_.current()) {
                    platform::log::info("QUIC alerts: shutdown signal");
                    // Closes with code 0 and leaves outcome as success.
                    conn_->close(0, "shutdown");
                    break;
                }
                continue;
            }
            // Each stream is handled to its end before the next is accepted, so events go out in
            // accept order.
            if (auto stream = conn_->try_accept_uni()) {
                co_await handle_stream(*stream);
                conn_->release(*stream);
                continue;
            }
            // The connection error is read only when no stream is waiting, so streams already
            // queued are handled first.
            if (auto error = conn_->error()) {
                platform::log::error("QUIC alert: uni stream accept error: {}", *error);
                outcome = std::unexpected(fmt::format("QUIC uni stream error: {}", *error));
                break;
            }
            // The watch is armed before suspending; otherwise a flag change during the wait would
            // not wake the loop.
            watch_flag();
            co_await conn_->wait_change();
        }
        *alive = false;
        stop_watch.emit(asio::cancellation_type::terminal);
        co_return outcome;
    }

    // One message stream: its first message only. A stream whose reads fail
    // (or pass the bound) is dropped without a word.
    asio::awaitable<void> handle_stream(std::int64_t id) {
        // One deadline spans both the length prefix and the payload reads.
        const auto deadline = std::chrono::steady_clock::now() + bound_;
        MessageStreamReader reader;
        // wanted() names the bytes the reader needs next, and filled() advances its state. A zero
        // length goes through Payload with an empty span straight to Done.
        while (reader.state() == MessageStreamReader::State::Length ||
               reader.state() == MessageStreamReader::State::Payload) {
            const auto into = reader.wanted();
            if (!conn_->try_read_exact(id, into)) {
                auto got =
                    co_await within(conn_->read_exact(id, into),
                                    deadline - std::chrono::steady_clock::now(), "timed out");
                // A failed or late read drops the stream silently. message_loop still releases it.
                if (!got) co_return;
            }
            reader.filled();
        }
        // A length above the reader's maximum ends the stream before any payload is read. Bytes
        // after the first message are never read.
        if (reader.state() == MessageStreamReader::State::TooLarge) {
            platform::log::warn("QUIC alert: payload too large: {} bytes", reader.length());
            co_return;
        }
        const std::string payload = std::move(reader).take_payload();
        // UTF-8 is checked before parsing, and bad text is logged only at debug level.
        if (auto bad = utf8_error(payload)) {
            platform::log::debug("QUIC alert: invalid UTF-8: {}", *bad);
            co_return;
        }
        auto message = ServerMessage::parse(payload);
        if (!message) {
            platform::log::warn("QUIC alert: failed to parse message: {} - {}",
                                message.error().text(), payload);
            co_return;
        }
        // Pings are answered on the control stream and produce no event.
        if (std::holds_alternative<ServerMessage::Ping>(message->value)) {
            // A failed or late pong is ignored: a broken connection shows at
            // the next accept.
            (void)co_await within(conn_->write(control_, PONG_LINE), bound_, "timed out");
            co_return;
        }
        // Ping returns earlier. Its empty overload exists only so the visitor covers that
        // alternative.
        std::visit([this](auto& m) { forward(m); }, message->value);
    }

    // Moves the row out of the parsed message, which is not used again.
    void forward(ServerMessage::Alert& m) {
        sender_.send(AlertEvent{AlertEvent::Row{std::move(m.data.row)}});
    }
    void forward(ServerMessage::NewsContext& m) {
        platform::log::debug("QUIC alert: received NewsContext for {}", m.data.symbol);
        sender_.send(AlertEvent{AlertEvent::News{std::move(m.data)}});
    }
    // Each status becomes a Connected or Disconnected event.
    void forward(ServerMessage::Status& m) {
        platform::log::debug("QUIC alert: status connected={}", m.connected);
        if (m.connected)
            sender_.send(AlertEvent{AlertEvent::Connected{}});
        else
            sender_.send(AlertEvent{AlertEvent::Disconnected{}});
    }
    void forward(ServerMessage::Ping&) {}

    const QuicConsumer& consumer_;
    QuicConsumer::EventSender& sender_;
    WatchReceiver& flag_;
    Duration bound_;
    // Empty until connect succeeds.
    std::optional<Connection> conn_;
    // -1 until the control stream is opened.
    std::int64_t control_ = -1;
};

asio::awaitable<Outcome> attempt(const QuicConsumer& consumer, QuicConsumer::EventSender& sender,
                                 WatchReceiver& flag, Duration bound) {
    Attempt a(consumer, sender, flag, bound);
    co_return co_await a.run();
}

}  // namespace

// Same checks as an attempt, but the lookup blocks the caller and has no time bound.
std::expected<QuicTarget, std::string> parse_quic_url(std::string_view url) {
    auto parts = read_quic_url(url);
    if (!parts) return std::unexpected(parts.error());
    if (parts->numeric) return numeric_target(*parts);
    return first_target(*parts, rt::lookup(parts->host, std::to_string(parts->port), SOCK_DGRAM));
}

QuicConsumer::QuicConsumer(std::string url, std::optional<std::string> api_key)
    : url_(std::move(url)), api_key_(std::move(api_key)) {}

// Not itself a coroutine: it builds and returns the feed loop's awaitable. The lambda holds its
// own copy of the consumer, so the task does not depend on the caller's object. Each retry calls
// connect_and_consume on that copy.
asio::awaitable<void> QuicConsumer::run(EventSender sender, FlagReceiver flag) const {
    static constexpr FeedTexts texts{"Shutdown requested, stopping QUIC alert consumer",
                                     "QUIC alert error: ", "Reconnecting to QUIC alerts..."};
    return run_feed_loop(
        texts,
        [self = *this](EventSender& tx, FlagReceiver& rx) {
            return self.connect_and_consume(tx, rx);
        },
        std::move(sender), std::move(flag), reconnect_delay_);
}

// io_timeout_ becomes the bound of every timed step in the attempt.
asio::awaitable<Outcome> QuicConsumer::connect_and_consume(EventSender& sender,
                                                           FlagReceiver& flag) const {
    // The connection's socket, timers and reads all run on the executor the
    // feed runs on (one worker of its own), so none of them overlap.
    co_return co_await attempt(*this, sender, flag, io_timeout_);
}

}  // namespace tapewatch::core
