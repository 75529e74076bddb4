/*
 * Assembles JSON object text for the record tests from an ordered list of name and value pairs
 * whose values are already JSON text. Tests start from a complete evaluated alert or display row
 * and then replace, append, duplicate or remove single members before reading the result.
 * Insertion order is kept, so a member can be placed first, last or twice.
 */
#pragma once
// Builds JSON objects member by member for the record tests.
#include <string>
#include <utility>
#include <vector>

struct Body {
    // Kept in insertion order. Values are pasted in raw, so string values must carry their own
    // quotes, and names are never escaped.
    std::vector<std::pair<std::string, std::string>> members;  // name, JSON value

    // Replaces the value of the first member with this name in place, keeping its position, and
    // appends at the end only when no member has the name. Any later duplicates are left
    // untouched.
    Body& set(const std::string& name, const std::string& json) {
        for (auto& m : members)
            if (m.first == name) {
                m.second = json;
                return *this;
            }
        members.emplace_back(name, json);
        return *this;
    }
    // Appends without looking for the name, so adding a name that is already present yields a
    // duplicate member in the output.
    Body& add(const std::string& name, const std::string& json) {
        members.emplace_back(name, json);
        return *this;
    }
    // Removes every member with this name; a name that is not present leaves the list unchanged.
    Body& drop(const std::string& name) {
        std::erase_if(members, [&](const auto& m) { return m.first == name; });
        return *this;
    }
    // Joins members with commas and no white space, and an empty list gives {}; for example
    // {("a","1"),("b","\"x\"")} gives {"a":1,"b":"x"}.
    std::string str() const {
        std::string out = "{";
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i) out += ",";
            out += "\"" + members[i].first + "\":" + members[i].second;
        }
        return out + "}";
    }
};

// An evaluated alert with every required member of the three levels.
inline Body minimal_evaluated() {
    Body b;
    b.add("symbol", "\"ABC\"")
        .add("timestamp", "\"2025-03-14T14:30:00Z\"")
        .add("alert_type", "\"hod_break\"")
        .add("price", "10.5")
        .add("volume", "150000")
        .add("volume_ratio", "2.5")
        .add("session", "\"regular\"")
        .add("details",
             R"({"type":"hod_break","previous_hod":10.0,"percent_above_hod":5.0,"break_count":2})")
        .add("quality_tier", "\"B\"")
        .add("recommendation", "\"TAKE\"")
        .add("confidence_score", "0.5")
        .add("reasoning", "[]")
        .add("evaluation_latency_us", "10");
    return b;
}

// The 17 required members of a display row.
inline Body minimal_row() {
    Body b;
    b.add("timestamp", "\"2025-03-14T14:30:00Z\"")
        .add("symbol", "\"ABC\"")
        .add("alert_type", "\"hod_break\"")
        .add("alert_type_code", "\"H\"")
        .add("alert_type_display", "\"HOD Break\"")
        .add("price", "10.5")
        .add("move_amount", "0.5")
        .add("move_percent", "5.0")
        .add("volume", "150000")
        .add("volume_display", "\"150K\"")
        .add("volume_ratio", "2.5")
        .add("tier", "\"A\"")
        .add("tier_display", "\"A\"")
        .add("details", "\"Lvl: $10.00\"")
        .add("recommendation", "\"TAKE\"")
        .add("confidence_score", "0.9")
        .add("reasoning", "[\"r1\"]");
    return b;
}
