#include "platform/amqp/amqp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
// clang-format off
#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
// clang-format on
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/runtime/lookup.hpp"

namespace platform::amqp {
namespace detail {

using Clock = std::chrono::steady_clock;

struct ChannelState {
    explicit ChannelState(std::uint16_t i) : id(i) {}
    const std::uint16_t id;
    std::atomic<bool> open{true};
};

namespace {

amqp_bytes_t bytes(const std::string& s) { return {s.size(), const_cast<char*>(s.data())}; }
std::string text(amqp_bytes_t b) { return {static_cast<const char*>(b.bytes), b.len}; }

timeval to_timeval(Clock::duration d) {
    if (d < Clock::duration::zero()) d = Clock::duration::zero();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// Owns the argument tables handed to the library while a call runs.
struct EncodedTable {
    explicit EncodedTable(const Table& t) {
        entries.reserve(t.size());
        for (const auto& e : t) {
            amqp_table_entry_t entry{};
            entry.key = bytes(e.key);
            if (const auto* s = std::get_if<std::string>(&e.value)) {
                entry.value.kind = AMQP_FIELD_KIND_UTF8;
                entry.value.value.bytes = bytes(*s);
            } else {
                entry.value.kind = AMQP_FIELD_KIND_I64;
                entry.value.value.i64 = std::get<std::int64_t>(e.value);
            }
            entries.push_back(entry);
        }
        table.num_entries = static_cast<int>(entries.size());
        table.entries = entries.empty() ? nullptr : entries.data();
    }
    std::vector<amqp_table_entry_t> entries;
    amqp_table_t table{};
};

// The host of a URL without the brackets of an IPv6 literal.
std::string unbracketed(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// The peer's certificate must name `host`: an IP literal (an IPv6 one with
// or without its brackets) as an IP address, anything else as a DNS name.
bool expect_peer_name(X509_VERIFY_PARAM* param, const std::string& url_host) {
    if (!param) return false;
    const std::string host = unbracketed(url_host);
    in6_addr addr{};
    if (::inet_pton(AF_INET, host.c_str(), &addr) == 1 ||
        ::inet_pton(AF_INET6, host.c_str(), &addr) == 1)
        return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

}  // namespace

// A descriptor of its own for the library's socket, so that another thread
// can end a blocked read or poll with shutdown(2) without racing the library,
// which closes its descriptor whenever it likes. The duplicate is closed (under
// the lock) once the connection is dead.
class SocketHandle {
public:
    SocketHandle() = default;
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    ~SocketHandle() { release(); }

    void hold(int fd) {
        std::lock_guard lock(mu_);
        if (fd_ < 0 && fd >= 0) fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
    void release() {
        std::lock_guard lock(mu_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Ends the connection under the library: its blocked calls fail at once.
    void drop() {
        std::lock_guard lock(mu_);
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }

private:
    std::mutex mu_;
    int fd_ = -1;
};

// The connection as its I/O thread sees it. Touched only by that thread.
class Io {
public:
    Io(std::atomic<bool>& connected, SocketHandle& socket, const runtime::Doorbell& end)
        : connected_(connected), socket_(socket), end_(end) {}
    Io(const Io&) = delete;
    Io& operator=(const Io&) = delete;
    ~Io() { shut_down(); }

    int socket() const { return alive_ ? amqp_get_sockfd(conn_) : -1; }

    Result<void> connect(const std::string& url, std::chrono::milliseconds timeout);
    Result<std::shared_ptr<ChannelState>> open_channel();
    void close_channel(const std::shared_ptr<ChannelState>& ch);

    Result<void> exchange_declare(const ChannelState& ch, const std::string& exchange,
                                  const std::string& type, bool durable);
    Result<QueueDeclareOk> queue_declare(const ChannelState& ch, const std::string& queue,
                                         QueueOptions o, const Table& args);
    Result<void> queue_delete(const ChannelState& ch, const std::string& queue);
    Result<void> queue_bind(const ChannelState& ch, const std::string& queue,
                            const std::string& exchange, const std::string& key);
    Result<void> basic_qos(const ChannelState& ch, std::uint16_t prefetch);
    Result<runtime::Receiver<RawItem>> basic_consume(const std::shared_ptr<ChannelState>& ch,
                                                     const std::string& queue,
                                                     const std::string& tag);
    void cancel_consumer(const std::shared_ptr<ChannelState>& ch);
    Result<void> settle(const std::shared_ptr<ChannelState>& ch, std::uint64_t tag, bool ack,
                        bool requeue);

    // Handles every frame the library holds, and those the socket has when
    // `socket_ready`, and lets the library service heartbeats.
    void pump(bool socket_ready);

    void shut_down();

    // From now on the closing requests end by `deadline` at the latest.
    void end_by(Clock::time_point deadline) { end_deadline_ = deadline; }

private:
    struct Consumer {
        std::string tag;
        std::shared_ptr<ChannelState> channel;
        runtime::Sender<RawItem> items;
    };

    Result<void> usable(const ChannelState& ch) const;
    // The text of a failed call; answers a channel.close or connection.close
    // that came as its reply and marks what it closed.
    std::string failure(std::uint16_t channel, const amqp_rpc_reply_t& reply);
    Result<void> check(std::uint16_t channel) {
        const amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn_);
        if (reply.reply_type == AMQP_RESPONSE_NORMAL) return {};
        return std::unexpected(failure(channel, reply));
    }
    Result<void> check_status(int status) {
        if (status == AMQP_STATUS_OK) return {};
        std::string t = amqp_error_string2(status);
        kill(t);
        return std::unexpected(std::move(t));
    }
    // Resolves and connects a TCP socket of the program's own for `socket`
    // by `deadline`; gives up at once when the connection's end is rung. An
    // AMQP status.
    int open_tcp(amqp_socket_t* socket, const std::string& host, int port,
                 Clock::time_point deadline);
    enum class Wait : std::uint8_t { Ready, TimedOut, Ended };
    // Waits until `fd` has one of `events`, the deadline passes or the end is rung.
    Wait wait_for(int fd, short events, Clock::time_point deadline) const;

    void handle(const amqp_frame_t& frame);
    void channel_closed(std::uint16_t id, const std::string& why);
    void end_consumer(std::uint16_t id, RawItem::Kind kind, const std::string& why);
    void kill(const std::string& why);

    // Bounds the next closing request (consumer cancel, channel close,
    // connection close) by CLOSE_BOUND, and by the end's deadline; a closing
    // request that times out ends the connection.
    void bound_closing() {
        const auto now = Clock::now();
        const timeval tv = to_timeval(std::min(now + CLOSE_BOUND, end_deadline_) - now);
        amqp_set_rpc_timeout(conn_, &tv);
    }
    void unbound() {
        if (conn_) amqp_set_rpc_timeout(conn_, nullptr);
    }

    std::atomic<bool>& connected_;
    SocketHandle& socket_;
    const runtime::Doorbell& end_;
    Clock::time_point end_deadline_ = Clock::time_point::max();
    amqp_connection_state_t conn_ = nullptr;
    bool alive_ = false;
    std::string dead_reason_ = "connection is not open";
    std::map<std::uint16_t, std::shared_ptr<ChannelState>> channels_;
    std::map<std::uint16_t, Consumer> consumers_;
    std::uint16_t next_id_ = 1;
    int channel_max_ = 0;
};

Result<void> Io::connect(const std::string& url, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string buffer = url;  // parsed in place
    amqp_connection_info info{};
    amqp_default_connection_info(&info);
    if (int st = amqp_parse_url(buffer.data(), &info); st != AMQP_STATUS_OK)
        return std::unexpected(fmt::format("invalid AMQP URL: {}", amqp_error_string2(st)));

    conn_ = amqp_new_connection();
    if (!conn_) return std::unexpected("out of memory");
    amqp_socket_t* socket = nullptr;
    if (info.ssl) {
        socket = amqp_ssl_socket_new(conn_);
        if (socket) {
            amqp_ssl_socket_set_verify_peer(socket, 1);
            // The library matches DNS names only; OpenSSL checks the name
            // (or the IP address) during the handshake instead.
            amqp_ssl_socket_set_verify_hostname(socket, 0);
            // The library loads no trust store of its own.
            auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
            if (!ctx || !SSL_CTX_set_default_verify_paths(ctx) ||
                !expect_peer_name(SSL_CTX_get0_param(ctx), info.host))
                return std::unexpected("could not set up TLS verification");
        }
    } else {
        socket = amqp_tcp_socket_new(conn_);
    }
    if (!socket) return std::unexpected("could not create a socket");

    // A plain connection gets a socket of the program's own, resolved and
    // connected where the connection's end can cut it short. Over TLS the
    // library makes the socket and the handshake in one call that nothing
    // interrupts: only its timeout ends it.
    timeval tv = to_timeval(deadline - Clock::now());
    if (int st = info.ssl ? amqp_socket_open_noblock(socket, info.host, info.port, &tv)
                          : open_tcp(socket, info.host, info.port, deadline);
        st != AMQP_STATUS_OK) {
        if (st == AMQP_STATUS_TIMEOUT)
            return std::unexpected(fmt::format("connecting to {}:{} timed out after {} ms",
                                               info.host, info.port, timeout.count()));
        return std::unexpected(fmt::format("could not connect to {}:{}: {}", info.host, info.port,
                                           amqp_error_string2(st)));
    }
    socket_.hold(amqp_get_sockfd(conn_));
    tv = to_timeval(deadline - Clock::now());
    amqp_set_handshake_timeout(conn_, &tv);
    amqp_set_rpc_timeout(conn_, &tv);

    amqp_table_entry_t capability{};
    capability.key = amqp_cstring_bytes("consumer_cancel_notify");
    capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capability.value.value.boolean = 1;
    amqp_table_entry_t property{};
    property.key = amqp_cstring_bytes("capabilities");
    property.value.kind = AMQP_FIELD_KIND_TABLE;
    property.value.value.table = {1, &capability};
    amqp_table_t properties{1, &property};
    const amqp_rpc_reply_t reply = amqp_login_with_properties(
        conn_, info.vhost, 0, AMQP_DEFAULT_FRAME_SIZE, static_cast<int>(HEARTBEAT.count()),
        &properties, AMQP_SASL_METHOD_PLAIN, info.user, info.password);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
            reply.library_error == AMQP_STATUS_TIMEOUT)
            return std::unexpected(fmt::format("AMQP handshake with {}:{} timed out after {} ms",
                                               info.host, info.port, timeout.count()));
        alive_ = true;  // so that a connection.close is answered
        std::string why = failure(0, reply);
        alive_ = false;
        return std::unexpected(fmt::format("login to {}:{} failed: {}", info.host, info.port, why));
    }
    amqp_set_rpc_timeout(conn_, nullptr);  // no limit on later calls
    channel_max_ = amqp_get_channel_max(conn_);
    if (channel_max_ <= 0) channel_max_ = 65535;
    alive_ = true;
    connected_.store(true);
    return {};
}

Io::Wait Io::wait_for(int fd, short events, Clock::time_point deadline) const {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Wait::TimedOut;
        pollfd fds[2] = {{fd, events, 0}, {end_.fd(), POLLIN, 0}};
        const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (n < 0 && errno != EINTR) return Wait::Ready;  // the caller's next step fails
        if (n <= 0) continue;
        if (fds[1].revents) return Wait::Ended;
        if (fds[0].revents) return Wait::Ready;
    }
}

int Io::open_tcp(amqp_socket_t* socket, const std::string& host, int port,
                 Clock::time_point deadline) {
    // The lookup is detached: a DNS server that never answers holds up
    // neither this connection's end nor the process's.
    auto call = runtime::start_lookup(unbracketed(host), std::to_string(port), SOCK_STREAM);
    switch (wait_for(call.ready_fd(), POLLIN, deadline)) {
        case Wait::TimedOut:
            return AMQP_STATUS_TIMEOUT;
        case Wait::Ended:
            return AMQP_STATUS_CONNECTION_CLOSED;
        case Wait::Ready:
            break;
    }
    auto found = call.take();
    if (!found || !*found || (*found)->empty()) return AMQP_STATUS_HOSTNAME_RESOLUTION_FAILED;

    // The addresses in the resolver's order, as the library tries them.
    for (const auto& address : **found) {
        const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        const int one = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int error = ::connect(fd, address.get(), address.size) == 0 ? 0 : errno;
        if (error == EINPROGRESS) {
            if (const Wait wait = wait_for(fd, POLLOUT, deadline); wait != Wait::Ready) {
                ::close(fd);
                return wait == Wait::TimedOut ? AMQP_STATUS_TIMEOUT : AMQP_STATUS_CONNECTION_CLOSED;
            }
            socklen_t size = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        }
        if (error == 0) {
            amqp_tcp_socket_set_sockfd(socket, fd);
            return AMQP_STATUS_OK;
        }
        ::close(fd);  // refused or unreachable: the next address
    }
    return AMQP_STATUS_SOCKET_ERROR;
}

Result<void> Io::usable(const ChannelState& ch) const {
    if (!alive_) return std::unexpected(dead_reason_);
    if (!ch.open.load()) return std::unexpected("channel is closed");
    return {};
}

Result<std::shared_ptr<ChannelState>> Io::open_channel() {
    if (!alive_) return std::unexpected(dead_reason_);
    if (static_cast<int>(channels_.size()) >= channel_max_)
        return std::unexpected("no free channel number");
    // The next free number after the last one given, so that a number is not
    // reused at once.
    while (channels_.count(next_id_) != 0 || next_id_ == 0)
        next_id_ = static_cast<std::uint16_t>(next_id_ >= channel_max_ ? 1 : next_id_ + 1);
    const std::uint16_t id = next_id_;
    next_id_ = static_cast<std::uint16_t>(id >= channel_max_ ? 1 : id + 1);
    amqp_channel_open(conn_, id);
    if (auto r = check(id); !r) return std::unexpected(r.error());
    auto state = std::make_shared<ChannelState>(id);
    channels_.emplace(id, state);
    return state;
}

void Io::close_channel(const std::shared_ptr<ChannelState>& ch) {
    auto it = channels_.find(ch->id);
    if (it == channels_.end() || it->second != ch) return;  // closed already
    consumers_.erase(ch->id);
    ch->open.store(false);
    channels_.erase(it);
    if (!alive_) return;
    bound_closing();
    const amqp_rpc_reply_t reply = amqp_channel_close(conn_, ch->id, AMQP_REPLY_SUCCESS);
    unbound();
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) (void)failure(ch->id, reply);
    if (alive_) amqp_maybe_release_buffers_on_channel(conn_, ch->id);
}

Result<void> Io::exchange_declare(const ChannelState& ch, const std::string& exchange,
                                  const std::string& type, bool durable) {
    if (auto u = usable(ch); !u) return u;
    amqp_exchange_declare(conn_, ch.id, bytes(exchange), bytes(type), 0, durable ? 1 : 0, 0, 0,
                          amqp_empty_table);
    return check(ch.id);
}

Result<QueueDeclareOk> Io::queue_declare(const ChannelState& ch, const std::string& queue,
                                         QueueOptions o, const Table& args) {
    if (auto u = usable(ch); !u) return std::unexpected(u.error());
    EncodedTable table(args);
    amqp_queue_declare_ok_t* ok = amqp_queue_declare(
        conn_, ch.id, bytes(queue), o.passive, o.durable, o.exclusive, o.auto_delete, table.table);
    if (auto r = check(ch.id); !r) return std::unexpected(r.error());
    QueueDeclareOk out{ok ? ok->message_count : 0, ok ? ok->consumer_count : 0};
    amqp_maybe_release_buffers_on_channel(conn_, ch.id);
    return out;
}

Result<void> Io::queue_delete(const ChannelState& ch, const std::string& queue) {
    if (auto u = usable(ch); !u) return u;
    amqp_queue_delete(conn_, ch.id, bytes(queue), 0, 0);
    return check(ch.id);
}

Result<void> Io::queue_bind(const ChannelState& ch, const std::string& queue,
                            const std::string& exchange, const std::string& key) {
    if (auto u = usable(ch); !u) return u;
    amqp_queue_bind(conn_, ch.id, bytes(queue), bytes(exchange), bytes(key), amqp_empty_table);
    return check(ch.id);
}

Result<void> Io::basic_qos(const ChannelState& ch, std::uint16_t prefetch) {
    if (auto u = usable(ch); !u) return u;
    amqp_basic_qos(conn_, ch.id, 0, prefetch, 0);
    return check(ch.id);
}

Result<runtime::Receiver<RawItem>> Io::basic_consume(const std::shared_ptr<ChannelState>& ch,
                                                     const std::string& queue,
                                                     const std::string& tag) {
    if (auto u = usable(*ch); !u) return std::unexpected(u.error());
    if (consumers_.count(ch->id)) return std::unexpected("channel already has a consumer");
    amqp_basic_consume(conn_, ch->id, bytes(queue), bytes(tag), 0, 0, 0, amqp_empty_table);
    if (auto r = check(ch->id); !r) return std::unexpected(r.error());
    auto [tx, rx] = runtime::channel<RawItem>();
    consumers_.emplace(ch->id, Consumer{tag, ch, std::move(tx)});
    return std::move(rx);
}

void Io::cancel_consumer(const std::shared_ptr<ChannelState>& ch) {
    auto it = consumers_.find(ch->id);
    if (it == consumers_.end() || it->second.channel != ch) return;
    const std::string tag = std::move(it->second.tag);
    consumers_.erase(it);
    if (!alive_ || !ch->open.load()) return;
    bound_closing();
    amqp_basic_cancel(conn_, ch->id, bytes(tag));
    unbound();
    (void)check(ch->id);
}

Result<void> Io::settle(const std::shared_ptr<ChannelState>& ch, std::uint64_t tag, bool ack,
                        bool requeue) {
    if (auto u = usable(*ch); !u) return u;
    auto it = channels_.find(ch->id);
    if (it == channels_.end() || it->second != ch) return std::unexpected("channel is closed");
    const int st = ack ? amqp_basic_ack(conn_, ch->id, tag, 0)
                       : amqp_basic_nack(conn_, ch->id, tag, 0, requeue ? 1 : 0);
    return check_status(st);
}

std::string Io::failure(std::uint16_t channel, const amqp_rpc_reply_t& reply) {
    switch (reply.reply_type) {
        case AMQP_RESPONSE_NORMAL:
            return "no error";
        case AMQP_RESPONSE_NONE:
            kill("missing reply");
            return "missing reply";
        case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
            std::string t = amqp_error_string2(reply.library_error);
            kill(t);
            return t;
        }
        case AMQP_RESPONSE_SERVER_EXCEPTION:
            break;
    }
    if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
        std::string t = fmt::format("channel error {}: {}", m->reply_code, text(m->reply_text));
        amqp_channel_close_ok_t ok{};
        if (alive_) {
            if (int st = amqp_send_method(conn_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
                st != AMQP_STATUS_OK)
                kill(amqp_error_string2(st));
        }
        channel_closed(channel, t);
        return t;
    }
    if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
        std::string t = fmt::format("connection error {}: {}", m->reply_code, text(m->reply_text));
        amqp_connection_close_ok_t ok{};
        if (alive_) (void)amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        kill(t);
        return t;
    }
    std::string t = fmt::format("unexpected reply method 0x{:08x}", reply.reply.id);
    kill(t);
    return t;
}

void Io::channel_closed(std::uint16_t id, const std::string& why) {
    end_consumer(id, RawItem::Kind::Error, why);
    if (auto it = channels_.find(id); it != channels_.end()) {
        it->second->open.store(false);
        channels_.erase(it);
    }
    if (alive_) amqp_maybe_release_buffers_on_channel(conn_, id);
}

void Io::end_consumer(std::uint16_t id, RawItem::Kind kind, const std::string& why) {
    auto it = consumers_.find(id);
    if (it == consumers_.end()) return;
    it->second.items.send(RawItem{kind, why, 0, it->second.channel});
    consumers_.erase(it);
}

void Io::kill(const std::string& why) {
    if (!alive_) return;
    alive_ = false;
    // Nothing waits on this socket any more; the duplicate must not keep a
    // socket open that the library has closed.
    socket_.release();
    connected_.store(false);
    dead_reason_ = why;
    for (auto& [id, c] : consumers_) c.items.send(RawItem{RawItem::Kind::Error, why, 0, c.channel});
    consumers_.clear();
    for (auto& [id, ch] : channels_) ch->open.store(false);
    channels_.clear();
}

void Io::handle(const amqp_frame_t& frame) {
    if (frame.frame_type != AMQP_FRAME_METHOD) return;  // stray content of a closed channel
    const std::uint16_t id = frame.channel;
    switch (frame.payload.method.id) {
        case AMQP_BASIC_DELIVER_METHOD: {
            const auto* d = static_cast<const amqp_basic_deliver_t*>(frame.payload.method.decoded);
            const std::uint64_t tag = d->delivery_tag;
            amqp_message_t message{};
            const amqp_rpc_reply_t reply = amqp_read_message(conn_, id, &message, 0);
            if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
                (void)failure(id, reply);
                return;
            }
            std::string body = text(message.body);
            amqp_destroy_message(&message);
            if (auto it = consumers_.find(id); it != consumers_.end())
                it->second.items.send(
                    RawItem{RawItem::Kind::Delivery, std::move(body), tag, it->second.channel});
            amqp_maybe_release_buffers_on_channel(conn_, id);
            return;
        }
        case AMQP_BASIC_CANCEL_METHOD:
            // The broker cancelled the consumer (its queue was deleted).
            end_consumer(id, RawItem::Kind::End, {});
            return;
        case AMQP_CHANNEL_CLOSE_METHOD: {
            amqp_rpc_reply_t reply{};
            reply.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
            reply.reply = frame.payload.method;
            (void)failure(id, reply);
            return;
        }
        case AMQP_CONNECTION_CLOSE_METHOD: {
            amqp_rpc_reply_t reply{};
            reply.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
            reply.reply = frame.payload.method;
            (void)failure(0, reply);
            return;
        }
        default:
            return;
    }
}

