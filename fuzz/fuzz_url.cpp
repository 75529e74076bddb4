// Any text through the URL helpers: the display form never holds a query and
// is its own display form; the same text as the password of a URL, whole or
// with its scheme or "//" missing, never shows; a WebSocket URL that reads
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

// A password that, up to its first "/", "?" or "#", is a port number or holds
// a "@" makes a well-formed URL of another meaning (a host and port, or user
// information, then a path, query or fragment); the display form follows
// that reading.
bool reads_as_authority(std::string_view password) {
    const std::size_t end = password.find_first_of("/?#");
    if (end == std::string_view::npos) return false;
    const std::string head(password.substr(0, end));
    return is_port(head) || head.find('@') != std::string::npos;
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
    if (!reads_as_authority(password))
        check_masked("amqp://user:" + password + "@host:5672/v", "amqp://user:***@host:5672/v");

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
