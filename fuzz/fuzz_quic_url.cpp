// Any text yields the parts of a quic:// URL or an error text; the parts
// read back the same from their own URL form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/tapewatch-core/src/quic_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto url = tapewatch::core::read_quic_url(text);
    if (!url) return 0;
    if (url->numeric) {
        const std::string again = "quic://" + (url->ipv6 ? "[" + url->host + "]" : url->host) +
                                  ":" + std::to_string(url->port);
        auto back = tapewatch::core::read_quic_url(again);
        if (!back || back->host != url->host || back->port != url->port || !back->numeric)
            std::abort();
    }
    return 0;
}
