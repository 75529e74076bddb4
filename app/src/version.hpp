#pragma once
#include <string_view>

namespace tapewatch::tui {

// The program's version text, shown by --version and in the table's footer.
inline constexpr std::string_view VERSION_TEXT = "0.9.73 (d32ed6dc)";

}  // namespace tapewatch::tui
