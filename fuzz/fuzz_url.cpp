// Any text through the URL helpers: the display form never holds a query and
// is its own display form; a WebSocket URL that reads has a host, a port
// number, and a target that starts with "/" and holds no fragment.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string shown = tapewatch::core::display_url(text);
    if (shown.find('?') != std::string::npos) fail("display form holds a query", shown);
    if (tapewatch::core::display_url(shown) != shown) fail("display form changes again", shown);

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
