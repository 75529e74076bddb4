// Any byte sequence from the terminal yields events, and the same events
// whether it arrives at once or split in two pieces: the first byte chooses
// where the rest is split.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/terminal/keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t split = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);

    const auto whole = platform::terminal::decode_all(bytes);

    platform::terminal::KeyDecoder decoder;
    std::vector<platform::terminal::TerminalEvent> pieces;
    decoder.feed(bytes.substr(0, split), pieces);
    decoder.feed(bytes.substr(split), pieces);
    decoder.flush(pieces);
    if (decoder.pending() || pieces != whole) {
        std::fprintf(stderr, "split at %zu: %zu events in pieces, %zu at once%s\n", split,
                     pieces.size(), whole.size(), decoder.pending() ? ", bytes kept" : "");
        std::abort();
    }
    return 0;
}
