/*
 * Runs one QUIC connection over ngtcp2, with GnuTLS for the handshake, on a UDP socket that may be
 * shared. start_client or start_server builds the credentials, TLS session and ngtcp2 connection.
 * Datagrams reach ngtcp2 through take_packet, either from on_packet or from the socket reader that
 * start_receiving sets up. ngtcp2 then calls the static on_* callbacks, which fill per-stream
 * buffers in streams_ and call changed() to wake coroutines parked in wait_change. Writers queue
 * bytes with queue_write, and flush turns them into packets and re-arms the expiry timer. Readers
 * take bytes, which returns flow-control credit. The first failure is kept in error_, and every
 * later call reports it.
 */
#include "platform/quic/core.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <cstring>

namespace platform::quic::detail {

namespace {

// GnuTLS priority string used by tls_session: it allows only TLS 1.3 and turns off the
// compatibility mode, which QUIC's use of TLS does not allow.
constexpr const char* PRIORITY = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";
// Size of the stack buffer for one received datagram and for one built packet; flush also caps
// each packet at ngtcp2's own payload limit.
constexpr std::size_t MAX_DATAGRAM = 65536;

// The result is discarded, so if GnuTLS fails, dest keeps whatever bytes it held.
void random_bytes(std::uint8_t* dest, std::size_t len) {
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// len must fit in cid.data; QUIC caps connection IDs at 20 bytes, and the callers pass 17, 18 or
// the length ngtcp2 asks for.
ngtcp2_cid random_cid(std::size_t len) {
    ngtcp2_cid cid{};
    cid.datalen = len;
    random_bytes(cid.data, len);
    return cid;
}

// A non-owning view: the string must outlive every use of the datum, and the cast exists only
// because gnutls_datum_t takes a non-const pointer.
gnutls_datum_t datum(std::string_view s) {
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
            static_cast<unsigned>(s.size())};
}

// True when host parses as an IPv4 or IPv6 address; start_client uses it to leave such hosts out
// of SNI, which carries DNS names only.
bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

// The one time base for ngtcp2 timestamps; because steady_timer also runs on steady_clock,
// arm_expiry can turn an ngtcp2 expiry straight into a timer time point.
std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// notify_ starts at the maximum time point, so its waits never end on time and end only through
// cancel() in changed(); expiry_ stays unarmed until the first flush.
Core::Core(asio::any_io_executor executor, std::shared_ptr<udp::socket> socket, udp::endpoint local,
           udp::endpoint remote)
    : executor_(executor),
      socket_(std::move(socket)),
      local_(local),
      remote_(remote),
      expiry_(executor),
      notify_(executor, asio::steady_timer::time_point::max()) {}

// Torn down in reverse order of use: the connection holds the session as its native handle, and
// the session was bound to cred_.
Core::~Core() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
}

// Called by ngtcp2's GnuTLS helpers through the conn ref that tls_session stores as the session
// pointer, to get from the TLS session back to the connection.
ngtcp2_conn* Core::get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Core*>(ref->user_data)->conn_;
}

// Only the client gets client_initial and recv_retry, and only the server gets
// recv_client_initial; the on_* members find this Core through the user_data given to
// ngtcp2_conn_client_new or ngtcp2_conn_server_new.
ngtcp2_callbacks Core::callbacks(bool client) const {
    ngtcp2_callbacks cb{};
    if (client) {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = on_rand;
    cb.get_new_connection_id = on_new_cid;
    cb.recv_stream_data = on_recv_stream_data;
    cb.acked_stream_data_offset = on_acked;
    cb.stream_open = on_stream_open;
    cb.stream_close = on_stream_closed;
    cb.stream_reset = on_stream_reset;
    cb.handshake_completed = on_handshake_completed;
    return cb;
}

// Both sides advertise the same limits: max_streams sets both the bidirectional and the
// unidirectional stream counts, stream_window sets every kind of stream window, and the idle
// timeout becomes nanoseconds.
void Core::fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p,
                         const TransportSettings& t) const {
    ngtcp2_settings_default(&s);
    s.initial_ts = now_ns();
    s.handshake_timeout = UINT64_MAX;  // the idle timeout bounds the handshake too
    ngtcp2_transport_params_default(&p);
    p.initial_max_streams_bidi = t.max_streams;
    p.initial_max_streams_uni = t.max_streams;
    p.initial_max_stream_data_bidi_local = t.stream_window;
    p.initial_max_stream_data_bidi_remote = t.stream_window;
    p.initial_max_stream_data_uni = t.stream_window;
    p.initial_max_data = t.connection_window;
    p.max_idle_timeout =
        static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.idle_timeout).count());
}

