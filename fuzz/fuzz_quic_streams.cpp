// Any bytes, read as the reply line of the control stream and as one
// message stream: a line within the limit or an error; a payload within the
// limit that matches the bytes after its length, or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/tapewatch-core/src/quic_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tapewatch::core;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto line = read_reply_line(bytes);
    if (line && (line->size() > MAX_LINE_BYTES || line->find('\n') != std::string::npos ||
                 utf8_error(*line)))
        std::abort();
    std::uint32_t length = 0;
    auto payload = read_message_stream(bytes, &length);
    if (payload && (payload->size() != length || length > MAX_PAYLOAD_BYTES ||
                    bytes.substr(4, length) != *payload))
        std::abort();
    return 0;
}
