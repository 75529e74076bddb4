/*
 * Implements RawServer with plain sockets, OpenSSL for the handshake hash, and one thread that
 * serves connections one after another. Each blocking wait polls in 50ms slices and rechecks
 * stopping, which lets the destructor end the thread before joining it. While a connection is
 * reading frames its descriptor is published in client, so send can write from the test thread.
 * Parsed client frames and connection changes are logged as strings to an EventLog, which
 * next_event and wait_for read.
 */
#include "tests/ws/raw_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string_view>
#include <thread>

#include "tests/support/event_log.hpp"

namespace tapewatch::testing {

// 0x80|opcode sets FIN; a payload under 126 bytes puts its length in the second byte, and a longer
// one uses 126 plus a big-endian 16-bit length, e.g. 300 bytes gives 7E 01 2C. No mask bit is set.
std::string raw_frame(std::uint8_t opcode, const std::string& payload) {
    std::string out;
    out += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
        out += static_cast<char>(payload.size());
    } else {
        out += static_cast<char>(126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xff);
    }
    return out + payload;
}

// The body is the code in network byte order, e.g. 1000 becomes 03 E8, followed by the reason;
// opcode 0x8 is Close.
std::string raw_close(std::uint16_t code, const std::string& reason) {
    std::string body;
    body += static_cast<char>(code >> 8);
    body += static_cast<char>(code & 0xff);
    return raw_frame(0x8, body + reason);
}

struct RawServer::Impl {
    std::string bytes;
    After after = After::Silence;
    int listener = -1;
    std::uint16_t port = 0;
    // Set only by the destructor; every poll loop checks it.
    std::atomic<bool> stopping{false};
    std::atomic<int> client{-1};  // the open connection, once upgraded
    std::thread thread;
    EventLog events;

    void record(std::string e) { events.record(std::move(e)); }

    // Waits until fd is readable or the server stops; false when stopping.
    bool readable(int fd) {
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            // The 50ms timeout bounds how long a stop can go unnoticed. Any ready state, hang-up
            // included, counts as readable, so the recv that follows sees the end of stream.
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }

    // Loops because send may write only part of the data. MSG_NOSIGNAL makes a closed peer return
    // an error instead of raising SIGPIPE. Zero or an error gives false.
    static bool send_all(int fd, std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Empty when the header is missing. The key runs to the next CRLF and is joined with the fixed
    // suffix, hashed with SHA-1, and base64-encoded; EVP_EncodeBlock writes 28 characters plus a
    // NUL for the 20-byte digest.
    static std::string accept_key(std::string_view request) {
        constexpr std::string_view name = "Sec-WebSocket-Key: ";
        const auto at = request.find(name);
        if (at == std::string_view::npos) return {};
        const auto start = at + name.size();
        std::string key(request.substr(start, request.find("\r\n", start) - start));
        key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
        unsigned char out[64] = {};
        EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
        return reinterpret_cast<char*>(out);
    }

    // Reads the client's frames until it goes away (or the server stops).
    void read_frames(int fd) {
        std::string buf;
        char chunk[4096];
        for (;;) {
            if (!readable(fd)) return;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            // recv returning 0 or an error ends the connection and logs gone.
            if (n <= 0) return record("gone");
            buf.append(chunk, static_cast<std::size_t>(n));
            // Parses every complete frame buf holds and keeps a partial one for the next recv; a
            // length of 126 means a big-endian 16-bit length follows.
            while (buf.size() >= 2) {
                const auto b0 = static_cast<unsigned char>(buf[0]);
                const auto b1 = static_cast<unsigned char>(buf[1]);
                std::size_t len = b1 & 0x7f, head = 2;
                if (len == 126) {
                    if (buf.size() < 4) break;
                    len = (static_cast<unsigned char>(buf[2]) << 8) |
                          static_cast<unsigned char>(buf[3]);
                    head = 4;
                }
                const std::size_t mask_at = head;
                // Client frames carry a 4-byte mask key after the length; the payload follows it
                // and is XORed with that key, cycling every 4 bytes.
                if (b1 & 0x80) head += 4;
                if (buf.size() < head + len) break;
                std::string payload = buf.substr(head, len);
                if (b1 & 0x80)
                    for (std::size_t i = 0; i < len; ++i) payload[i] ^= buf[mask_at + i % 4];
                buf.erase(0, head + len);
                // Only the low 4 bits are the opcode; FIN and reserved bits are ignored. A Close
                // payload begins with a big-endian code, so 03 E8 logs as close 1000.
                const int opcode = b0 & 0x0f;
                if (opcode != 0x8) {
                    record(fmt::format("frame {}", opcode));
                } else if (payload.size() < 2) {
                    record("close none");
                } else {
                    record(fmt::format("close {}", (static_cast<unsigned char>(payload[0]) << 8) |
                                                       static_cast<unsigned char>(payload[1])));
                }
            }
        }
    }

    // Collects recv chunks until the blank line that ends the headers, so a request split over
    // several reads still works; if the server stops meanwhile, it returns without logging more.
    void serve(int fd) {
        record("connect");
        std::string request;
        char chunk[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            if (!readable(fd)) return;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return record("gone");
            request.append(chunk, static_cast<std::size_t>(n));
        }
        const std::string response = fmt::format(
            "HTTP/1.1 101 Web Socket Protocol Handshake\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
            accept_key(request));
        // The scripted bytes follow the 101 response directly; if either write fails, the
        // connection is dropped.
        if (!send_all(fd, response) || !send_all(fd, bytes)) return;
        if (after == After::CloseSocket) return;
        // Published only while frames are read, so send returns false before the upgrade and after
        // the client leaves; it is cleared before run closes fd.
        client = fd;
        read_frames(fd);
        client = -1;
    }

    void run() {
        // accept runs only after poll reports the listener readable, so the thread notices
        // stopping between connections; a failed accept just waits again.
        while (readable(listener)) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) continue;
            serve(fd);
            ::close(fd);
        }
    }
};

std::unique_ptr<RawServer> RawServer::start(std::string bytes, After after) {
    auto impl = std::make_unique<Impl>();
    impl->bytes = std::move(bytes);
    impl->after = after;
    impl->listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (impl->listener < 0 ||
        ::bind(impl->listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(impl->listener, 8) != 0 ||
        ::getsockname(impl->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return nullptr;
    impl->port = ntohs(addr.sin_port);
    // The thread holds a raw pointer to Impl, which the RawServer owns and keeps alive until its
    // destructor has joined the thread.
    impl->thread = std::thread([p = impl.get()] { p->run(); });
    return std::unique_ptr<RawServer>(new RawServer(std::move(impl)));
}

RawServer::RawServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The thread sees stopping within one 50ms poll, even mid-connection; the listener is closed only
// after join, so the thread never polls a closed descriptor.
RawServer::~RawServer() {
    impl_->stopping = true;
    impl_->thread.join();
    ::close(impl_->listener);
}

std::string RawServer::url() const { return fmt::format("ws://127.0.0.1:{}/", impl_->port); }

bool RawServer::send(const std::string& bytes) {
    // client is read once; a negative value means no upgraded connection is currently reading
    // frames.
    const int fd = impl_->client;
    return fd >= 0 && Impl::send_all(fd, bytes);
}

std::optional<std::string> RawServer::next_event(std::chrono::milliseconds timeout) {
    return impl_->events.next(timeout);
}

std::optional<std::string> RawServer::wait_for(const std::string& prefix,
                                               std::chrono::milliseconds timeout) {
    return impl_->events.wait_for(prefix, timeout);
}

}  // namespace tapewatch::testing
