// Any text through the URL helpers: the display form never holds a query and
// is its own display form; the same text as the password of a URL, whole or
// with its scheme or "//" missing, never shows, nor as the query of a
// WebSocket URL, with or without a port; a WebSocket URL that reads
// has a host, a port number, and a target that starts with "/" and holds no
// fragment.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/tapewatch-core/src/url_display.hpp"
#include "tools/tapewatch-core/src/ws_url.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

bool is_port(const std::string& port) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    return !port.empty() && ec == std::errc{} && end == port.data() + port.size() && value <= 65535;
}

// One to five digits, at most 65535: what the display form reads as a port.
bool reads_as_port(std::string_view text) {
    return !text.empty() && text.size() <= 5 && is_port(std::string(text));
}

// A host, or an IPv6 literal in brackets, then an optional ":" and port.
bool reads_as_host(std::string_view text) {
    const bool bracketed = text.starts_with('[');
    std::size_t end = text.find(bracketed ? ']' : ':');
    if (end == std::string_view::npos) return !bracketed;
    if (bracketed) ++end;
    return end == text.size() || (text[end] == ':' && reads_as_port(text.substr(end + 1)));
}

// The password's text up to its first "/", "?" or "#", which ends the
// authority of "amqp://user:<password>@host:5672/v"; npos when it has none.
std::size_t head_end(std::string_view password) { return password.find_first_of("/?#"); }

// A head that holds a "@" with a host after it makes a well-formed URL of
// another meaning: user information and a host, then a path, query or
// fragment. With a "?" or "#" in the password, the "@" before "host" falls in
// that query or fragment, where it cannot end the user information, and the
// display form follows that reading; with "/" alone, it falls in the path
// before a host and port, and ends the user information. A head of digits
// reads as a port and is told apart.
bool reads_as_user_and_host(std::string_view password) {
    const std::size_t end = head_end(password);
    if (end == std::string_view::npos) return false;
    const std::string_view head = password.substr(0, end);
    const std::size_t at = head.rfind('@');
    return at != std::string_view::npos && reads_as_host(head.substr(at + 1)) &&
           password.find_first_of("?#") != std::string_view::npos;
}

// After a head that reads as a port, the password runs to the last "@"; one
// that holds a "?" may as well be a port and a query that holds that "@", so
// nothing after the mask shows.
std::string_view masked_form(std::string_view password) {
    const std::size_t end = head_end(password);
    const bool opens_with_port =
        end != std::string_view::npos && reads_as_port(password.substr(0, end));
    return opens_with_port && password.find('?') != std::string_view::npos
               ? "amqp://user:***"
               : "amqp://user:***@host:5672/v";
}

void check_masked(const std::string& url, std::string_view expected) {
    if (tapewatch::core::display_url(url) != expected) fail("password shown", url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string shown = tapewatch::core::display_url(text);
    if (shown.find('?') != std::string::npos) fail("display form holds a query", shown);
    if (tapewatch::core::display_url(shown) != shown) fail("display form changes again", shown);

    const std::string password(text);
    check_masked("amqp//user:" + password + "@host:5672", "amqp//user:***@host:5672");
    if (!password.starts_with("//"))  // else "user://" reads as a scheme
        check_masked("user:" + password + "@host:5672", "user:***@host:5672");
    if (!reads_as_user_and_host(password))
        check_masked("amqp://user:" + password + "@host:5672/v", masked_form(password));

    // The same text as a query, an API key that may hold "@", never shows.
    const std::string shown_ws = tapewatch::core::display_url("ws://host:8080/alerts?" + password);
    if (shown_ws != "ws://host:8080/alerts" && shown_ws != "ws://host:***")
        fail("query shown", text);
    if (tapewatch::core::display_url("wss://host/alerts?" + password) != "wss://host/alerts")
        fail("query shown", text);

    const auto url = tapewatch::core::parse_ws_url(text);
    if (url) {
        if (url->tls != text.starts_with("wss://")) fail("scheme", text);
        if (url->host.empty()) fail("empty host", text);
        if (!is_port(url->port)) fail("port", text);
        if (!url->target.starts_with('/') || url->target.find('#') != std::string::npos)
            fail("target", text);
    }
    return 0;
}
