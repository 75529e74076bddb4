/*
 * Runs a QUIC server on one UDP socket, driven by a single io_context thread. It turns incoming
 * datagrams into per-connection Core objects and scripted actions into streams. receive() drains
 * the socket and hands each datagram to packet(), which feeds the current connection or accepts a
 * new one and spawns session() for it; each touched Core is flushed once per batch. session()
 * waits for the handshake and the client's first bidirectional stream, reads and answers the auth
 * line, queues actions and starts play(), which works through the queue until the connection ends.
 * Public calls post work onto that thread; only the event log, the atomic connection count and the
 * port and endpoint set before the thread starts are read from other threads.
 */
#include "tests/quic/test_server.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <list>
#include <thread>
#include <vector>

#include "platform/quic/core.hpp"
#include "tests/support/event_log.hpp"
#include "tools/tapewatch-core/src/quic_wire.hpp"

namespace tapewatch::testing {

namespace asio = boost::asio;
using asio::ip::udp;
using platform::quic::detail::Core;

// Example: "{}" becomes 00 00 00 02 followed by '{' '}'.
std::string framed(const std::string& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
    return out + payload;
}

namespace {

// as_tuple makes an await return the error code instead of throwing, so a cancelled timer simply
// resumes the loop that waited on it.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// One client connection and what is still to be played on it.
struct Conn {
    // The timer expires at time_point::max, so a wait on it ends only through cancel(). act(), a
    // newer connection, the end of session() and the destructor cancel it to wake play(). The
    // expiry stays at max, so the next wait blocks again.
    explicit Conn(asio::io_context& io) : wake(io, asio::steady_timer::time_point::max()) {}
    std::shared_ptr<Core> core;
    std::deque<QuicAction> actions;
    bool authenticated = false;
    // Control and StopControl actions do nothing while this is unset.
    std::optional<std::int64_t> control;  // the client's stream, once it opened it
    asio::steady_timer wake;              // cancelled when an action is queued or the server stops
};

}  // namespace

// Coroutines hold a shared_ptr from shared_from_this, which keeps Impl alive while they are
// suspended.
struct QuicTestServer::Impl : std::enable_shared_from_this<Impl> {
    Options options;
    EventLog events;
    // Atomic because connections() reads it from the caller's thread.
    std::atomic<int> connections{0};
    std::uint16_t port = 0;
    asio::io_context io;
    std::shared_ptr<udp::socket> socket;
    udp::endpoint local;
    // current is the newest connection: packets from its address skip the accept path, and it
    // receives act() calls. all holds weak references so the destructor can reach every connection
    // without keeping any alive.
    std::shared_ptr<Conn> current;
    std::list<std::weak_ptr<Conn>> all;
    std::deque<QuicAction> pending;  // queued before a connection authenticated
    bool stopping = false;
    std::thread thread;

    // Waits for readability, then reads with MSG_DONTWAIT until recvfrom fails (would block), so
    // one wakeup takes a whole burst. The handler re-arms itself at the end but returns without
    // re-arming on error or stop, which ends reading once the socket closes.
    void receive() {
        socket->async_wait(udp::socket::wait_read, [this](boost::system::error_code ec) {
            if (ec || stopping) return;
            std::uint8_t buf[65536];
            std::vector<std::shared_ptr<Core>> due;
            for (;;) {
                udp::endpoint from;
                // len starts at the endpoint's capacity; recvfrom writes back the real address
                // size, which resize applies.
                socklen_t len = static_cast<socklen_t>(from.capacity());
                const auto n = ::recvfrom(socket->native_handle(), buf, sizeof buf, MSG_DONTWAIT,
                                          from.data(), &len);
                if (n < 0) break;
                from.resize(len);
                // Duplicates are dropped only against the last entry: packets for A, A, B give {A,
                // B}, but A, B, A give {A, B, A}, and A is flushed twice.
                if (auto core = packet(from, {buf, static_cast<std::size_t>(n)});
                    core && (due.empty() || due.back() != core))
                    due.push_back(std::move(core));
            }
            for (auto& core : due) core->flush();  // once for all the packets read
            receive();
        });
    }

    // The connection that took the packet, when a flush is due on it.
    std::shared_ptr<Core> packet(const udp::endpoint& from, std::span<const std::uint8_t> data) {
        if (current && current->core->remote() == from)
            return current->core->take_packet(data) ? current->core : nullptr;
        // Any other sender must present a packet ngtcp2_accept takes as the start of a new
        // connection; anything else is dropped.
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return nullptr;
        auto conn = std::make_shared<Conn>(io);
        conn->core = std::make_shared<Core>(io.get_executor(), socket, local, from);
        platform::quic::detail::TransportSettings settings;
        settings.idle_timeout = options.idle_timeout;
        if (auto ok = conn->core->start_server(hd, options.cert_file, options.key_file,
                                               options.alpn, settings);
            !ok) {
            events.record("gone " + ok.error());
            return nullptr;
        }
        conn->core->on_stream_close = [this](std::int64_t id, bool coded, std::uint64_t code) {
            if (coded && (id & 1) == 1)  // a stream the server opened
                events.record(fmt::format("stream {} stopped {}", id, code));
        };
        // The new connection replaces current, so pending and later act() actions go to it. The
        // old connection's play() is woken to recheck its state.
        if (current) current->wake.cancel();
        current = conn;
        all.push_back(conn);
        // session() starts on the same io thread, so it runs only after this handler returns and
        // the first packet has been taken.
        asio::co_spawn(io, session(conn), asio::detached);
        return conn->core->take_packet(data) ? conn->core : nullptr;
    }