// The addresses point into local_ and remote_, so the path is only valid while this Core lives;
// each caller builds a fresh one.
ngtcp2_path Core::path() {
    return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(local_.data()),
                        static_cast<ngtcp2_socklen>(local_.size())},
                       {reinterpret_cast<ngtcp2_sockaddr*>(remote_.data()),
                        static_cast<ngtcp2_socklen>(remote_.size())},
                       nullptr};
}

// The TLS 1.3 session over the credentials, handed to the QUIC crypto
// helpers, offering or accepting the one application protocol.
std::expected<void, std::string> Core::tls_session(unsigned flags) {
    // Called after cred_ is allocated and client_ is set. On failure, session_ is left for the
    // destructor to free.
    int rv = gnutls_init(&session_, flags);
    if (rv < 0) return std::unexpected(gnutls_strerror(rv));
    if ((rv = gnutls_priority_set_direct(session_, PRIORITY, nullptr)) < 0 ||
        (rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_)) < 0)
        return std::unexpected(gnutls_strerror(rv));
    // Hooks the session into QUIC's handshake; client_ picks the side, which is why both start
    // functions set it first.
    const int configured = client_ ? ngtcp2_crypto_gnutls_configure_client_session(session_)
                                   : ngtcp2_crypto_gnutls_configure_server_session(session_);
    if (configured != 0) return std::unexpected("the TLS configuration cannot serve QUIC");
    // ref_ is a member, so the pointer handed to GnuTLS stays valid for the whole life of the
    // Core.
    ref_ = {get_conn, this};
    gnutls_session_set_ptr(session_, &ref_);
    const gnutls_datum_t proto = datum(alpn_);
    // With GNUTLS_ALPN_MANDATORY, the handshake fails unless the peer agrees on alpn_.
    if ((rv = gnutls_alpn_set_protocols(session_, &proto, 1, GNUTLS_ALPN_MANDATORY)) < 0)
        return std::unexpected(gnutls_strerror(rv));
    return {};
}

std::expected<void, std::string> Core::start_client(const std::string& server_name,
                                                    std::string_view alpn,
                                                    const TransportSettings& t) {
    // tls_session reads client_, so it has to be set before that call.
    client_ = true;
    alpn_ = alpn;
    int rv = gnutls_certificate_allocate_credentials(&cred_);
    if (rv < 0) return std::unexpected(gnutls_strerror(rv));
    // The system roots, and the file that SSL_CERT_FILE names (GnuTLS does
    // not read that variable itself), so every TLS client trusts the same.
    (void)gnutls_certificate_set_x509_system_trust(cred_);
    // An empty SSL_CERT_FILE is ignored. Failed trust loads are ignored too; they show up later as
    // a certificate status that describe reports.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
        (void)gnutls_certificate_set_x509_trust_file(cred_, file, GNUTLS_X509_FMT_PEM);
    // GNUTLS_NO_END_OF_EARLY_DATA is set because QUIC carries no EndOfEarlyData message.
    if (auto ok =
            tls_session(GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
        !ok)
        return ok;
    if (!is_ip_literal(server_name)) {
        rv = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name.data(),
                                    server_name.size());
        if (rv < 0) return std::unexpected(gnutls_strerror(rv));
    }
    // The certificate is checked against server_name even when it is an IP literal, and the result
    // is read back by describe on NGTCP2_ERR_CRYPTO.
    gnutls_session_set_verify_cert(session_, server_name.c_str(), 0);

    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fill_settings(settings, params, t);
    const ngtcp2_cid dcid = random_cid(18);
    const ngtcp2_cid scid = random_cid(17);
    const ngtcp2_callbacks cb = callbacks(true);
    const ngtcp2_path p = path();
    // this becomes the user_data that every on_* callback casts back to Core.
    rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                &params, nullptr, this);
    if (rv != 0) return std::unexpected(ngtcp2_strerror(rv));
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    // flush reports failure only through error_, which is why error_ is checked right after it.
    flush();  // the first Initial packet
    if (error_) return std::unexpected(*error_);
    return {};
}