void Io::pump(bool socket_ready) {
    // Frames the library holds (queued while a call waited, or read ahead
    // into its buffer) first; the socket only when poll said it has data.
    // A zero-timeout wait also lets the library service heartbeats.
    bool read_socket = socket_ready;
    while (alive_ && (read_socket || amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_))) {
        read_socket = false;
        amqp_frame_t frame;
        timeval zero{0, 0};
        const int st = amqp_simple_wait_frame_noblock(conn_, &frame, &zero);
        if (st == AMQP_STATUS_TIMEOUT) break;
        if (st != AMQP_STATUS_OK) {
            kill(amqp_error_string2(st));
            break;
        }
        handle(frame);
    }
    if (alive_ && !amqp_frames_enqueued(conn_)) amqp_maybe_release_buffers(conn_);
}

void Io::shut_down() {
    if (!conn_) return;
    if (alive_) {
        bound_closing();
        (void)amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
        kill("connection closed");
    }
    amqp_destroy_connection(conn_);
    conn_ = nullptr;
    socket_.release();
}

// A queued piece of work for the I/O thread.
struct Request {
    virtual ~Request() = default;
    virtual void run(Io& io) = 0;
};

template <class Fn>
struct Task final : Request {
    explicit Task(Fn f) : fn(std::move(f)) {}
    void run(Io& io) override { fn(io); }
    Fn fn;
};

