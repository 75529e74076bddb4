#pragma once
// Reading of the ws:// and wss:// URLs the WebSocket feed connects to.
#include <expected>
#include <string>
#include <string_view>

namespace tapewatch::core {

// The parts of a ws:// or wss:// URL the client needs.
struct WsUrl {
    bool tls = false;
    std::string host;         // without the brackets of an IPv6 literal
    std::string port;         // explicit, or the scheme's default
    std::string host_header;  // host, with ":port" when the URL names one
    std::string target;       // path and query, "/" at least
};

// The URL's parts, or the error text an attempt with it ends with.
std::expected<WsUrl, std::string> parse_ws_url(std::string_view url);

}  // namespace tapewatch::core