// hd is the parsed header of the client's first packet. Its scid becomes our destination ID, and
// its dcid goes back as original_dcid so that the client can match it.
std::expected<void, std::string> Core::start_server(const ngtcp2_pkt_hd& hd,
                                                    const std::string& cert, const std::string& key,
                                                    std::string_view alpn,
                                                    const TransportSettings& t) {
    client_ = false;
    alpn_ = alpn;
    int rv = gnutls_certificate_allocate_credentials(&cred_);
    if (rv < 0) return std::unexpected(gnutls_strerror(rv));
    rv =
        gnutls_certificate_set_x509_key_file(cred_, cert.c_str(), key.c_str(), GNUTLS_X509_FMT_PEM);
    if (rv < 0) return std::unexpected(gnutls_strerror(rv));
    // Unlike the client, the server does not enable early data. Nothing is flushed here; packets
    // are only sent once incoming ones are taken.
    if (auto ok = tls_session(GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA); !ok) return ok;

    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fill_settings(settings, params, t);
    params.original_dcid = hd.dcid;
    const ngtcp2_cid scid = random_cid(18);
    const ngtcp2_callbacks cb = callbacks(false);
    const ngtcp2_path p = path();
    rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &p, hd.version, &cb, &settings, &params,
                                nullptr, this);
    if (rv != 0) return std::unexpected(ngtcp2_strerror(rv));
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    return {};
}

// ---------------------------------------------------------------------------
// Callbacks (inside ngtcp2 calls: no writes from here).

void Core::on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    random_bytes(dest, len);
}

// ngtcp2 picks len. The stateless reset token is filled with random bytes as well.
int Core::on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*) {
    *cid = random_cid(len);
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}

// Marks the handshake done and wakes any coroutine waiting in wait_change.
int Core::on_handshake_completed(ngtcp2_conn*, void* user) {
    auto* self = static_cast<Core*>(user);
    self->handshake_done_ = true;
    self->changed();
    return 0;
}

int Core::on_stream_open(ngtcp2_conn* conn, std::int64_t id, void* user) {
    auto* self = static_cast<Core*>(user);
    if (self->client_ && ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn, id)) {
        // A client never takes a bidirectional stream from the server: it is
        // stopped both ways at once (STOP_SENDING and RESET_STREAM, code 0)
        // and kept out of streams_. ngtcp2 hands nothing of it over after
        // that and gives the connection credit of its bytes back by itself,
        // up to the stream's final size (measured: crediting them here as
        // well would open the window beyond its 16 MB).
        (void)ngtcp2_conn_shutdown_stream(conn, id, 0);
        return 0;
    }
    // try_emplace keeps an entry that already exists. Peer-opened streams queue up in arrival
    // order for next_incoming_bidi and next_incoming_uni.
    self->streams_.try_emplace(id);
    (ngtcp2_is_bidi_stream(id) ? self->incoming_bidi_ : self->incoming_uni_).push_back(id);
    self->changed();
    return 0;
}

// Bytes of an unknown or released stream only return connection credit; a discarded stream returns
// both credits; otherwise the bytes are buffered.
int Core::on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                              std::uint64_t, const std::uint8_t* data, std::size_t len, void* user,
                              void*) {
    auto* self = static_cast<Core*>(user);
    Stream* s = self->find(id);
    if (!s || s->released) {
        // Nobody reads it: its bytes give their connection credit back.
        ngtcp2_conn_extend_max_offset(conn, len);
        return 0;
    }
    // fin is noted even on a discarded stream, so read_end can still tell that it ended.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin = true;
    if (s->discard) {
        // Dropped as if read: both windows open again by the same amount.
        ngtcp2_conn_extend_max_stream_offset(conn, id, len);
        ngtcp2_conn_extend_max_offset(conn, len);
        return 0;
    }
    // Credit is not returned here but only in take, release or discard_incoming, so a stream
    // nobody reads stops at its window.
    s->rx.append(reinterpret_cast<const char*>(data), len);
    self->changed();
    return 0;
}

