// Any text yields a server message or an error value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/tapewatch-core/src/server_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto m = tapewatch::core::ServerMessage::parse(text);
    if (!m) (void)m.error().text();
    return 0;
}
