// The QUIC feed's URL reading, auth line, reply-line and message-stream
// readers, without a network.
#include "tools/tapewatch-core/src/quic_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/tapewatch-core/src/quic_consumer.hpp"

using namespace tapewatch::core;

namespace {

std::string address_of(const QuicTarget& t) {
    const auto a = t.address.address();
    return a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(t.address.port())
                     : a.to_string() + ":" + std::to_string(t.address.port());
}

// Takes the announced length apart from the payload so a test can write a header that disagrees
// with the bytes after it. For example, framed("abc", 10) announces 10 bytes but carries 3. The
// length is big-endian: n = 2 gives the bytes 00 00 00 02.
std::string framed(const std::string& payload, std::uint32_t n) {
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
    return out + payload;
}

}  // namespace

// Each case either parses to an address and server name, or fails with an error text. A failing
// case must only start with the expected text when that text ends in ": ", because a DNS failure
// adds the resolver's own message after it. Any other failing case must match exactly.
TEST(QuicUrl, Table) {
    struct Case {
        const char* url;
        const char* address;  // expected address, or nullptr
        // On success, the expected server_name; on failure, the expected error text or the prefix
        // of it.
        const char* name_or_error;
    };
    // The cases show these rules: ports accept a leading '+' and leading zeros; the scheme is
    // case-sensitive; the port text runs to the end of the URL, path included. A password before
    // '@' never appears in an error: the bad port text has everything up to its last '@' replaced
    // by "***", and a host name keeps the user but hides the password.
    const std::vector<Case> cases = {
        {"quic://127.0.0.1:4433", "127.0.0.1:4433", "127.0.0.1"},
        {"quic://[::1]:4433", "[::1]:4433", "::1"},
        {"quic://[0:0::1]:9", "[::1]:9", "::1"},
        {"quic://127.0.0.1:+80", "127.0.0.1:80", "127.0.0.1"},
        {"quic://127.0.0.1:00080", "127.0.0.1:80", "127.0.0.1"},
        {"QUIC://127.0.0.1:4433", nullptr, "QUIC URL must start with quic://"},
        {"https://127.0.0.1:4433", nullptr, "QUIC URL must start with quic://"},
        {"quic:/", nullptr, "QUIC URL must start with quic://"},
        {"", nullptr, "QUIC URL must start with quic://"},
        {"quic://127.0.0.1", nullptr, "QUIC URL must include port: 127.0.0.1"},
        {"quic://", nullptr, "QUIC URL must include port: "},
        {"quic://h:", nullptr, "Invalid port '': cannot parse integer from empty string"},
        {"quic://h:65536", nullptr, "Invalid port '65536': number too large to fit in target type"},
        {"quic://h:99999x", nullptr,
         "Invalid port '99999x': number too large to fit in target type"},
        {"quic://h:12x", nullptr, "Invalid port '12x': invalid digit found in string"},
        {"quic://h:-1", nullptr, "Invalid port '-1': invalid digit found in string"},
        // No port: the password before the host is not shown.
        {"quic://user:pw@host", nullptr, "Invalid port '***@host': invalid digit found in string"},
        {"quic://user:pw@host/a@b", nullptr,
         "Invalid port '***@b': invalid digit found in string"},
        {"quic://h:+", nullptr, "Invalid port '+': invalid digit found in string"},
        {"quic://h:4433/alerts", nullptr,
         "Invalid port '4433/alerts': invalid digit found in string"},
        {"quic://[::1]", nullptr, "Invalid port '1]': invalid digit found in string"},
        {"quic://no-such-host.invalid:4433", nullptr,
         "DNS resolution failed for 'no-such-host.invalid': "},
        {"quic://user:pw@no-such-host.invalid:4433", nullptr,
         "DNS resolution failed for 'user:***@no-such-host.invalid': "},
        {"quic://user:p/w@no-such-host.invalid:4433", nullptr,
         "DNS resolution failed for 'user:***@no-such-host.invalid': "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto got = parse_quic_url(c.url);
        if (c.address) {
            // ASSERT returns from the whole test, so a failing case stops the check of every case
            // after it.
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(address_of(*got), c.address);
            EXPECT_EQ(got->server_name, c.name_or_error);
        } else {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().starts_with(c.name_or_error)) << got.error();
            // An exact match is skipped only for texts ending in ": ", which carry a
            // resolver-dependent tail.
            if (!std::string_view(c.name_or_error).ends_with(": ")) {
                EXPECT_EQ(got.error(), c.name_or_error);
            }
        }
    }
}

// Depends on the machine's resolver mapping localhost to a loopback address. server_name keeps the
// name as written, not the resolved address.
TEST(QuicUrl, HostNamesAreResolvedAndKeptAsServerName) {
    auto got = parse_quic_url("quic://localhost:4433");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->server_name, "localhost");
    EXPECT_EQ(got->address.port(), 4433);
    EXPECT_TRUE(got->address.address().is_loopback());
}