// tx holds the bytes from the absolute offset tx_acked onward. For example, with tx_acked 100 and
// 50 bytes queued, an ack at offset 100 of length 30 drops 30 bytes and sets tx_acked to 130. An
// ack ending at or before tx_acked changes nothing.
int Core::on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                   void* user, void*) {
    auto* self = static_cast<Core*>(user);
    Stream* s = self->find(id);
    if (!s) return 0;
    // Acknowledged bytes arrive in order from the start: drop them.
    const std::uint64_t end = offset + len;
    if (end > s->tx_acked) {
        const std::size_t drop = static_cast<std::size_t>(end - s->tx_acked);
        s->tx.erase(0, std::min(drop, s->tx.size()));
        s->tx_acked = static_cast<std::size_t>(end);
    }
    return 0;
}

int Core::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                          void* user, void*) {
    auto* self = static_cast<Core*>(user);
    // The code is only recorded; read_end and queue_write report it once the buffered bytes are
    // gone.
    if (Stream* s = self->find(id)) s->reset = code;
    self->changed();
    return 0;
}

int Core::on_stream_closed(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                           std::uint64_t code, void* user, void*) {
    auto* self = static_cast<Core*>(user);
    // The owner's hook, if set, hears of every close first, with the code only when the app-error
    // flag is set.
    if (self->on_stream_close)
        self->on_stream_close(id, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0, code);
    // A stream the peer opened makes room for the next one (unless its
    // release already did).
    if (!ngtcp2_conn_is_local_stream(conn, id) && self->credited_.erase(id) == 0) {
        if (ngtcp2_is_bidi_stream(id))
            ngtcp2_conn_extend_max_streams_bidi(conn, 1);
        else
            ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
    auto it = self->streams_.find(id);
    if (it != self->streams_.end()) {
        // Gone once nothing is left to read: released, or sending only.
        const bool send_only = !ngtcp2_is_bidi_stream(id) && ngtcp2_conn_is_local_stream(conn, id);
        if (it->second.released || send_only)
            self->streams_.erase(it);
        else
            it->second.closed = true;  // what it holds can still be read
    }
    self->changed();
    return 0;
}

// ---------------------------------------------------------------------------

Core::Stream* Core::find(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
}
const Core::Stream* Core::find(std::int64_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
}

// cancel() ends every pending wait on notify_ at once. Its time point stays at the maximum, so the
// next wait blocks again.
void Core::changed() {
    if (waiters_ > 0) notify_.cancel();
}

// The shared_ptr keeps the Core alive while suspended. as_tuple turns the cancel into a value
// instead of an exception. The result is false only when the waiting coroutine itself was
// cancelled.
asio::awaitable<bool> Core::wait_change() {
    auto self = shared_from_this();
    ++waiters_;
    (void)co_await notify_.async_wait(asio::as_tuple(asio::use_awaitable));
    --waiters_;
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
}

std::string Core::describe(int liberr) const {
    switch (liberr) {
        case NGTCP2_ERR_IDLE_CLOSE:
        case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
            return "timed out";
        case NGTCP2_ERR_DRAINING: {
            if (!peer_close_) return "closed by peer";
            const auto& pc = *peer_close_;
            // Transport codes 0x100 to 0x1ff are QUIC CRYPTO_ERRORs carrying a TLS alert in the
            // low byte; for example, 0x12a gives alert 42.
            if (!pc.application && pc.code >= 0x100 && pc.code < 0x200) {
                const auto alert = static_cast<gnutls_alert_description_t>(pc.code - 0x100);
                const char* name = gnutls_alert_get_name(alert);
                return fmt::format("the cryptographic handshake failed: error {}{}",
                                   pc.code - 0x100,
                                   name ? fmt::format(" ({})", name) : std::string());
            }
            return fmt::format("closed by peer: {}{}{}", pc.application ? "" : "transport error ",
                               pc.code, pc.reason.empty() ? "" : " (" + pc.reason + ")");
        }
        case NGTCP2_ERR_CRYPTO: {
            if (client_ && session_) {
                // A nonzero status means our own check of the server certificate failed. Trailing
                // spaces are trimmed from GnuTLS's printed text.
                if (const unsigned status = gnutls_session_get_verify_cert_status(session_)) {
                    gnutls_datum_t out{};
                    std::string text = "invalid peer certificate";
                    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out,
                                                                     0) == 0) {
                        std::string printed(reinterpret_cast<const char*>(out.data));
                        while (!printed.empty() && printed.back() == ' ') printed.pop_back();
                        text += ": " + printed;
                        gnutls_free(out.data);
                    }
                    return "TLS handshake failed: " + text;
                }
            }
            // Otherwise the alert that ngtcp2 recorded from the handshake names the failure.
            const auto alert =
                static_cast<gnutls_alert_description_t>(ngtcp2_conn_get_tls_alert(conn_));
            const char* name = gnutls_alert_get_name(alert);
            return fmt::format("TLS handshake failed: {}", name ? name : "error");
        }
        default:
            return ngtcp2_strerror(liberr);
    }
}

