#pragma once
// The QUIC alert feed's wire pieces that need no network: the URL up to name
// resolution, the auth and pong lines, the reply-line reader and the reader
// of one message stream (a 4-byte big-endian length, then the payload).
// Both readers are fed by their caller, so they serve a QUIC stream and an
// in-memory byte source alike.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tapewatch::core {

inline constexpr std::string_view QUIC_ALPN = "quillcast-alerts";
inline constexpr std::size_t MAX_LINE_BYTES = 4096;
inline constexpr std::uint32_t MAX_PAYLOAD_BYTES = 1000000;
inline constexpr std::string_view PONG_LINE = "{\"action\":\"pong\"}\n";

// A quic:// URL read up to its name resolution.
struct QuicUrl {
    std::string host;  // an IP literal's standard text (IPv6 without brackets) or the host text
    std::uint16_t port = 0;
    bool numeric = false;  // an IP address and port: no name resolution
    bool ipv6 = false;     // numeric and IPv6
};

// The URL's parts, or the error text an attempt with it ends with.
std::expected<QuicUrl, std::string> read_quic_url(std::string_view url);

// An unsigned 16-bit decimal port: an optional "+", then digits only.
std::expected<std::uint16_t, std::string> read_port(std::string_view text);

// The auth line for a key (empty when absent), line feed included.
std::string auth_line(const std::optional<std::string>& api_key);

// Nothing when the bytes are UTF-8, else the decoder's error text.
std::optional<std::string> utf8_error(std::string_view bytes);

// The reply line, one byte at a time.
class ReplyLineReader {
public:
    enum class Step { More, Line, TooLarge };

    ReplyLineReader() { bytes_.reserve(256); }
    // Takes the next byte: Line at the line feed, TooLarge once more than
    // MAX_LINE_BYTES bytes are held.
    Step take(char byte);
    // The line once complete (without its line feed), or the UTF-8 error.
    std::expected<std::string, std::string> line() &&;

private:
    std::string bytes_;
};

// One message stream: the length first, then a payload buffer made at the
// announced length. The caller fills what `wanted` returns, then calls `filled`.
class MessageStreamReader {
public:
    enum class State { Length, Payload, Done, TooLarge };

    State state() const { return state_; }
    // Where the next bytes go (all of it is to be filled).
    std::span<char> wanted();
    void filled();
    // The announced length (valid from Payload on, and for TooLarge).
    std::uint32_t length() const { return length_; }
    // The payload once Done.
    std::string take_payload() && { return std::move(payload_); }

private:
    State state_ = State::Length;
    char prefix_[4] = {};
    std::uint32_t length_ = 0;
    std::string payload_;
};

// Reads a message stream from an in-memory byte source: the payload, or
// nothing when the bytes end early or the length is too large (`length` then
// tells which).
std::optional<std::string> read_message_stream(std::string_view bytes,
                                               std::uint32_t* length = nullptr);

// Reads the reply line from an in-memory byte source; the error texts are
// the feed's ("read_line failed: ..." when the bytes end early).
std::expected<std::string, std::string> read_reply_line(std::string_view bytes);

}  // namespace tapewatch::core
