#include "tools/tapewatch-core/src/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "platform/text/quote.hpp"
#include "platform/text/utf8.hpp"

namespace tapewatch::core {

std::string default_agent_id() { return "tapewatch-1"; }
std::string default_log_level() { return "info"; }
std::string default_min_tier() { return "C"; }
std::string default_alerts_exchange() { return "quillcast.alerts.evaluated"; }

namespace {

// A mapping fault: the text and where in the document it was found.
struct Fault {
    // The fault text without its position; fault_text appends " at line L column C".
    std::string message;
    toml::source_position where{1, 1};
};

// What a node holds, in the words of a type fault: "integer `5`", "string \"x\"".
std::string unexpected(const toml::node& node) {
    if (const auto* v = node.as_string()) return "string " + platform::text::quoted(v->get());
    if (const auto* v = node.as_integer()) return fmt::format("integer `{}`", v->get());
    if (const auto* v = node.as_boolean()) return fmt::format("boolean `{}`", v->get());
    if (const auto* v = node.as_floating_point()) {
        std::string text = fmt::format("{}", v->get());
        // fmt prints 5.0 as "5", so ".0" is appended to give "floating point `5.0`"; a text
        // holding '.', an exponent, "inf" or "nan" already reads as a float and is left alone.
        if (text.find_first_of(".eEin") == std::string::npos) text += ".0";
        return fmt::format("floating point `{}`", text);
    }
    if (node.is_array()) return "sequence";
    if (node.is_table()) return "map";
    // The node kinds left after the checks above are dates, times and date-times.
    return "datetime";
}

// The fault points at where the offending value begins, not at its key.
Fault invalid_type(const toml::node& node, std::string_view expected) {
    return {fmt::format("invalid type: {}, expected {}", unexpected(node), expected),
            node.source().begin};
}

// Readers of one key's value, by the member's type.
std::optional<Fault> read_value(const toml::node& node, std::string& out) {
    const auto* v = node.as_string();
    if (v == nullptr) return invalid_type(node, "a string");
    out = v->get();
    return std::nullopt;
}

// Reads through the plain string reader, so on a type fault `out` keeps its earlier value.
std::optional<Fault> read_value(const toml::node& node, std::optional<std::string>& out) {
    std::string text;
    if (auto fault = read_value(node, text)) return fault;
    out = std::move(text);
    return std::nullopt;
}

std::optional<Fault> read_value(const toml::node& node, bool& out) {
    const auto* v = node.as_boolean();
    if (v == nullptr) return invalid_type(node, "a boolean");
    out = v->get();
    return std::nullopt;
}

template <class Unsigned>
std::optional<Fault> read_unsigned(const toml::node& node, Unsigned& out, std::string_view name) {
    const auto* v = node.as_integer();
    if (v == nullptr) return invalid_type(node, name);
    const std::int64_t n = v->get();
    // The n < 0 test runs first, so the cast to uint64 only sees non-negative values; for a u16
    // member, -1 or 70000 gives "invalid value: integer `70000`, expected u16".
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<Unsigned>::max()) {
        return Fault{fmt::format("invalid value: integer `{}`, expected {}", n, name),
                     node.source().begin};
    }
    out = static_cast<Unsigned>(n);
    return std::nullopt;
}

std::optional<Fault> read_value(const toml::node& node, std::uint16_t& out) {
    return read_unsigned(node, out, "u16");
}

std::optional<Fault> read_value(const toml::node& node, std::uint64_t& out) {
    return read_unsigned(node, out, "u64");
}

std::optional<Fault> read_value(const toml::node& node, DisplayMode& out) {
    // Matching is exact and case-sensitive: "Compact" gives an unknown variant fault.
    static constexpr std::pair<std::string_view, DisplayMode> MODES[] = {
        {"compact", DisplayMode::Compact}, {"standard", DisplayMode::Standard}};
    const auto* v = node.as_string();
    if (v == nullptr) return invalid_type(node, "enum DisplayMode");
    for (const auto& [text, mode] : MODES) {
        if (v->get() == text) {
            out = mode;
            return std::nullopt;
        }
    }
    return Fault{fmt::format("unknown variant `{}`, expected `compact` or `standard`", v->get()),
                 node.source().begin};
}

// One key of a section: its name and the member it fills.
template <class Record>
struct Key {
    std::string_view name;
    // The alternative held picks, through std::visit in read_section, which read_value overload
    // fills the member.
    std::variant<std::string Record::*, std::optional<std::string> Record::*, bool Record::*,
                 std::uint16_t Record::*, std::uint64_t Record::*, DisplayMode Record::*>
        member;
};

// Keys missing from these tables are ignored when read, so a misspelt key leaves its member at the
// section's default.
constexpr Key<AgentConfig> AGENT_KEYS[] = {
    {"id", &AgentConfig::id},
    {"log_level", &AgentConfig::log_level},
};
constexpr Key<ConnectionConfig> CONNECTION_KEYS[] = {
    {"websocket_url", &ConnectionConfig::websocket_url},
    {"quic_url", &ConnectionConfig::quic_url},
    {"protocol", &ConnectionConfig::protocol},
    {"api_key", &ConnectionConfig::api_key},
};
constexpr Key<RabbitMQConfig> RABBITMQ_KEYS[] = {
    {"url", &RabbitMQConfig::url},
    {"alerts_exchange", &RabbitMQConfig::alerts_exchange},
    {"prefetch_count", &RabbitMQConfig::prefetch_count},
};
constexpr Key<DisplayConfig> DISPLAY_KEYS[] = {
    {"max_alerts", &DisplayConfig::max_alerts},
    {"min_tier", &DisplayConfig::min_tier},
    {"audio_alerts", &DisplayConfig::audio_alerts},
    {"update_interval_ms", &DisplayConfig::update_interval_ms},
    {"display_lines", &DisplayConfig::display_lines},
    {"display_mode", &DisplayConfig::display_mode},
    {"always_on_top", &DisplayConfig::always_on_top},
};

// The entries of a table in document order (toml++ keeps them sorted by key).
std::vector<std::pair<std::string_view, const toml::node*>> in_document_order(
    const toml::table& table) {
    std::vector<std::pair<std::string_view, const toml::node*>> entries;
    for (const auto& [key, node] : table) entries.emplace_back(key.str(), &node);
    // Sorting by (line, column) restores source order; stable_sort keeps toml++'s order for equal
    // positions.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.second->source().begin;
        const auto& pb = b.second->source().begin;
        return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
    });
    return entries;
}