// The completion handlers of the calls in flight whose awaiting coroutines
// belong to one execution context. They are kept on the context's side, not
// by the I/O thread, so that tearing the context down destroys them (and the
// coroutine frames, with the connection handles those hold) even while their
// calls are blocked on the broker; the call's result is then dropped.
struct PendingBase {
    virtual ~PendingBase() = default;
};

class PendingBook {
public:
    std::uint64_t add(std::unique_ptr<PendingBase> p) {
        std::lock_guard lock(mu);
        const std::uint64_t key = ++last_;
        calls_.emplace(key, std::move(p));
        return key;
    }
    // Destroys every handler held, outside the lock; later calls complete
    // into nothing.
    void close() {
        std::map<std::uint64_t, std::unique_ptr<PendingBase>> gone;
        {
            std::lock_guard lock(mu);
            gone.swap(calls_);
        }
    }
    // With `mu` held: the handler of `key`, or null when it is gone.
    std::unique_ptr<PendingBase> take(std::uint64_t key) {
        auto it = calls_.find(key);
        if (it == calls_.end()) return nullptr;
        auto p = std::move(it->second);
        calls_.erase(it);
        return p;
    }

    // Held while a result is posted, so that the context's teardown cannot
    // begin in between.
    std::mutex mu;

private:
    std::uint64_t last_ = 0;
    std::map<std::uint64_t, std::unique_ptr<PendingBase>> calls_;
};

