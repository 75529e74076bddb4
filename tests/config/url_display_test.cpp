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
        {"ws://host:8080/path/user@x", "ws://host:8080/path/user@x"},
        {"ws://u:p@ss@host/x", "ws://u:***@host/x"},
        {"", ""},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(display_url(url), shown) << url;
}

// A password never shows, whatever it holds and whether or not the text reads
// as a URL; a port separator and a "@" past a well-formed authority are left.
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
        // "@" in a query or fragment after a well-formed authority
        {"amqp://u:pw@host/v?reply=a@b", "amqp://u:***@host/v"},
        {"ws://host:8080/alerts?from=a:b@c", "ws://host:8080/alerts"},
        {"ws://host:8080/alerts#a@b", "ws://host:8080/alerts#a@b"},
        {"amqp://u:pw@host/v#a@b:x", "amqp://u:***@host/v#a@b:x"},
    };
    for (const auto& [url, shown] : cases) {
        EXPECT_EQ(display_url(url), shown) << url;
        EXPECT_EQ(display_url(shown), shown) << url;
    }
}

}  // namespace
