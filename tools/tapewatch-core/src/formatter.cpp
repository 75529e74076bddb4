#include "tools/tapewatch-core/src/formatter.hpp"

#include <cmath>

#include <fmt/format.h>

namespace tapewatch::core {

std::string format_fixed(double x, int decimals) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    // fmt rounds the exact binary value, ties to even, and keeps "-0".
    return fmt::format("{:.{}f}", x, decimals);
}

}  // namespace tapewatch::core
