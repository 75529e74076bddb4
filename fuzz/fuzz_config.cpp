// Any text yields settings or an error value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/tapewatch-core/src/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = tapewatch::core::Config::from_toml(text, "tapewatch.toml");
    // The tier is asked for only when the text parsed, so this derived value is also computed from
    // fuzzed settings.
    if (config) (void)config->min_quality_tier();
    return 0;
}