// Only the first failure is kept. For draining, idle close, handshake timeout and dropped
// connections, no CONNECTION_CLOSE is sent.
void Core::fail(std::string text, int liberr) {
    if (error_) return;
    error_ = std::move(text);
    const bool silent = liberr == NGTCP2_ERR_DRAINING || liberr == NGTCP2_ERR_IDLE_CLOSE ||
                        liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT || liberr == NGTCP2_ERR_DROP_CONN;
    if (!silent && !closed_ && conn_) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        // A crypto failure sends its TLS alert as the close code; any other failure sends the code
        // that ngtcp2 maps from the error.
        if (liberr == NGTCP2_ERR_CRYPTO)
            ngtcp2_connection_close_error_set_transport_error_tls_alert(
                &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
        else
            ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
        send_close(ccerr);
    }
    // Once closed_ is set, take_packet, flush and the expiry handler do nothing. Waiters are woken
    // so they can read error_.
    closed_ = true;
    expiry_.cancel();
    changed();
}

// ps receives a path that is never read, because send_packet always writes to remote_.
void Core::send_close(const ngtcp2_connection_close_error& ccerr) {
    std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, buf, sizeof buf,
                                                      &ccerr, now_ns());
    // Best effort and never blocking: a close may go out while the owner is
    // being torn down, and a lost one only leaves the peer to its idle timeout.
    if (n > 0) send_packet(buf, static_cast<std::size_t>(n), false);
}

// The entry point for packets that the owner hands in; a flush follows only when ngtcp2 accepted
// the packet.
void Core::on_packet(std::span<const std::uint8_t> packet) {
    if (take_packet(packet)) flush();
}

// Returns whether the packet was accepted and a flush is due. A discarded packet is dropped
// silently; any other error ends the connection.
bool Core::take_packet(std::span<const std::uint8_t> packet) {
    if (!conn_ || closed_) return false;
    const ngtcp2_path p = path();
    const int rv = ngtcp2_conn_read_pkt(conn_, &p, nullptr, packet.data(), packet.size(), now_ns());
    if (rv != 0) {
        // The peer's close is read before describe runs, because describe builds its text from
        // peer_close_.
        if (rv == NGTCP2_ERR_DRAINING) {
            ngtcp2_connection_close_error ccerr;
            ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
            peer_close_ = PeerClose{
                ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION, ccerr.error_code,
                std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen)};
        }
        if (rv == NGTCP2_ERR_DISCARD_PKT) return false;
        fail(describe(rv), rv);
        return false;
    }
    changed();  // acknowledgements and credit may free waiting writers
    return true;
}

// Marks the socket as owned, so shut_down closes it. The wait is one-shot and re-armed at the end,
// and the weak pointer lets a pending wait outlive the Core.
void Core::start_receiving() {
    owns_socket_ = true;
    socket_->async_wait(
        udp::socket::wait_read, [weak = weak_from_this()](boost::system::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || !self->socket_->is_open()) return;
            std::uint8_t buf[MAX_DATAGRAM];
            bool due = false;
            for (;;) {
                udp::endpoint from;
                // Reads without blocking until recvfrom fails, which ends the batch when the queue
                // is empty; datagrams from any other endpoint are dropped.
                socklen_t len = static_cast<socklen_t>(from.capacity());
                const auto n = ::recvfrom(self->socket_->native_handle(), buf, sizeof buf,
                                          MSG_DONTWAIT, from.data(), &len);
                if (n < 0) break;
                // Once closed, queued datagrams are still read but ignored, and the wait is not
                // re-armed.
                if (self->closed_) continue;
                from.resize(len);
                if (from != self->remote_) continue;
                due |= self->take_packet({buf, static_cast<std::size_t>(n)});
            }
            if (due) self->flush();  // once for all the packets read
            if (!self->closed_) self->start_receiving();
        });
}