class PendingCalls final : public asio::execution_context::service {
public:
    using key_type = PendingCalls;
    static inline asio::execution_context::id id;

    explicit PendingCalls(asio::execution_context& context)
        : asio::execution_context::service(context) {}
    const std::shared_ptr<PendingBook>& book() const { return book_; }

private:
    void shutdown() override { book_->close(); }
    std::shared_ptr<PendingBook> book_ = std::make_shared<PendingBook>();
};

template <class T, class Handler>
struct Pending final : PendingBase {
    explicit Pending(Handler h)
        : work(asio::prefer(asio::get_associated_executor(h, asio::system_executor()),
                            asio::execution::outstanding_work.tracked)),
          handler(std::move(h)) {}
    decltype(asio::prefer(
        std::declval<asio::associated_executor_t<Handler, asio::system_executor>>(),
        asio::execution::outstanding_work.tracked)) work;
    Handler handler;
};

// A call whose result is posted to the awaiting coroutine's executor.
template <class T, class Fn, class Handler>
struct Call final : Request {
    Call(Fn f, Handler h) : fn(std::move(f)) {
        auto& context = asio::query(asio::get_associated_executor(h, asio::system_executor()),
                                    asio::execution::context_as<asio::execution_context&>);
        book = asio::use_service<PendingCalls>(context).book();
        key = book->add(std::make_unique<Pending<T, Handler>>(std::move(h)));
    }
    void run(Io& io) override {
        Result<T> r = fn(io);
        std::lock_guard lock(book->mu);
        std::unique_ptr<PendingBase> p = book->take(key);
        if (!p) return;  // the awaiting side has been torn down
        std::unique_ptr<Pending<T, Handler>> h(static_cast<Pending<T, Handler>*>(p.release()));
        auto work = h->work;
        asio::post(work, [h = std::move(h), r = std::move(r)]() mutable {
            std::move(h->handler)(std::move(r));
        });
    }
    Fn fn;
    std::shared_ptr<PendingBook> book;
    std::uint64_t key = 0;
};