// Fills `record` from a section's node; keys the record does not define are ignored.
template <class Record>
std::optional<Fault> read_section(const toml::node& node, std::string_view struct_name,
                                  std::span<const Key<Record>> keys, Record& record) {
    const auto* table = node.as_table();
    if (table == nullptr) return invalid_type(node, fmt::format("struct {}", struct_name));
    // Keys are read in source order, so with two bad values the earlier one in the file is
    // reported.
    for (const auto& [name, value] : in_document_order(*table)) {
        const auto key = std::find_if(keys.begin(), keys.end(),
                                      [&](const Key<Record>& k) { return k.name == name; });
        if (key == keys.end()) continue;
        // On a fault, members filled by earlier keys stay written, but map_document then returns
        // only the error.
        auto fault = std::visit([&](auto member) { return read_value(*value, record.*member); },
                                key->member);
        if (fault) return fault;
    }
    return std::nullopt;
}

// The four sections: which table fills which member, and whether it is required.
struct Section {
    std::string_view table;
    bool required;
    // Fills the matching member of Config from the table's node, or returns the first fault.
    std::optional<Fault> (*read)(const toml::node&, Config&);
};

// The order here is the order of the required checks, so with both missing, `agent` is reported
// before `display`.
constexpr Section SECTIONS[] = {
    {"agent", true,
     [](const toml::node& n, Config& c) {
         // Resetting first means a section's values come only from its own table.
         c.agent = AgentConfig{};
         return read_section<AgentConfig>(n, "AgentConfig", AGENT_KEYS, c.agent);
     }},
    {"connection", false,
     [](const toml::node& n, Config& c) {
         c.connection = ConnectionConfig{};
         return read_section<ConnectionConfig>(n, "ConnectionConfig", CONNECTION_KEYS,
                                               c.connection);
     }},
    {"rabbitmq", false,
     [](const toml::node& n, Config& c) {
         // A present table takes the per-key defaults, unlike a missing one.
         c.rabbitmq = RabbitMQConfig{"", default_alerts_exchange(), 10};
         return read_section<RabbitMQConfig>(n, "RabbitMQConfig", RABBITMQ_KEYS, c.rabbitmq);
     }},
    {"display", true,
     [](const toml::node& n, Config& c) {
         c.display = DisplayConfig{};
         return read_section<DisplayConfig>(n, "DisplayConfig", DISPLAY_KEYS, c.display);
     }},
};