// Returns false on a short or failed send. flush ignores the result, and may_wait false keeps a
// close from blocking.
bool Core::send_packet(const std::uint8_t* data, std::size_t len, bool may_wait) {
    if (!socket_ || !socket_->is_open()) return false;
    const ssize_t n = ::sendto(socket_->native_handle(), data, len, may_wait ? 0 : MSG_DONTWAIT,
                               remote_.data(), static_cast<socklen_t>(remote_.size()));
    return n == static_cast<ssize_t>(len);
}

// Builds packets until ngtcp2 has nothing left, walking sendable_ from the front. A stream leaves
// the list once nothing of it is pending.
void Core::flush() {
    if (!conn_ || closed_) return;
    std::uint8_t buf[MAX_DATAGRAM];
    const std::size_t max_len =
        std::min<std::size_t>(sizeof buf, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const auto ts = now_ns();
    std::size_t next = 0;  // index into sendable_ of the stream to try
    for (;;) {
        Stream* s = nullptr;
        std::int64_t id = -1;
        while (next < sendable_.size()) {
            s = find(sendable_[next]);
            if (s && !s->reset && !s->tx_stopped &&
                (s->tx_sent < s->tx_acked + s->tx.size() || (s->tx_fin && !s->fin_sent))) {
                id = sendable_[next];
                break;
            }
            sendable_.erase(sendable_.begin() + static_cast<std::ptrdiff_t>(next));
            s = nullptr;
        }
        ngtcp2_vec vec{};
        // NGTCP2_WRITE_STREAM_FLAG_MORE lets ngtcp2 fill one packet from several streams; it
        // answers NGTCP2_ERR_WRITE_MORE while room remains.
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (s) {
            const std::size_t from = s->tx_sent - s->tx_acked;
            vec.base = reinterpret_cast<std::uint8_t*>(s->tx.data() + from);
            vec.len = s->tx.size() - from;
            if (s->tx_fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize taken = -1;
        const auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, nullptr, buf, max_len, &taken,
                                                 flags, id, s ? &vec : nullptr, s ? 1 : 0, ts);
        if (s && taken >= 0) {
            s->tx_sent += static_cast<std::size_t>(taken);
            // The FIN counts as sent only when the whole slice was taken along with it.
            if (s->tx_fin && static_cast<std::size_t>(taken) == vec.len) s->fin_sent = true;
        }
        if (n < 0) {
            if (n == NGTCP2_ERR_WRITE_MORE) {
                // If bytes remain, this stream can take no more in this packet and the next stream
                // is tried. If none remain, the same index fails the check and is removed.
                if (s && s->tx_sent < s->tx_acked + s->tx.size()) ++next;  // window full
                continue;
            }
            // A stream blocked by flow control stays in sendable_ for when the peer gives credit.
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                ++next;
                continue;
            }
            if (s && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
                // The peer stopped the stream (STOP_SENDING), or it is gone:
                // what is queued never goes out, and its writer learns now.
                s->tx_stopped = true;
                s->tx.clear();
                s->tx.shrink_to_fit();
                changed();
                continue;  // the stream leaves sendable_ at the next pass
            }
            if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                ++next;
                continue;
            }
            fail(describe(static_cast<int>(n)), static_cast<int>(n));
            return;
        }
        // Zero means ngtcp2 has nothing more to send.
        if (n == 0) break;
        send_packet(buf, static_cast<std::size_t>(n));
    }
    // The send time is recorded for pacing, and the timer is armed for the next retransmission or
    // timeout.
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    arm_expiry();
}

