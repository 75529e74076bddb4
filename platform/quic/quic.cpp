/*
 * Each Connection call forwards to one shared detail::Core. connect makes and binds the UDP
 * socket, starts the client handshake and only then starts receiving. The waiting coroutines loop
 * the same way: they check the Core's state, return on success or error, and otherwise suspend in
 * wait_change until something changes or the wait is cancelled.
 */
#include "platform/quic/quic.hpp"

#include <fmt/format.h>

#include "platform/quic/core.hpp"

namespace platform::quic {

namespace asio = boost::asio;
using udp = asio::ip::udp;

std::expected<Connection, std::string> Connection::connect(asio::any_io_executor executor,
                                                           const udp::endpoint& local,
                                                           const udp::endpoint& remote,
                                                           const std::string& server_name,
                                                           std::string_view alpn) {
    // A remote whose address family differs from the local one is refused before any socket is
    // opened; an IPv6 address is shown in brackets.
    if (remote.protocol() != local.protocol())
        return std::unexpected(
            fmt::format("invalid remote address: {}",
                        remote.address().is_v6()
                            ? fmt::format("[{}]:{}", remote.address().to_string(), remote.port())
                            : fmt::format("{}:{}", remote.address().to_string(), remote.port())));
    auto socket = std::make_shared<udp::socket>(executor);
    boost::system::error_code ec;
    socket->open(local.protocol(), ec);
    if (!ec) socket->bind(local, ec);
    if (ec) return std::unexpected(ec.message());
    socket->set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ec);
    // Reads back the address actually bound, so a local port of 0 becomes the port the system
    // picked, and that is the path the Core uses.
    const udp::endpoint bound = socket->local_endpoint(ec);
    auto core = std::make_shared<detail::Core>(executor, socket, bound, remote);
    // A failed start shuts the Core down, stopping its timers and socket, so nothing keeps running
    // behind the returned error.
    if (auto started = core->start_client(server_name, alpn, {}); !started) {
        core->shut_down();
        return std::unexpected(started.error());
    }
    core->start_receiving();
    return Connection(std::move(core));
}

Connection::Connection(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
Connection::Connection(Connection&&) noexcept = default;
// The replaced connection is ended just as the destructor would end it: a close only if its
// handshake finished, then shut down.
Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        if (core_) {
            if (core_->handshake_done()) core_->close(0, "");
            core_->shut_down();
        }
        core_ = std::move(o.core_);
    }
    return *this;
}

// An attempt abandoned during the handshake goes without a close.
Connection::~Connection() {
    if (!core_) return;
    if (core_->handshake_done()) core_->close(0, "");
    core_->shut_down();
}

const udp::endpoint& Connection::remote() const { return core_->remote(); }

asio::awaitable<Outcome> Connection::handshake() {
    // The local copy keeps the Core alive across suspensions, even if this Connection is moved
    // from or destroyed while the coroutine waits.
    auto core = core_;
    for (;;) {
        if (core->handshake_done()) co_return Outcome{};
        if (core->error()) co_return std::unexpected(*core->error());
        if (!co_await core->wait_change()) co_return std::unexpected("cancelled");
    }
}

std::expected<std::int64_t, std::string> Connection::open_bidi_stream() {
    return core_->open_bidi();
}

asio::awaitable<Outcome> Connection::write(std::int64_t stream, std::string_view bytes) {
    auto core = core_;
    if (auto queued = core->queue_write(stream, bytes, false); !queued)
        co_return std::unexpected(queued.error());
    for (;;) {
        // The stream's stop is checked before completion, so a stream the server stopped fails
        // even when nothing is left queued.
        if (auto stopped = core->write_error(stream)) co_return std::unexpected(*stopped);
        if (core->write_done(stream)) co_return Outcome{};
        if (core->error()) co_return std::unexpected(*core->error());
        if (!co_await core->wait_change()) co_return std::unexpected("cancelled");
    }
}

bool Connection::try_read_exact(std::int64_t stream, std::span<char> into) {
    // All or nothing: no bytes are taken unless the whole span can be filled.
    if (core_->readable(stream) < into.size()) return false;
    core_->take(stream, into);
    return true;
}

asio::awaitable<Outcome> Connection::read_exact(std::int64_t stream, std::span<char> into) {
    auto core = core_;
    std::size_t got = 0;
    for (;;) {
        // Partial reads accumulate: with 10 bytes wanted and 4 buffered, got becomes 4 and the
        // loop waits for the other 6.
        got += core->take(stream, into.subspan(got));
        if (got == into.size()) co_return Outcome{};
        // The end is checked only after taking, so bytes that arrived before a finish or reset are
        // still delivered first.
        if (auto end = core->read_end(stream)) co_return std::unexpected(std::move(*end));
        if (!co_await core->wait_change()) co_return std::unexpected("cancelled");
    }
}

std::optional<std::int64_t> Connection::try_accept_uni() { return core_->next_incoming_uni(); }

asio::awaitable<std::expected<std::int64_t, std::string>> Connection::accept_uni() {
    auto core = core_;
    for (;;) {
        if (auto id = core->next_incoming_uni()) co_return *id;
        if (core->error()) co_return std::unexpected(*core->error());
        if (!co_await core->wait_change()) co_return std::unexpected("cancelled");
    }
}

std::optional<std::string> Connection::error() const { return core_->error(); }

asio::awaitable<void> Connection::wait_change() {
    // The result is dropped, so a cancelled wait and a change look the same to the caller.
    auto core = core_;
    (void)co_await core->wait_change();
}

void Connection::wake() { core_->wake(); }

void Connection::release(std::int64_t stream) { core_->release(stream); }

void Connection::discard_incoming(std::int64_t stream) { core_->discard_incoming(stream); }

void Connection::close(std::uint64_t code, std::string_view reason) { core_->close(code, reason); }

}  // namespace platform::quic
