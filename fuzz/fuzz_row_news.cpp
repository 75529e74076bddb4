// The display-row and news-context readers on any object text: the first
// byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/json/values.hpp"
#include "tools/tapewatch-core/src/formatter.hpp"
#include "types/news/news.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    platform::json::Reader r(text);
    if (data[0] & 1) {
        auto n = quillcast::types::NewsContext::deserialize(r);
        if (!n) (void)n.error().text();
        return 0;
    }
    auto row = tapewatch::core::AlertRow::deserialize(r, "map");
    if (!row) (void)row.error().text();
    return 0;
}