// ngtcp2's expiry uses the now_ns base, so it maps straight to a steady_timer time point;
// UINT64_MAX means no deadline.
void Core::arm_expiry() {
    const auto expiry = ngtcp2_conn_get_expiry(conn_);
    const auto at = expiry == UINT64_MAX
                        ? asio::steady_timer::time_point::max()
                        : asio::steady_timer::time_point(std::chrono::nanoseconds(expiry));
    // A pending wait that ends no later (or less than a millisecond later)
    // is kept: when it ends early, its handler looks again. Most flushes then
    // leave the timer alone.
    if (expiry_pending_ && (at >= armed_ || at + std::chrono::milliseconds(1) >= armed_)) return;
    armed_ = at;
    expiry_pending_ = true;
    // expires_at cancels the old wait, whose handler returns on operation_aborted and leaves
    // expiry_pending_ as this new wait set it.
    expiry_.expires_at(at);
    expiry_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!self || ec == asio::error::operation_aborted) return;
        self->expiry_pending_ = false;
        if (!self->conn_ || self->closed_) return;
        // The expiry may have moved later since arming, and then the timer is only re-armed.
        if (now_ns() < ngtcp2_conn_get_expiry(self->conn_)) {
            self->arm_expiry();
            return;
        }
        // After the expiry is handled, flush sends whatever it produced, such as retransmissions
        // or acknowledgements.
        const int rv = ngtcp2_conn_handle_expiry(self->conn_, now_ns());
        if (rv != 0) {
            self->fail(self->describe(rv), rv);
            return;
        }
        self->flush();
    });
}

std::expected<std::int64_t, std::string> Core::open_bidi() {
    if (error_) return std::unexpected(*error_);
    std::int64_t id = -1;
    // This fails with ngtcp2's message once the peer's stream limit is used up. Each new stream
    // starts with an empty entry.
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv != 0) return std::unexpected(ngtcp2_strerror(rv));
    streams_.try_emplace(id);
    return id;
}

std::expected<std::int64_t, std::string> Core::open_uni() {
    if (error_) return std::unexpected(*error_);
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv != 0) return std::unexpected(ngtcp2_strerror(rv));
    streams_.try_emplace(id);
    return id;
}

std::expected<void, std::string> Core::queue_write(std::int64_t id, std::string_view bytes,
                                                   bool fin, bool send_now) {
    if (error_) return std::unexpected(*error_);
    Stream* s = find(id);
    if (!s || s->tx_fin) return std::unexpected("the stream is closed");
    if (s->reset) return std::unexpected(fmt::format("stopped by peer: error {}", *s->reset));
    if (s->tx_stopped) return std::unexpected("stopped by peer");
    // The idle check is made before appending, so the id joins sendable_ only when it had nothing
    // pending. send_now false lets a caller queue several writes and flush once.
    const bool idle = s->tx_sent == s->tx_acked + s->tx.size() && !s->tx_fin;
    s->tx.append(bytes);
    s->tx_fin = fin;
    if (idle) sendable_.push_back(id);
    if (send_now) flush();
    if (error_) return std::unexpected(*error_);
    return {};
}

bool Core::write_done(std::int64_t id) const {
    const Stream* s = find(id);
    // True once every queued byte has been handed to ngtcp2, whether or not it was acknowledged. A
    // missing stream counts as done; a stopped one does not, and write_error says why.
    return !s || (!s->tx_stopped && s->tx_sent == s->tx_acked + s->tx.size());
}

std::optional<std::string> Core::write_error(std::int64_t id) const {
    const Stream* s = find(id);
    if (s && s->tx_stopped) return "stopped by peer";
    return std::nullopt;
}

std::size_t Core::readable(std::int64_t id) const {
    const Stream* s = find(id);
    return s ? s->rx.size() - s->rx_pos : 0;
}

// Gives no answer while bytes remain or the stream is still open. Otherwise it names the end in
// this order: reset, FIN (a reader wanting more sees "ended early"), then the connection's error.
std::optional<std::string> Core::read_end(std::int64_t id) const {
    const Stream* s = find(id);
    if (!s) return "the stream is gone";
    if (s->rx_pos < s->rx.size()) return std::nullopt;
    if (s->reset) return fmt::format("reset by peer: error {}", *s->reset);
    if (s->fin) return "the stream ended early";
    if (error_) return *error_;
    return std::nullopt;
}