class Core {
public:
    Core() : io_(connected_, socket_, end_) {
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = std::thread([this] { loop(); });
    }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    // The queued requests still run, the closing ones (and the connection
    // close) within CLOSE_BOUND; a request that has been running for
    // CLOSE_BOUND when the end comes, or that still runs when the bound has
    // passed, has its socket dropped under it. The thread is joined only then.
    ~Core() {
        Clock::time_point drop_at;
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            end_deadline_ = Clock::now() + CLOSE_BOUND;
            drop_at = end_deadline_;
            if (busy_since_) drop_at = std::min(drop_at, *busy_since_ + CLOSE_BOUND);
        }
        end_.ring();
        signal();  // whether it sleeps or not: the loop then sees the flag
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // cannot happen by design; never join oneself
        } else {
            bool finished;
            {
                std::unique_lock lock(mu_);
                finished = finished_cv_.wait_until(lock, drop_at, [this] { return finished_; });
            }
            if (!finished) socket_.drop();
            thread_.join();
        }
        if (wake_ >= 0) ::close(wake_);
    }

    bool connected() const { return connected_.load(); }

    // Runs `fn(io)` on the I/O thread; completes with its result on the
    // awaiting coroutine's executor. The initiation holds `fn` by value until
    // the awaitable starts it.
    template <class T, class Fn>
    asio::awaitable<Result<T>> call(Fn fn) {
        return asio::async_initiate<decltype(asio::use_awaitable), void(Result<T>)>(
            Initiation<T, Fn>{this, std::move(fn)}, asio::use_awaitable);
    }

    // Runs `fn(io)` on the I/O thread; nothing waits for it. Unless `wake`,
    // a sleeping I/O thread is left asleep until the next flush() or
    // request (or its poll timeout).
    template <class Fn>
    void post(Fn fn, bool wake = true) {
        submit(std::make_unique<Task<Fn>>(std::move(fn)), wake);
    }

    // Wakes a sleeping I/O thread when requests are queued.
    void flush() {
        bool wake;
        {
            std::lock_guard lock(mu_);
            wake = !queue_.empty() && std::exchange(sleeping_, false);
        }
        if (wake) signal();
    }

