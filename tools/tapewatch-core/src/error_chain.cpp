#include "tools/tapewatch-core/src/error_chain.hpp"

#include <fmt/format.h>

#include <cstring>

namespace tapewatch::core {

std::string os_error_text(int err) {
    char buffer[256];
    // GNU strerror_r: the description may or may not be placed in `buffer`.
    const char* description = ::strerror_r(err, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", description, err);
}

namespace {

// Appends `text` with every line after the first indented by `indent`.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        out += text.substr(start, end - start);
        if (end == std::string_view::npos) break;
        out += '\n';
        out += indent;
        start = end + 1;
    }
}

}  // namespace

std::string format_error_print(const ErrorChain& error) {
    std::string out = "Error: " + error.message;
    if (!error.causes.empty()) {
        out += "\n\nCaused by:";
        const bool numbered = error.causes.size() > 1;
        for (std::size_t i = 0; i < error.causes.size(); ++i) {
            out += '\n';
            out += numbered ? fmt::format("{:>5}: ", i) : std::string(4, ' ');
            append_indented(out, error.causes[i], numbered ? "       " : "    ");
        }
    }
    out += '\n';
    return out;
}

}  // namespace tapewatch::core
