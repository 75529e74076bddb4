#pragma once
// What feed tests read back: alert events as short texts, and the lines of a
// test's log file as "LEVEL message".
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "tools/tapewatch-core/src/consumer.hpp"

namespace tapewatch::testing {

inline std::string describe(const core::AlertEvent& e) {
    using core::AlertEvent;
    struct {
        std::string operator()(const AlertEvent::Row& r) const { return "Row " + r.row.symbol; }
        std::string operator()(const AlertEvent::News& n) const { return "News " + n.news.symbol; }
        std::string operator()(const AlertEvent::Connected&) const { return "Connected"; }
        std::string operator()(const AlertEvent::Disconnected&) const { return "Disconnected"; }
        std::string operator()(const AlertEvent::Evaluated&) const { return "Evaluated"; }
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

}  // namespace tapewatch::testing