std::size_t Core::take(std::int64_t id, std::span<char> into) {
    Stream* s = find(id);
    if (!s) return 0;
    // Bytes read are credited back: to the stream while it is still open, and to the connection
    // always. The buffer is reset once it is drained.
    const std::size_t n = std::min(into.size(), s->rx.size() - s->rx_pos);
    if (n == 0) return 0;
    std::memcpy(into.data(), s->rx.data() + s->rx_pos, n);
    s->rx_pos += n;
    if (s->rx_pos == s->rx.size()) {
        s->rx.clear();
        s->rx_pos = 0;
    }
    if (conn_ && !closed_) {
        if (!s->closed) ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
        ngtcp2_conn_extend_max_offset(conn_, n);
        // The credit goes out with the next packet; make sure one is written.
        flush_soon();
    }
    return n;
}

std::optional<std::int64_t> Core::next_incoming_uni() {
    if (incoming_uni_.empty()) return std::nullopt;
    const auto id = incoming_uni_.front();
    incoming_uni_.pop_front();
    return id;
}

std::optional<std::int64_t> Core::next_incoming_bidi() {
    if (incoming_bidi_.empty()) return std::nullopt;
    const auto id = incoming_bidi_.front();
    incoming_bidi_.pop_front();
    return id;
}

// Credits back the unread bytes and stops the peer's sending, unless the stream has already ended
// with everything read. The entry is either erased or kept as released, so later bytes only return
// credit and the close erases it.
void Core::release(std::int64_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    Stream& s = it->second;
    const std::size_t unread = s.rx.size() - s.rx_pos;
    if (conn_ && !closed_) {
        if (unread > 0) ngtcp2_conn_extend_max_offset(conn_, unread);
        if (!s.closed && !s.reset && (!s.fin || unread > 0))
            (void)ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
    }
    // ngtcp2 0.12 never closes a stream the peer opened for sending only, so
    // its release makes room for the next one here, and nothing of it is kept.
    const bool remote_uni =
        !ngtcp2_is_bidi_stream(id) && conn_ && !ngtcp2_conn_is_local_stream(conn_, id);
    if (remote_uni && !s.closed && conn_ && !closed_) {
        ngtcp2_conn_extend_max_streams_uni(conn_, 1);
        credited_.insert(id);
    }
    if (s.closed || remote_uni) {
        streams_.erase(it);
    } else {
        s.released = true;
        s.rx.clear();
        s.rx.shrink_to_fit();
        s.rx_pos = 0;
    }
    if (conn_ && !closed_) flush_soon();
}

// Does nothing if the stream is already discarded. Buffered bytes are freed and credited now;
// later bytes are handled in on_recv_stream_data.
void Core::discard_incoming(std::int64_t id) {
    Stream* s = find(id);
    if (!s || s->discard) return;
    s->discard = true;
    const std::size_t unread = s->rx.size() - s->rx_pos;
    s->rx.clear();
    s->rx.shrink_to_fit();
    s->rx_pos = 0;
    if (unread > 0 && conn_ && !closed_) {
        if (!s->closed) ngtcp2_conn_extend_max_stream_offset(conn_, id, unread);
        ngtcp2_conn_extend_max_offset(conn_, unread);
        flush_soon();
    }
}

// Many credit updates share one posted flush. The flag is cleared before flushing, so the flush
// itself may post again.
void Core::flush_soon() {
    if (flush_posted_) return;
    flush_posted_ = true;
    asio::post(executor_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->flush_posted_ = false;
            self->flush();
        }
    });
}

// Sends an application CONNECTION_CLOSE with code and reason. The socket stays open, and an
// earlier error_ is kept.
void Core::close(std::uint64_t code, std::string_view reason) {
    if (!conn_ || closed_) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    send_close(ccerr);
    closed_ = true;
    if (!error_) error_ = "closed";
    expiry_.cancel();
    changed();
}

// Ends the connection without sending anything. The socket is closed only if start_receiving took
// it, which ends its pending wait with an error.
void Core::shut_down() {
    closed_ = true;
    if (!error_) error_ = "closed";
    expiry_.cancel();
    if (owns_socket_ && socket_) {
        boost::system::error_code ignored;
        socket_->close(ignored);
    }
    changed();
}

}  // namespace platform::quic::detail
