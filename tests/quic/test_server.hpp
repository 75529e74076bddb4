#pragma once
// A QUIC alert server for tests, demos and benchmarks, on ngtcp2 and GnuTLS:
// listens on 127.0.0.1 or ::1 (port 0 = a free one) on a thread of its own, checks
// the auth line and answers it, then plays actions on the connection (message
// streams, raw stream bytes, a close, silence) and records what the client did.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tapewatch::testing {

// A message stream's bytes for a payload: its 4-byte big-endian length, then it.
std::string framed(const std::string& payload);

struct QuicAction {
    // Bidi: `count` bidirectional streams of the server's, each carrying
    // `payload` as it is. Control: `payload` on the control stream, recorded
    // as "control written <bytes>" once the client has taken all of it.
    // StopControl: the server stops reading the control stream (STOP_SENDING,
    // code 0).
    enum class Kind { Message, Raw, Close, Silent, Sleep, Flood, Bidi, Control, StopControl };
    Kind kind = Kind::Message;
    std::string payload{};   // Message/Flood: the payload (framed when sent); Raw/Bidi/Control:
                             // the stream's bytes; Close: the reason
    std::uint64_t code = 0;  // Close: application code
    std::size_t count = 0;   // Flood/Bidi: copies; Sleep: milliseconds
    bool finish = true;      // Raw/Bidi: end the stream after the bytes
};

class QuicTestServer {
public:
    struct Options {
        std::string cert_file;
        std::string key_file;
        std::string host = "127.0.0.1";  // or "::1"
        std::uint16_t port = 0;
        std::string alpn = "quillcast-alerts";
        // The line (line feed included) answering the auth line; nullopt: never answer.
        std::optional<std::string> auth_reply = std::string("{\"status\":\"ok\"}\n");
        // When set, a different key is answered with an error line instead.
        std::optional<std::string> required_key{};
        std::chrono::milliseconds idle_timeout{30000};
        // Played at every connection after the auth reply, before actions queued by hand.
        std::vector<QuicAction> on_auth{};
    };

    static std::expected<std::unique_ptr<QuicTestServer>, std::string> start(Options options);
    ~QuicTestServer();

    std::uint16_t port() const;
    std::string url() const;  // quic://127.0.0.1:<port> (quic://[::1]:<port>)

    // Queued for the current connection (once authenticated), or the next one.
    void act(QuicAction action);
    void send(std::string payload) { act({QuicAction::Kind::Message, std::move(payload)}); }

    // What happened, in order: "connect", "auth <line>", "control <line>" for
    // every further line on the control stream, "control written <bytes>",
    // "stream <id> stopped <code>"
    // when the client stopped one of the server's streams (unidirectional or
    // bidirectional) and it closed, "close <code>
    // <reason>" for the client's close, "gone <error>" for another end.
    std::optional<std::string> next_event(std::chrono::milliseconds timeout);
    std::optional<std::string> wait_for(const std::string& prefix,
                                        std::chrono::milliseconds timeout);
    int connections() const;

    struct Impl;

private:
    explicit QuicTestServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace tapewatch::testing