private:
    template <class T, class Fn>
    struct Initiation {
        Core* core;
        Fn fn;
        template <class Handler>
        void operator()(Handler handler) {
            core->submit(std::make_unique<Call<T, Fn, Handler>>(std::move(fn), std::move(handler)));
        }
    };

    void submit(std::unique_ptr<Request> r, bool wake_sleeping = true) {
        bool wake = false;
        {
            std::lock_guard lock(mu_);
            queue_.push_back(std::move(r));
            if (wake_sleeping) wake = std::exchange(sleeping_, false);
        }
        if (wake) signal();
    }
    void signal() {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    void loop() {
        constexpr int POLL_MS = static_cast<int>(HEARTBEAT.count()) * 1000 / 6;
        bool socket_ready = true;
        for (;;) {
            std::deque<std::unique_ptr<Request>> batch;
            bool stop;
            {
                std::lock_guard lock(mu_);
                batch.swap(queue_);
                stop = stopping_;
                if (stop) io_.end_by(end_deadline_);
                if (!batch.empty() && !busy_since_) busy_since_ = Clock::now();
            }
            for (auto& r : batch) r->run(io_);
            batch.clear();
            io_.pump(socket_ready);
            {
                std::lock_guard lock(mu_);
                if (!queue_.empty()) {
                    socket_ready = false;
                    continue;
                }
                busy_since_.reset();
                if (stop) break;
                // From here a new request wakes the thread through the eventfd.
                sleeping_ = true;
            }
            pollfd fds[2] = {{wake_, POLLIN, 0}, {io_.socket(), POLLIN, 0}};
            const int n = fds[1].fd >= 0 ? 2 : 1;
            const int ready = ::poll(fds, n, fds[1].fd >= 0 ? POLL_MS : -1);
            {
                std::lock_guard lock(mu_);
                sleeping_ = false;
            }
            if (ready > 0 && (fds[0].revents & POLLIN)) {
                std::uint64_t v;
                (void)!::read(wake_, &v, sizeof v);
            }
            // On a timeout the library is called all the same, for heartbeats.
            socket_ready =
                ready == 0 || (n == 2 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)));
        }
        io_.shut_down();
        std::lock_guard lock(mu_);
        finished_ = true;
        finished_cv_.notify_all();
    }

    std::atomic<bool> connected_{false};
    SocketHandle socket_;
    runtime::Doorbell end_;  // rung when the end comes: a connect under way gives up
    Io io_;
    int wake_ = -1;
    std::mutex mu_;
    std::deque<std::unique_ptr<Request>> queue_;
    bool stopping_ = false;
    bool sleeping_ = false;  // the thread waits in poll (or is about to)
    // Since when the thread has run requests without going back to sleep.
    std::optional<Clock::time_point> busy_since_;
    Clock::time_point end_deadline_ = Clock::time_point::max();
    bool finished_ = false;  // the loop has ended and the connection is closed
    std::condition_variable finished_cv_;
    std::thread thread_;
};

