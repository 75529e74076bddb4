#pragma once
// What feed tests read back: alert events as short texts, and the lines of a
// test's log file as "LEVEL message"; the set-up their suites share.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "platform/log/log.hpp"
#include "tools/tapewatch-core/src/consumer.hpp"

namespace tapewatch::testing {

inline std::string describe(const core::AlertEvent& e) {
    using core::AlertEvent;
    struct {
        std::string operator()(const AlertEvent::Row& r) const { return "Row " + r.row.symbol; }
        std::string operator()(const AlertEvent::News& n) const { return "News " + n.news.symbol; }
        std::string operator()(const AlertEvent::Connected&) const { return "Connected"; }
        std::string operator()(const AlertEvent::Disconnected&) const { return "Disconnected"; }
        std::string operator()(const AlertEvent::Evaluated& a) const {
            return "Evaluated " + a.alert.enriched.alert.symbol;
        }
        std::string operator()(const AlertEvent::Error& e) const { return "Error " + e.text; }
    } v;
    return std::visit(v, e.value);
}

inline std::vector<std::string> log_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        const auto sp = line.find(' ');
        if (sp == std::string::npos || line.size() < sp + 7) continue;
        std::string level = line.substr(sp + 1, 5);
        level.erase(0, level.find_first_not_of(' '));
        out.push_back(level + " " + line.substr(sp + 7));
    }
    return out;
}

inline int count_lines(const std::string& path, const std::string& wanted) {
    int n = 0;
    for (const auto& l : log_lines(path)) n += l == wanted;
    return n;
}

// Once per test process (ctest runs every test in a process of its own, side
// by side): a test CA of the process's own, trusted through SSL_CERT_FILE, and
// the log written, without colour, to a file of its own.
inline void set_up_feed_suite(const std::string& make_ca, const std::string& ca_dir,
                              const std::string& log_path) {
    ASSERT_EQ(std::system(fmt::format("sh '{}' '{}'", make_ca, ca_dir).c_str()), 0);
    ::setenv("SSL_CERT_FILE", (ca_dir + "/ca.pem").c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    ::unlink(log_path.c_str());
    ASSERT_TRUE(platform::log::setup(log_path.c_str()));
}

inline void tear_down_feed_suite(const std::string& ca_dir, const std::string& log_path) {
    ::unlink(log_path.c_str());
    std::filesystem::remove_all(ca_dir);
}

}  // namespace tapewatch::testing