std::string fault_text(const Fault& fault) {
    return fmt::format("{} at line {} column {}", fault.message, fault.where.line,
                       fault.where.column);
}

std::expected<Config, std::string> map_document(const toml::table& document) {
    Config config;
    std::vector<std::string_view> seen;
    // Sections are read in source order, so a fault in an earlier table is reported even if a
    // later one is also bad.
    for (const auto& [name, node] : in_document_order(document)) {
        const auto* section = std::find_if(std::begin(SECTIONS), std::end(SECTIONS),
                                           [&](const Section& s) { return s.table == name; });
        // Top-level keys that are not known sections are skipped, whatever their value type.
        if (section == std::end(SECTIONS)) continue;
        // A known name whose value is not a table fails here, e.g. agent = 5 gives "invalid type:
        // integer `5`, expected struct AgentConfig".
        if (auto fault = section->read(*node, config)) return std::unexpected(fault_text(*fault));
        seen.push_back(section->table);
    }
    for (const Section& section : SECTIONS) {
        // A file holding only [agent] fails here with "missing field `display`"; the optional
        // sections keep Config's defaults.
        if (section.required && std::find(seen.begin(), seen.end(), section.table) == seen.end()) {
            return std::unexpected(
                fault_text({fmt::format("missing field `{}`", section.table), {1, 1}}));
        }
    }
    return config;
}

// The whole file as text, or the system error's text.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor out of any child process started while it is open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried rather than reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved before close, which may overwrite it.
            const int err = errno;
            ::close(fd);
            return std::unexpected(os_error_text(err));
        }
        // A zero-byte read is end of file; an empty file yields an empty text and then fails only
        // in mapping, on the missing required sections.
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The check runs over the whole text before parsing, so an invalid file never reaches toml++.
    if (!platform::text::is_valid_utf8(text)) {
        return std::unexpected("stream did not contain valid UTF-8");
    }
    return text;
}

}  // namespace

std::expected<Config, std::string> Config::from_toml(std::string_view text,
                                                     const std::string& source_path) {
    toml::table document;
    try {
        // toml++ reports syntax faults by throwing; source_path goes into the node positions.
        document = toml::parse(text, source_path);
    } catch (const toml::parse_error& e) {
        // Syntax faults get the same "at line L column C" form as mapping faults.
        return std::unexpected(fault_text({std::string(e.description()), e.source().begin}));
    }
    return map_document(document);
}

std::expected<Config, ErrorChain> Config::from_file(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text) {
        // The outer text names the path; the system error text follows as its cause.
        return std::unexpected(
            ErrorChain{fmt::format("Failed to read config: {}", path.native()), {text.error()}});
    }
    auto config = from_toml(*text, path.native());
    if (!config) {
        // Parse and mapping faults share this wrapper, so both read "Failed to parse config".
        return std::unexpected(
            ErrorChain{fmt::format("Failed to parse config: {}", path.native()), {config.error()}});
    }
    return *config;
}

quillcast::types::QualityTier Config::min_quality_tier() const {
    // No character other than "a" upper-cases to exactly "A" (likewise "b"), so
    // ASCII case folding of a one-character text is the whole rule.
    const std::string& tier = display.min_tier;
    if (tier == "A" || tier == "a") return quillcast::types::QualityTier::A;
    if (tier == "B" || tier == "b") return quillcast::types::QualityTier::B;
    // Every other text, including "c", "" or "Z", falls back to tier C.
    return quillcast::types::QualityTier::C;
}

}  // namespace tapewatch::core