// The caller's side of a channel: its last handle closes it.
class ChannelInner {
public:
    ChannelInner(std::shared_ptr<Core> core, std::shared_ptr<ChannelState> state)
        : core(std::move(core)), state(std::move(state)) {}
    ChannelInner(const ChannelInner&) = delete;
    ChannelInner& operator=(const ChannelInner&) = delete;
    ~ChannelInner() {
        core->post([s = state](Io& io) { io.close_channel(s); });
    }
    const std::shared_ptr<Core> core;
    const std::shared_ptr<ChannelState> state;
};

}  // namespace detail

using detail::ChannelState;
using detail::Io;

// --- connection ----------------------------------------------------------------

asio::awaitable<Result<Connection>> Connection::open(std::string url,
                                                     std::chrono::milliseconds timeout) {
    auto core = std::make_shared<detail::Core>();
    // The work is a named local throughout this file: g++ 12 destroys a lambda
    // temporary inside a co_await expression twice.
    auto work = [url, timeout](Io& io) { return io.connect(url, timeout); };
    auto r = co_await core->call<void>(std::move(work));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return Connection(std::move(core));
}

bool Connection::is_connected() const { return core_->connected(); }

asio::awaitable<Result<Channel>> Connection::open_channel() const {
    auto work = [](Io& io) { return io.open_channel(); };
    auto r = co_await core_->call<std::shared_ptr<ChannelState>>(std::move(work));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return Channel(std::make_shared<detail::ChannelInner>(core_, std::move(*r)));
}

// --- channel -------------------------------------------------------------------

bool Channel::is_connected() const {
    return inner_->core->connected() && inner_->state->open.load();
}
std::uint16_t Channel::id() const { return inner_->state->id; }

asio::awaitable<Result<void>> Channel::exchange_declare(std::string exchange, std::string type,
                                                        bool durable) const {
    auto work = [s = inner_->state, exchange = std::move(exchange), type = std::move(type),
                 durable](Io& io) { return io.exchange_declare(*s, exchange, type, durable); };
    co_return co_await inner_->core->call<void>(std::move(work));
}

asio::awaitable<Result<QueueDeclareOk>> Channel::queue_declare(std::string queue,
                                                               QueueOptions options,
                                                               Table arguments) const {
    auto work = [s = inner_->state, queue = std::move(queue), options, args = std::move(arguments)](
                    Io& io) { return io.queue_declare(*s, queue, options, args); };
    co_return co_await inner_->core->call<QueueDeclareOk>(std::move(work));
}

