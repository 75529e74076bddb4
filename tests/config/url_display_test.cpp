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

}  // namespace
