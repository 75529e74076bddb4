// Any text yields an instant or one of the fixed messages; an instant read
// from text is read back unchanged from its own RFC 3339 text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/datetime/datetime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto instant = platform::datetime::parse_rfc3339(text);
    if (!instant) return 0;
    const std::string written = platform::datetime::format_rfc3339_utc(*instant);
    const auto again = platform::datetime::parse_rfc3339(written);
    if (!again || *again != *instant) {
        std::fprintf(stderr, "%lld.%09u written as \"%s\" reads back %s\n",
                     static_cast<long long>(instant->seconds), instant->nanos, written.c_str(),
                     again ? "as another instant" : std::string(again.error()).c_str());
        std::abort();
    }
    return 0;
}