    // Bytes up to a line feed on a stream; nullopt when it ends first.
    static asio::awaitable<std::optional<std::string>> read_line(std::shared_ptr<Core> core,
                                                                 std::int64_t id) {
        // Reads one byte at a time and waits on wait_change when none is ready. A partial line is
        // discarded when the read side ends or the connection fails.
        std::string line;
        for (;;) {
            char c = 0;
            if (core->take(id, {&c, 1}) == 1) {
                if (c == '\n') co_return line;
                line.push_back(c);
                continue;
            }
            if (core->read_end(id) || core->error()) co_return std::nullopt;
            co_await core->wait_change();
        }
    }

    asio::awaitable<void> session(std::shared_ptr<Conn> conn) {
        auto self = shared_from_this();
        auto core = conn->core;
        auto ended = [&] { return core->error().has_value() || stopping; };
        while (!core->handshake_done() && !ended()) co_await core->wait_change();
        std::optional<std::int64_t> control;
        if (!ended()) {
            ++connections;
            events.record("connect");
            // The first bidirectional stream the client opens becomes the control stream.
            while (!ended() && !(control = core->next_incoming_bidi()))
                co_await core->wait_change();
        }
        if (control) {
            conn->control = control;
            if (auto line = co_await read_line(core, *control)) {
                events.record("auth " + *line);
                // No reply at all is sent when auth_reply is unset, even for a wrong key. With
                // required_key "k1", the line plus its line feed must equal auth_line("k1");
                // otherwise the error line replaces the reply.
                std::optional<std::string> reply = options.auth_reply;
                if (reply && options.required_key &&
                    *line + "\n" != core::auth_line(options.required_key))
                    reply = "{\"status\":\"error\",\"message\":\"invalid api key\"}\n";
                if (reply) (void)core->queue_write(*control, *reply, false);
                // Set even after an error reply, so actions still play on that connection.
                conn->authenticated = true;
                for (auto& a : options.on_auth) conn->actions.push_back(a);
                // Pending actions go to this connection only if it is still the current one, and
                // only after on_auth.
                if (conn == current)
                    while (!pending.empty()) {
                        conn->actions.push_back(std::move(pending.front()));
                        pending.pop_front();
                    }
                // play() runs alongside this loop, which keeps logging further control lines until
                // the stream ends.
                asio::co_spawn(io, play(conn), asio::detached);
                while (auto more = co_await read_line(core, *control))
                    events.record("control " + *more);
            }
        }
        while (!ended()) co_await core->wait_change();
        // Wakes play() so it sees the error or stop and returns.
        conn->wake.cancel();
        if (stopping) co_return;
        // A peer close with an application code is logged with its code and reason. Any other end
        // logs the error, or "closed" when there is none.
        if (const auto& pc = core->peer_close(); pc && pc->application)
            events.record(fmt::format("close {} {}", pc->code, pc->reason));
        else
            events.record("gone " + core->error().value_or("closed"));
    }

    asio::awaitable<std::optional<std::int64_t>> open_stream(const std::shared_ptr<Core>& core,
                                                             bool bidi = false) {
        for (;;) {
            if (core->error() || stopping) co_return std::nullopt;
            if (auto id = bidi ? core->open_bidi() : core->open_uni()) co_return *id;
            // wait_change covers both new stream credit and the connection failing, which the
            // check above then catches.
            co_await core->wait_change();  // until the client allows more streams
        }
    }

    // Records when the stream's queued bytes have all been taken (acknowledged
    // flow credit let them out), unless the connection ends first.
    asio::awaitable<void> written(std::shared_ptr<Core> core, std::int64_t id, std::size_t n) {
        auto self = shared_from_this();
        // The byte count n only labels the event; completion is judged by write_done on the
        // stream.
        while (!core->write_done(id)) {
            if (core->error() || stopping || core->write_error(id)) co_return;
            co_await core->wait_change();
        }
        events.record(fmt::format("control written {}", n));
    }