asio::awaitable<Result<void>> Channel::queue_delete(std::string queue) const {
    auto work = [s = inner_->state, queue = std::move(queue)](Io& io) {
        return io.queue_delete(*s, queue);
    };
    co_return co_await inner_->core->call<void>(std::move(work));
}

asio::awaitable<Result<void>> Channel::queue_bind(std::string queue, std::string exchange,
                                                  std::string routing_key) const {
    auto work = [s = inner_->state, queue = std::move(queue), exchange = std::move(exchange),
                 key = std::move(routing_key)](Io& io) {
        return io.queue_bind(*s, queue, exchange, key);
    };
    co_return co_await inner_->core->call<void>(std::move(work));
}

asio::awaitable<Result<void>> Channel::basic_qos(std::uint16_t prefetch_count) const {
    auto work = [s = inner_->state, prefetch_count](Io& io) {
        return io.basic_qos(*s, prefetch_count);
    };
    co_return co_await inner_->core->call<void>(std::move(work));
}

asio::awaitable<Result<DeliveryStream>> Channel::basic_consume(std::string queue,
                                                               std::string consumer_tag) const {
    auto work = [s = inner_->state, queue = std::move(queue),
                 tag = std::move(consumer_tag)](Io& io) { return io.basic_consume(s, queue, tag); };
    auto r = co_await inner_->core->call<runtime::Receiver<detail::RawItem>>(std::move(work));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return DeliveryStream(inner_->core, inner_, std::move(*r));
}

// --- delivery stream -------------------------------------------------------------

DeliveryStream::DeliveryStream(std::shared_ptr<detail::Core> core,
                               std::shared_ptr<detail::ChannelInner> ch,
                               runtime::Receiver<detail::RawItem> items)
    : core_(std::move(core)), channel_(std::move(ch)), items_(std::move(items)) {}

DeliveryStream::DeliveryStream(DeliveryStream&& o) noexcept
    : core_(std::move(o.core_)),
      channel_(std::move(o.channel_)),
      items_(std::move(o.items_)),
      ended_(o.ended_) {}

DeliveryStream& DeliveryStream::operator=(DeliveryStream&& o) noexcept {
    if (this != &o) {
        release();
        core_ = std::move(o.core_);
        channel_ = std::move(o.channel_);
        items_ = std::move(o.items_);
        ended_ = o.ended_;
    }
    return *this;
}

DeliveryStream::~DeliveryStream() { release(); }

void DeliveryStream::release() {
    if (!channel_) return;
    // Cancelled before the channel's own close, which follows when the last
    // handle of the channel goes.
    core_->post([s = channel_->state](Io& io) { io.cancel_consumer(s); });
    channel_.reset();
}

asio::awaitable<void> DeliveryStream::close() {
    if (!channel_) co_return;
    // The channel goes (and is closed) once the cancel is over.
    auto channel = std::move(channel_);
    auto work = [s = channel->state](Io& io) {
        io.cancel_consumer(s);
        return Result<void>{};
    };
    (void)co_await core_->call<void>(std::move(work));
}

std::optional<StreamItem> DeliveryStream::try_next() {
    if (ended_) return StreamItem{StreamEnd{}};
    auto raw = items_.try_receive();
    if (!raw) {
        if (items_.closed()) {
            ended_ = true;
            return StreamItem{StreamEnd{}};
        }
        core_->flush();  // the settlements of what was taken so far
        return std::nullopt;
    }
    switch (raw->kind) {
        case detail::RawItem::Kind::Delivery:
            return StreamItem{Delivery(core_, std::move(*raw))};
        case detail::RawItem::Kind::Error:
            ended_ = true;
            return StreamItem{StreamError{std::move(raw->text)}};
        case detail::RawItem::Kind::End:
            break;
    }
    ended_ = true;
    return StreamItem{StreamEnd{}};
}

asio::awaitable<StreamItem> DeliveryStream::next() {
    for (;;) {
        if (auto item = try_next()) co_return std::move(*item);
        co_await items_.async_wait_ready(asio::use_awaitable);
    }
}

// --- delivery --------------------------------------------------------------------

// basic.ack and basic.nack have no reply: a settlement is done once it is
// queued, in order, for the I/O thread. A write that fails there ends the
// connection, which the stream then reports. Settlements do not wake the I/O
// thread each: the stream flushes them when it runs dry, so a burst of
// deliveries is settled with one wake-up.
Result<void> Delivery::settle(bool ack, bool requeue) const {
    if (!core_->connected() || !item_.channel->open.load())
        return std::unexpected("channel is closed");
    core_->post([ch = item_.channel, tag = item_.delivery_tag, ack,
                 requeue](Io& io) { (void)io.settle(ch, tag, ack, requeue); },
                false);
    return {};
}

asio::awaitable<Result<void>> Delivery::ack() const { co_return settle(true, false); }

asio::awaitable<Result<void>> Delivery::nack(bool requeue) const {
    co_return settle(false, requeue);
}

}  // namespace platform::amqp
