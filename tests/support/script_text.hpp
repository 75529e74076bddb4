#pragma once
// Small readers for the test servers' command lines and script lines.
#include <charconv>
#include <cstddef>
#include <string_view>
#include <utility>

namespace tapewatch::testing {

// The leading decimal number of a text (0 when there is none).
inline std::size_t number(std::string_view s) {
    std::size_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// The text before its first space, and the rest after it.
inline std::pair<std::string_view, std::string_view> split(std::string_view s) {
    const auto sp = s.find(' ');
    if (sp == std::string_view::npos) return {s, {}};
    return {s.substr(0, sp), s.substr(sp + 1)};
}

}  // namespace tapewatch::testing
