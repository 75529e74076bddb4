#pragma once
// A QUIC client connection (TLS 1.3 over UDP) for the program's feeds: one
// UDP endpoint of its own, bidirectional streams it opens, unidirectional
// streams the server opens. Streams are named by their ids. Every operation
// runs on the executor the connection was made on; the waits can be raced
// and cancelled (boost/asio/experimental/awaitable_operators.hpp).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::quic {

namespace detail {
class Core;
}

using Outcome = std::expected<void, std::string>;

class Connection {
public:
    // A new UDP endpoint bound to `local`, and a connection to `remote` under
    // the server name (verified against the system roots and SSL_CERT_FILE),
    // offering the one application protocol. The transport settings are the
    // client's defaults: 30 s idle timeout, no keep-alive, 100 streams of
    // each kind for the server. Fails at once for an unusable address.
    static std::expected<Connection, std::string> connect(
        boost::asio::any_io_executor executor, const boost::asio::ip::udp::endpoint& local,
        const boost::asio::ip::udp::endpoint& remote, const std::string& server_name,
        std::string_view alpn);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    // Releases the connection: closed with code 0 and an empty reason unless
    // closed before, or abandoned without a close during the handshake.
    ~Connection();

    const boost::asio::ip::udp::endpoint& remote() const;

    // The end of the handshake: success, or the connection's error.
    boost::asio::awaitable<Outcome> handshake();

    // Bidirectional streams the server opens are never taken: they are
    // stopped both ways (code 0) as they appear, their bytes credited back.
    std::expected<std::int64_t, std::string> open_bidi_stream();
    // Waits until the connection has taken all of the bytes; fails at once
    // when the server has stopped the stream.
    boost::asio::awaitable<Outcome> write(std::int64_t stream, std::string_view bytes);
    // Fills `into` whole; an error when the stream ends early, is reset or
    // the connection fails.
    boost::asio::awaitable<Outcome> read_exact(std::int64_t stream, std::span<char> into);
    // The same without waiting, when enough bytes are already here.
    bool try_read_exact(std::int64_t stream, std::span<char> into);

    // The next unidirectional stream the server opened, or the connection's
    // error.
    boost::asio::awaitable<std::expected<std::int64_t, std::string>> accept_uni();
    std::optional<std::int64_t> try_accept_uni();

    // Why the connection ended; nothing while it is alive.
    std::optional<std::string> error() const;
    // Waits until something changed (data, streams, the end) or wake() was
    // called; cancellable.
    boost::asio::awaitable<void> wait_change();
    void wake();

    // The stream is read no more (stop-sending with code 0 when it was not
    // read to its end).
    void release(std::int64_t stream);
    // The stream's receiving half is read no more while its sending half
    // stays in use: what arrives on it is dropped and credited back at once.
    void discard_incoming(std::int64_t stream);
    // Closes with an application code and reason; no waiting.
    void close(std::uint64_t code, std::string_view reason);

private:
    explicit Connection(std::shared_ptr<detail::Core> core);
    std::shared_ptr<detail::Core> core_;
};

}  // namespace platform::quic
