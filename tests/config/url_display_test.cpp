#include "tools/tapewatch-core/src/url_display.hpp"

#include <gtest/gtest.h>

namespace {

using tapewatch::core::display_url;

TEST(DisplayUrl, CutsTheQueryAndMasksThePassword) {
    const std::pair<const char*, const char*> cases[] = {
        {"amqp://guest:guest@127.0.0.1:5672/%2f", "amqp://guest:***@127.0.0.1:5672/%2f"},
        {"amqp://guest@127.0.0.1:5672", "amqp://guest@127.0.0.1:5672"},
        {"amqps://u:p%40ss@host?heartbeat=5", "amqps://u:***@host"},
        {"ws://127.0.0.1:8080/api/ws/alerts?api_key=secret", "ws://127.0.0.1:8080/api/ws/alerts"},
        {"wss://host/api/ws/alerts?a=1&api_key=secret", "wss://host/api/ws/alerts"},
        {"quic://host:4433", "quic://host:4433"},
        {"ws://u:p@ss@host/x", "ws://u:***@host/x"},
        {"", ""},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(display_url(url), shown) << url;
}

// A password never shows, whatever it holds and whether or not the text reads
// as a URL; a "@" in the query or fragment is not taken for its end when the
// authority has user information or no port.
TEST(DisplayUrl, MasksPasswordsOfTextsThatDoNotParse) {
    const std::pair<const char*, const char*> cases[] = {
        {"amqp://guest:se#cret@127.0.0.1:5672/%2f", "amqp://guest:***@127.0.0.1:5672/%2f"},
        {"amqp://guest:se/cret@127.0.0.1:5672/%2f", "amqp://guest:***@127.0.0.1:5672/%2f"},
        {"amqp://guest:se?cret@127.0.0.1:5672/%2f", "amqp://guest:***@127.0.0.1:5672/%2f"},
        {"amqp://guest:se@cret@127.0.0.1:5672/%2f", "amqp://guest:***@127.0.0.1:5672/%2f"},
        {"amqp://guest:a/b?c#d@e@host/v?heartbeat=5", "amqp://guest:***@host/v"},
        {"amqp://guest:p@s/s@host:5672/v", "amqp://guest:***@host:5672/v"},
        {"amqp://guest:s://x@host", "amqp://guest:***@host"},
        {"amqp://us/er:pw@host", "amqp://us/er:***@host"},
        {"wss://user:pa:ss@[::1]:443/path#frag", "wss://user:***@[::1]:443/path#frag"},
        // missing "//", missing scheme, a bare host from a URL
        {"amqp//guest:guest@localhost:5672", "amqp//guest:***@localhost:5672"},
        {"amqp:guest:guest@localhost:5672", "amqp:***@localhost:5672"},
        {"amqp:/guest:se/cret@localhost", "amqp:***@localhost"},
        {"guest:guest@localhost:5672/%2f", "guest:***@localhost:5672/%2f"},
        {"//guest:guest@localhost:5672", "//guest:***@localhost:5672"},
        {"user:pw@localhost", "user:***@localhost"},
        {"localhost:5672", "localhost:5672"},
        {"guest@localhost:5672", "guest@localhost:5672"},
        // "@" in a query or fragment after user information, or a host without a port
        {"amqp://u:pw@host/v?reply=a@b", "amqp://u:***@host/v"},
        {"amqp://u:pw@host/v#a@b:x", "amqp://u:***@host/v#a@b:x"},
        {"wss://host/alerts?from=a:b@c", "wss://host/alerts"},
    };
    for (const auto& [url, shown] : cases) {
        EXPECT_EQ(display_url(url), shown) << url;
        EXPECT_EQ(display_url(shown), shown) << url;
    }
}

// Digits then "/", "?" or "#" read as a port, so what follows a ":" in an
// authority without user information is masked up to the last "@"; when it
// holds a "?", nothing after the mask shows, as that may be a query.
TEST(DisplayUrl, MasksPasswordsThatOpenWithDigits) {
    const std::pair<const char*, const char*> cases[] = {
        {"amqps://guest:42#S3cr3t@10.0.0.5:5671/vhost", "amqps://guest:***@10.0.0.5:5671/vhost"},
        {"amqp://guest:2024/S3cr3t@rabbit.example:5672/%2f",
         "amqp://guest:***@rabbit.example:5672/%2f"},
        {"amqp://guest:123?S3cr3t@host:5672/v", "amqp://guest:***"},
        {"amqp://guest:42/p@ss@host:5672/v?heartbeat=5", "amqp://guest:***@host:5672/v"},
        {"amqp://guest:42/pw@host:5672/v?reply=a@b", "amqp://guest:***"},
        // a "@" after a port, in the path or fragment
        {"ws://host:8080/path/user@x", "ws://host:***@x"},
        {"ws://host:8080/alerts#a@b", "ws://host:***@b"},
        // an API key that holds "@"
        {"ws://host:8080?api_key=abc@def", "ws://host:***"},
        {"ws://localhost:8080/api/ws/alerts?api_key=abc@def", "ws://localhost:***"},
        {"ws://host:8080/alerts?from=a:b@c", "ws://host:***"},
        {"ws://host:8080/alerts#x?api_key=abc@def", "ws://host:***"},
    };
    for (const auto& [url, shown] : cases) {
        EXPECT_EQ(display_url(url), shown) << url;
        EXPECT_EQ(display_url(shown), shown) << url;
    }
}

}  // namespace
