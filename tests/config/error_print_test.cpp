#include <gtest/gtest.h>

#include <cerrno>

#include "tools/tapewatch-core/src/error_chain.hpp"

namespace {

using tapewatch::core::ErrorChain;
using tapewatch::core::format_error_print;
using tapewatch::core::os_error_text;

TEST(ErrorPrint, MissingConfigExampleHasFiveLines) {
    const ErrorChain read{"Failed to read config: tapewatch.toml", {os_error_text(ENOENT)}};
    EXPECT_EQ(format_error_print(read.with_context("Failed to load config from tapewatch.toml")),
              "Error: Failed to load config from tapewatch.toml\n"
              "\n"
              "Caused by:\n"
              "    0: Failed to read config: tapewatch.toml\n"
              "    1: No such file or directory (os error 2)\n");
}

TEST(ErrorPrint, LayoutByNumberOfCauses) {
    const std::pair<ErrorChain, std::string> cases[] = {
        {{"Failed to enable raw mode", {}}, "Error: Failed to enable raw mode\n"},
        {{"outer", {"line one\nline two"}},
         "Error: outer\n\nCaused by:\n    line one\n    line two\n"},
        {{"outer", {"a", "b\nc"}}, "Error: outer\n\nCaused by:\n    0: a\n    1: b\n       c\n"},
    };
    for (const auto& [error, print] : cases) EXPECT_EQ(format_error_print(error), print);
}

}  // namespace