    asio::awaitable<void> play(std::shared_ptr<Conn> conn) {
        auto self = shared_from_this();
        auto core = conn->core;
        using K = QuicAction::Kind;
        for (;;) {
            if (core->error() || stopping) co_return;
            if (conn->actions.empty()) {
                (void)co_await conn->wake.async_wait(tuple_awaitable);
                continue;
            }
            QuicAction a = std::move(conn->actions.front());
            conn->actions.pop_front();
            switch (a.kind) {
                case K::Message:
                case K::Raw:
                case K::Flood: {
                    // Flood writes count copies, Message and Raw one each. Raw is sent unframed
                    // and closes the stream only if finish is set; Message and Flood always close
                    // theirs.
                    const std::size_t copies = a.kind == K::Flood ? a.count : 1;
                    const std::string bytes = a.kind == K::Raw ? a.payload : framed(a.payload);
                    // As many streams as the client allows at a time, sent together.
                    for (std::size_t i = 0; i < copies; ++i) {
                        std::optional<std::int64_t> id;
                        if (auto opened = core->open_uni()) {
                            id = *opened;
                        } else {
                            // Flushing first puts the queued streams on the wire so the client can
                            // see them and grant more stream credit.
                            core->flush();
                            id = co_await open_stream(core);
                            if (!id) co_return;
                        }
                        (void)core->queue_write(*id, bytes, a.kind != K::Raw || a.finish, false);
                    }
                    core->flush();
                    break;
                }
                case K::Bidi: {
                    for (std::size_t i = 0; i < a.count; ++i) {
                        auto id = core->open_bidi();
                        if (!id) {
                            core->flush();  // what is queued makes room for more
                            auto later = co_await open_stream(core, true);
                            if (!later) co_return;
                            id = *later;
                        }
                        (void)core->queue_write(*id, a.payload, a.finish, false);
                    }
                    core->flush();
                    break;
                }
                case K::Control: {
                    // The control stream is left open, and written() logs once all of the bytes
                    // have been taken.
                    if (!conn->control) break;
                    (void)core->queue_write(*conn->control, a.payload, false);
                    asio::co_spawn(io, written(core, *conn->control, a.payload.size()),
                                   asio::detached);
                    break;
                }
                case K::StopControl:
                    if (conn->control) core->release(*conn->control);
                    break;
                case K::Close:
                    core->close(a.code, a.payload);
                    break;
                case K::Silent:
                    core->shut_down();  // neither answers nor acknowledges any more
                    break;
                case K::Sleep: {
                    // Only this connection's play() pauses; the io thread goes on serving other
                    // work.
                    asio::steady_timer t(io, std::chrono::milliseconds(a.count));
                    (void)co_await t.async_wait(tuple_awaitable);
                    break;
                }
            }
        }
    }
};

// Binding happens before the thread starts, so address and bind errors return straight to the
// caller. Port 0 resolves through local_endpoint. The buffer-size requests are not checked for
// errors.
std::expected<std::unique_ptr<QuicTestServer>, std::string> QuicTestServer::start(Options options) {
    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    impl->socket = std::make_shared<udp::socket>(impl->io);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(impl->options.host, ec);
    if (ec) return std::unexpected(ec.message());
    const udp::endpoint at(address, impl->options.port);
    impl->socket->open(at.protocol(), ec);
    if (!ec) impl->socket->bind(at, ec);
    if (ec) return std::unexpected(ec.message());
    impl->socket->set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ec);
    impl->socket->set_option(asio::socket_base::send_buffer_size(4 * 1024 * 1024), ec);
    impl->local = impl->socket->local_endpoint();
    impl->port = impl->local.port();
    impl->receive();
    // A raw pointer is safe here because the destructor joins the thread before impl_ is released.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->io.run(); });
    return std::unique_ptr<QuicTestServer>(new QuicTestServer(std::move(impl)));
}

QuicTestServer::QuicTestServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Shutdown runs on the io thread, so connection state is only ever changed there. Closing the
// socket ends the receive loop, and join waits until io.run() returns.
QuicTestServer::~QuicTestServer() {
    Impl* raw = impl_.get();
    asio::post(raw->io, [raw] {
        raw->stopping = true;
        for (auto& w : raw->all)
            if (auto c = w.lock()) {
                c->core->shut_down();
                c->wake.cancel();
            }
        raw->current.reset();
        raw->all.clear();
        boost::system::error_code ignored;
        raw->socket->close(ignored);
    });
    raw->thread.join();
}

std::uint16_t QuicTestServer::port() const { return impl_->port; }
std::string QuicTestServer::url() const {
    if (impl_->local.address().is_v6())
        return fmt::format("quic://[{}]:{}", impl_->local.address().to_string(), impl_->port);
    return fmt::format("quic://{}:{}", impl_->local.address().to_string(), impl_->port);
}

// An action queued while the current connection is still unauthenticated, or while none exists,
// goes to pending. It drains when a connection that is current at that moment authenticates.
void QuicTestServer::act(QuicAction action) {
    Impl* raw = impl_.get();
    asio::post(raw->io, [raw, action = std::move(action)]() mutable {
        if (raw->current && raw->current->authenticated) {
            raw->current->actions.push_back(std::move(action));
            raw->current->wake.cancel();
        } else {
            raw->pending.push_back(std::move(action));
        }
    });
}

std::optional<std::string> QuicTestServer::next_event(std::chrono::milliseconds timeout) {
    return impl_->events.next(timeout);
}
std::optional<std::string> QuicTestServer::wait_for(const std::string& prefix,
                                                    std::chrono::milliseconds timeout) {
    return impl_->events.wait_for(prefix, timeout);
}
int QuicTestServer::connections() const { return impl_->connections.load(); }

}  // namespace tapewatch::testing
