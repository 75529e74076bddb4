#pragma once
// One QUIC connection over ngtcp2 and GnuTLS, client or server side, driven
// by the UDP packets its owner hands in and by the connection's expiry
// timer. Everything runs on one executor; nothing here locks. Only the QUIC
// layer (and a test server built on it) includes this header.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace platform::quic::detail {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Settings both sides share; the client keeps the defaults.
struct TransportSettings {
    std::chrono::milliseconds idle_timeout{30000};
    std::uint64_t max_streams = 100;            // of each kind, opened by the peer
    std::uint64_t stream_window = 1024 * 1024;  // per stream
    std::uint64_t connection_window = 16 * 1024 * 1024;
};

class Core : public std::enable_shared_from_this<Core> {
public:
    Core(asio::any_io_executor executor, std::shared_ptr<udp::socket> socket, udp::endpoint local,
         udp::endpoint remote);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Client: verifies the server's chain and name against the system roots
    // and the file named by SSL_CERT_FILE; offers the one application protocol.
    std::expected<void, std::string> start_client(const std::string& server_name,
                                                  std::string_view alpn,
                                                  const TransportSettings& settings);
    // Server: the first packet's header, a certificate and key, the one
    // application protocol it accepts.
    std::expected<void, std::string> start_server(const ngtcp2_pkt_hd& hd, const std::string& cert,
                                                  const std::string& key, std::string_view alpn,
                                                  const TransportSettings& settings);

    // Takes one received datagram, then sends what became due.
    void on_packet(std::span<const std::uint8_t> packet);
    // Takes one received datagram; true when a flush is due.
    bool take_packet(std::span<const std::uint8_t> packet);
    // Reads the owned socket until the connection ends (client side).
    void start_receiving();

    const udp::endpoint& remote() const { return remote_; }
    bool handshake_done() const { return handshake_done_; }
    // Why the connection ended; nothing while it is alive.
    const std::optional<std::string>& error() const { return error_; }
    // The peer's close, once received: (application?, code, reason).
    struct PeerClose {
        bool application = false;
        std::uint64_t code = 0;
        std::string reason;
    };
    const std::optional<PeerClose>& peer_close() const { return peer_close_; }

    // Streams.
    std::expected<std::int64_t, std::string> open_bidi();
    std::expected<std::int64_t, std::string> open_uni();
    // Queues bytes (and the end of the stream when fin) and sends what fits.
    std::expected<void, std::string> queue_write(std::int64_t id, std::string_view bytes, bool fin,
                                                 bool send_now = true);
    // Sends what is due now.
    void flush();
    // All queued bytes of the stream handed to the connection.
    bool write_done(std::int64_t id) const;
    // Why the stream takes no more bytes (the peer stopped it, or it is
    // gone); nothing while it can be written.
    std::optional<std::string> write_error(std::int64_t id) const;
    std::size_t readable(std::int64_t id) const;
    // The stream ended (finished, reset or gone) with nothing left to read.
    std::optional<std::string> read_end(std::int64_t id) const;
    // Moves up to into.size() buffered bytes out and returns the credit.
    std::size_t take(std::int64_t id, std::span<char> into);
    std::optional<std::int64_t> next_incoming_uni();
    std::optional<std::int64_t> next_incoming_bidi();
    // The stream is read no more: stop-sending with code 0 unless it was read
    // to its end; its buffered bytes give their credit back.
    void release(std::int64_t id);
    // The stream is read no more but stays open for writing: what it holds
    // and every byte that arrives on it later is dropped, its credit (stream
    // and connection) given back at once.
    void discard_incoming(std::int64_t id);

    // Closes with an application code and reason (once); no waiting.
    void close(std::uint64_t code, std::string_view reason);
    // Stops the timers and, when owned, the socket. The object stays valid.
    void shut_down();

    // Waits until something changed (data, streams, end), or the waiting
    // operation is cancelled: false then.
    asio::awaitable<bool> wait_change();
    // Completes the waits of wait_change now.
    void wake() { changed(); }

    // Called for every stream the connection closes: (id, error code given?, code).
    std::function<void(std::int64_t, bool, std::uint64_t)> on_stream_close;

private:
    struct Stream {
        std::string rx;
        std::size_t rx_pos = 0;
        bool fin = false;
        std::optional<std::uint64_t> reset;
        bool released = false;
        bool discard = false;  // received bytes are dropped and credited
        std::string tx;
        std::size_t tx_sent = 0;   // bytes of tx handed to the connection
        std::size_t tx_acked = 0;  // bytes of tx acknowledged (dropped from the front)
        bool tx_fin = false;
        bool fin_sent = false;
        bool tx_stopped = false;  // the peer stopped it (or it is gone): nothing more goes out
        bool closed = false;
    };

    static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                   std::uint64_t, const std::uint8_t* data, std::size_t len,
                                   void* user, void*);
    static int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                        void* user, void*);
    static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user);
    static int on_stream_closed(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                std::uint64_t code, void* user, void*);
    static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                               void* user, void*);
    static int on_handshake_completed(ngtcp2_conn*, void* user);
    static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);
    static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                          void* user);
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

    std::expected<void, std::string> tls_session(unsigned flags);
    ngtcp2_callbacks callbacks(bool client) const;
    void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p,
                       const TransportSettings& t) const;
    ngtcp2_path path();
    void flush_soon();  // a flush posted once, for credit and stream releases
    bool send_packet(const std::uint8_t* data, std::size_t len, bool may_wait = true);
    void arm_expiry();
    void fail(std::string text, int liberr);
    void send_close(const ngtcp2_connection_close_error& ccerr);
    std::string describe(int liberr) const;
    void changed();
    Stream* find(std::int64_t id);
    const Stream* find(std::int64_t id) const;

    asio::any_io_executor executor_;
    std::shared_ptr<udp::socket> socket_;
    bool owns_socket_ = false;
    udp::endpoint local_;
    udp::endpoint remote_;
    asio::steady_timer expiry_;
    asio::steady_timer notify_;
    std::chrono::steady_clock::time_point armed_{};
    bool expiry_pending_ = false;
    int waiters_ = 0;
    bool client_ = true;  // a client refuses the bidirectional streams its peer opens
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t session_ = nullptr;
    gnutls_certificate_credentials_t cred_ = nullptr;
    ngtcp2_crypto_conn_ref ref_{};
    std::string alpn_;
    bool handshake_done_ = false;
    bool closed_ = false;  // a close went out, or the connection is gone
    std::optional<std::string> error_;
    std::optional<PeerClose> peer_close_;
    std::unordered_map<std::int64_t, Stream> streams_;
    std::deque<std::int64_t> sendable_;  // streams with bytes or a fin to send
    std::deque<std::int64_t> incoming_uni_;
    std::deque<std::int64_t> incoming_bidi_;
    std::unordered_set<std::int64_t> credited_;  // released before the connection closed them
    bool flush_posted_ = false;
};

// Nanoseconds on the steady clock, as ngtcp2 counts time.
std::uint64_t now_ns();

}  // namespace platform::quic::detail
