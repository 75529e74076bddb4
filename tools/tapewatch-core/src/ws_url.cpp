#include "tools/tapewatch-core/src/ws_url.hpp"

#include <algorithm>
#include <charconv>

namespace tapewatch::core {

std::expected<WsUrl, std::string> parse_ws_url(std::string_view url) {
    WsUrl out;
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos)
        return std::unexpected("URL error: relative URL without a base");
    const std::string_view scheme = url.substr(0, sep);
    if (scheme == "ws") {
        out.tls = false;
    } else if (scheme == "wss") {
        out.tls = true;
    } else {
        return std::unexpected("URL error: URL scheme not supported");
    }
    std::string_view rest = url.substr(sep + 3);
    rest = rest.substr(0, rest.find('#'));
    const std::size_t auth_end = std::min(rest.find_first_of("/?"), rest.size());
    std::string_view authority = rest.substr(0, auth_end);
    std::string_view target = rest.substr(auth_end);
    // Only the text after the last '@' is kept, so user info reaches neither the host nor the Host
    // header.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);

    // host_written: the host as the URL writes it (brackets kept).
    std::string_view host_written = authority;
    std::string_view port;
    // For "[::1]:9000" the host is "::1", host_written is "[::1]" and the port is "9000"; anything
    // but ':' after the bracket is rejected.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::unexpected("URL error: invalid IPv6 address");
        host_written = authority.substr(0, close + 1);
        out.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':')
            return std::unexpected("URL error: invalid port number");
        if (!after.empty()) port = after.substr(1);
    } else {
        // The last colon splits host and port; "h:" leaves the port empty, so the default port
        // applies and the Host header is "h".
        const std::size_t colon = authority.rfind(':');
        if (colon != std::string_view::npos) {
            host_written = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        out.host = std::string(host_written);
    }
    if (out.host.empty()) return std::unexpected("URL error: empty host");
    if (!port.empty()) {
        unsigned value = 0;
        // from_chars must consume the whole text, so "80x", "-1" and "70000" are all rejected.
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc{} || end != port.data() + port.size() || value > 65535)
            return std::unexpected("URL error: invalid port number");
    }
    out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
    out.host_header = port.empty() ? std::string(host_written) : std::string(authority);
    // An empty target becomes "/", and a bare query "?q" becomes "/?q".
    if (target.empty())
        out.target = "/";
    else if (target.front() == '?')
        out.target = "/" + std::string(target);
    else
        out.target = std::string(target);
    return out;
}

}  // namespace tapewatch::core
