#include "tools/tapewatch-core/src/quic_wire.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

namespace tapewatch::core {
namespace {

constexpr std::string_view SCHEME = "quic://";

// An IPv4 "a.b.c.d:port" or an IPv6 "[addr]:port" (the port digits only).
std::optional<QuicUrl> numeric_address(std::string_view rest) {
    // Unlike read_port alone, a leading '+' is refused here. A failure is not an error: the URL is
    // then treated as a host name.
    auto digits_port = [](std::string_view p) -> std::optional<std::uint16_t> {
        if (p.empty() || p.front() == '+') return std::nullopt;
        auto v = read_port(p);
        if (!v) return std::nullopt;
        return *v;
    };
    QuicUrl out;
    out.numeric = true;
    std::string host;
    std::string_view port;
    int family = AF_INET;
    // The bracket must be followed directly by ":", e.g. "[::1]:4433" gives host "::1" and port
    // "4433".
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return std::nullopt;
        host = std::string(rest.substr(1, close - 1));
        port = rest.substr(close + 2);
        // A numeric scope id may follow the address; it is not part of the name.
        if (const auto pct = host.find('%'); pct != std::string::npos) {
            const std::string_view scope = std::string_view(host).substr(pct + 1);
            if (scope.empty() || scope.find_first_not_of("0123456789") != std::string_view::npos)
                return std::nullopt;
            host.resize(pct);
        }
        family = AF_INET6;
    } else {
        // Splits at the first colon. "example:80" passes this split but fails inet_pton below, so
        // it is left to the name path.
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = std::string(rest.substr(0, colon));
        port = rest.substr(colon + 1);
    }
    auto p = digits_port(port);
    if (!p) return std::nullopt;
    // Sixteen bytes hold either family's binary address.
    unsigned char raw[16];
    if (::inet_pton(family, host.c_str(), raw) != 1) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    // The round trip gives canonical text, e.g. "::0001" becomes "::1".
    if (!::inet_ntop(family, raw, text, sizeof text)) return std::nullopt;
    out.host = text;
    out.port = *p;
    out.ipv6 = family == AF_INET6;
    return out;
}

}  // namespace

// The value is checked after every digit, so it cannot overflow. "70000" fails at its fifth digit,
// while "0" and "+80" pass.
std::expected<std::uint16_t, std::string> read_port(std::string_view text) {
    auto fail = [&](std::string_view why) {
        // After the last ":" of "quic://user:pw@host" stands "pw@host": up to
        // its last "@" it is a password, which is never shown.
        const std::size_t at = text.rfind('@');
        const std::string shown =
            at == std::string_view::npos ? std::string(text) : fmt::format("***{}", text.substr(at));
        return std::unexpected(fmt::format("Invalid port '{}': {}", shown, why));
    };
    if (text.empty()) return fail("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return fail("invalid digit found in string");
    std::uint32_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 0xFFFF) return fail("number too large to fit in target type");
    }
    return static_cast<std::uint16_t>(value);
}

std::expected<QuicUrl, std::string> read_quic_url(std::string_view url) {
    if (!url.starts_with(SCHEME)) return std::unexpected("QUIC URL must start with quic://");
    const std::string_view rest = url.substr(SCHEME.size());
    // Host names take everything before the last colon as the host, as it stands.
    if (auto numeric = numeric_address(rest)) return *numeric;
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos)
        return std::unexpected(fmt::format("QUIC URL must include port: {}", rest));
    auto port = read_port(rest.substr(colon + 1));
    if (!port) return std::unexpected(port.error());
    return QuicUrl{std::string(rest.substr(0, colon)), *port, false, false};
}

std::string auth_line(const std::optional<std::string>& api_key) {
    std::string out = R"({"action":"auth","api_key":")";
    for (const char ch : api_key.value_or("")) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20)
                    out += fmt::format("\\u{:04x}", c);
                else
                    out.push_back(ch);
        }
    }
    out += "\"}\n";
    return out;
}

// Leading bytes C0, C1, F5 to FF and stray continuation bytes fail with width 1. The narrowed
// second-byte ranges for E0, ED, F0 and F4 rule out overlong forms, surrogates and values above
// U+10FFFF. The count reported is the byte that failed: "E2 28" gives "sequence of 1 bytes from
// index 0".
std::optional<std::string> utf8_error(std::string_view s) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char b0 = at(i);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t width = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            width = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            width = 3;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            width = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
        }
        for (std::size_t k = 1; k < width; ++k) {
            if (i + k >= s.size())
                return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            const unsigned char c = at(i + k);
            if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF))
                return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
        }
        i += width;
    }
    return std::nullopt;
}

ReplyLineReader::Step ReplyLineReader::take(char byte) {
    // Only the first newline matters. Callers stop feeding bytes after Line.
    if (byte == '\n') return Step::Line;
    bytes_.push_back(byte);
    // A line of exactly MAX_LINE_BYTES plus its newline is still accepted.
    return bytes_.size() > MAX_LINE_BYTES ? Step::TooLarge : Step::More;
}

std::expected<std::string, std::string> ReplyLineReader::line() && {
    if (auto bad = utf8_error(bytes_)) return std::unexpected(std::move(*bad));
    return std::move(bytes_);
}

// The span points into the reader's own buffers. filled() reassigns the payload, so it must be
// asked for again after each call.
std::span<char> MessageStreamReader::wanted() {
    switch (state_) {
        case State::Length:
            return {prefix_, sizeof prefix_};
        case State::Payload:
            return {payload_.data(), payload_.size()};
        default:
            return {};
    }
}

void MessageStreamReader::filled() {
    if (state_ == State::Length) {
        length_ = 0;
        // The prefix is read most significant byte first: a prefix of zeros ending 01 02 gives
        // 258.
        for (const char c : prefix_) length_ = (length_ << 8) | static_cast<unsigned char>(c);
        if (length_ > MAX_PAYLOAD_BYTES) {
            state_ = State::TooLarge;
            return;
        }
        payload_.assign(length_, '\0');
        state_ = State::Payload;
    } else if (state_ == State::Payload) {
        state_ = State::Done;
    }
}

// length is set even for an oversized message, so the size can be reported. Input that runs short
// returns before setting it. Bytes after the payload are ignored.
std::optional<std::string> read_message_stream(std::string_view bytes, std::uint32_t* length) {
    MessageStreamReader reader;
    std::size_t pos = 0;
    while (reader.state() == MessageStreamReader::State::Length ||
           reader.state() == MessageStreamReader::State::Payload) {
        const auto into = reader.wanted();
        if (bytes.size() - pos < into.size()) return std::nullopt;
        std::memcpy(into.data(), bytes.data() + pos, into.size());
        pos += into.size();
        reader.filled();
    }
    if (length) *length = reader.length();
    if (reader.state() != MessageStreamReader::State::Done) return std::nullopt;
    return std::move(reader).take_payload();
}

// Bytes after the first newline are ignored, and input without a newline is an error.
std::expected<std::string, std::string> read_reply_line(std::string_view bytes) {
    ReplyLineReader reader;
    for (const char c : bytes) {
        switch (reader.take(c)) {
            case ReplyLineReader::Step::More:
                continue;
            case ReplyLineReader::Step::TooLarge:
                return std::unexpected("Response too large");
            case ReplyLineReader::Step::Line:
                return std::move(reader).line();
        }
    }
    return std::unexpected("read_line failed: the stream ended early");
}

}  // namespace tapewatch::core