TEST(QuicAuthLine, KeyIsWrittenAsJsonStringContent) {
    EXPECT_EQ(auth_line(std::string("k1")), "{\"action\":\"auth\",\"api_key\":\"k1\"}\n");
    EXPECT_EQ(auth_line(std::string("a\"b\\c\n\x01")),
              "{\"action\":\"auth\",\"api_key\":\"a\\\"b\\\\c\\n\\u0001\"}\n");
    EXPECT_EQ(auth_line(std::string("é")), "{\"action\":\"auth\",\"api_key\":\"é\"}\n");
    // No key and an empty key give the same line.
    EXPECT_EQ(auth_line(std::nullopt), "{\"action\":\"auth\",\"api_key\":\"\"}\n");
    EXPECT_EQ(auth_line(std::string()), auth_line(std::nullopt));
    // Pins PONG_LINE at 18 bytes, so changing its text means keeping the size or updating this
    // check.
    EXPECT_EQ(PONG_LINE.size(), 18u);
}

// At most 4096 bytes may come before the line feed; 4097 fail. Only '\n' ends a line, so a
// preceding '\r' stays in it. Bytes after the first line feed are ignored. The line must be valid
// UTF-8, and a stream that ends before a line feed is an error.
TEST(QuicReplyLine, LimitsEndingsAndEncoding) {
    struct Case {
        std::string bytes;
        bool ok;
        std::string line_or_error;
    };
    const std::vector<Case> cases = {
        {"{\"status\":\"ok\"}\nrest", true, "{\"status\":\"ok\"}"},
        {std::string(4096, 'a') + "\n", true, std::string(4096, 'a')},
        {std::string(4097, 'a') + "\n", false, "Response too large"},
        {"ok\r\n", true, "ok\r"},
        {"\n", true, ""},
        {"a\xff"
         "b\n",
         false, "invalid utf-8 sequence of 1 bytes from index 1"},
        {"a\xe2\x82z\n", false, "invalid utf-8 sequence of 2 bytes from index 1"},
        {"a\xe2\x82\n", false, "incomplete utf-8 byte sequence from index 1"},
        {"no line feed", false, "read_line failed: the stream ended early"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 40));
        auto got = read_reply_line(c.bytes);
        ASSERT_EQ(got.has_value(), c.ok);
        // On success this compares the line; on failure, the error text.
        EXPECT_EQ(c.ok ? *got : got.error(), c.line_or_error);
    }
}

TEST(QuicUtf8, DecoderErrorTexts) {
    EXPECT_EQ(utf8_error("plain"), std::nullopt);
    EXPECT_EQ(utf8_error("\xf0\x9f\x98\x80"), std::nullopt);
    EXPECT_EQ(utf8_error("ab\xc3"), "incomplete utf-8 byte sequence from index 2");
    EXPECT_EQ(utf8_error("\xed\xa0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
    // The reported length counts the lead byte plus the continuation bytes read before the bad
    // one. Here that is f0 9f 98 before 'z', so 3 bytes from index 1.
    EXPECT_EQ(utf8_error("x\xf0\x9f\x98z"), "invalid utf-8 sequence of 3 bytes from index 1");
}

// Only the first frame is read; later frames are ignored. The result is nullopt when the announced
// length exceeds MAX_PAYLOAD_BYTES or the input ends inside the header or the payload. The
// optional out-parameter still receives the announced length on failure.
TEST(QuicMessageStream, LengthsAndEndings) {
    std::uint32_t length = 0;
    EXPECT_EQ(read_message_stream(framed("{}", 2) + framed("[]", 2)), "{}");  // first only
    EXPECT_EQ(read_message_stream(framed("", 0)), "");
    const std::string max(MAX_PAYLOAD_BYTES, 'x');
    EXPECT_EQ(read_message_stream(framed(max, MAX_PAYLOAD_BYTES)), max);
    EXPECT_EQ(read_message_stream(framed(max + "x", MAX_PAYLOAD_BYTES + 1), &length), std::nullopt);
    EXPECT_EQ(length, MAX_PAYLOAD_BYTES + 1);
    EXPECT_EQ(read_message_stream(std::string("\0\0", 2)), std::nullopt);  // ends in the length
    EXPECT_EQ(read_message_stream(framed("abc", 10)), std::nullopt);       // ends in the payload
    // The largest length the header can announce is rejected and reported unchanged.
    EXPECT_EQ(read_message_stream(framed("", 0xFFFFFFFFu), &length), std::nullopt);
    EXPECT_EQ(length, 0xFFFFFFFFu);
}
