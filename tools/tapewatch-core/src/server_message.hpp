#pragma once
// The JSON messages of the WebSocket and QUIC alert servers: one schema for
// both feeds.
#include <string_view>
#include <variant>

#include "platform/json/reader.hpp"
#include "tools/tapewatch-core/src/formatter.hpp"
#include "types/news/news.hpp"

namespace tapewatch::core {

struct AlertRowWrapper {
    AlertRow row;
};

struct ServerMessage {
    struct Alert { AlertRowWrapper data; };
    struct NewsContext { quillcast::types::NewsContext data; };
    struct Status { bool connected = false; };
    struct Ping {};

    std::variant<Alert, NewsContext, Status, Ping> value;

    // Reads one whole message text.
    static platform::json::Result<ServerMessage> parse(std::string_view text);
};

}  // namespace tapewatch::core
