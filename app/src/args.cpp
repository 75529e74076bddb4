/*
 * Parses the tapewatch command line with CLI11 and turns the result into settings. Args::parse
 * checks the arguments for UTF-8, registers every entry of the options() table with CLI11, and
 * rewrites the arguments through normalised(). After CLI11 parses them, it reads each option from
 * CLI11, or else from the environment, and store() writes it into the Args member the table names.
 * The option CLI11 creates for options()[i] sits at index i of cli_options, so that table fixes
 * both the help order and how results are matched back to options. help_text builds both help
 * forms from the same table. merge_settings and connection_values then combine the parsed Args
 * with the configuration file.
 */
#include "app/src/args.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "app/src/version.hpp"
#include "platform/text/utf8.hpp"

namespace tapewatch::tui {

std::string default_quic_url() { return fmt::format("quic://{}:4433", TAPEWATCH_DEFAULT_HOST); }

namespace {

constexpr std::string_view COMMAND_NAME = "tapewatch";
constexpr std::string_view ABOUT = "Tapewatch - Real-time terminal display of trading alerts";
constexpr std::string_view LONG_ABOUT_MORE =
    "Displays HOD breaks, LOD breaks, volume acceleration, and reversal alerts in a scrolling "
    "terminal view. Connects to RabbitMQ to consume enriched alerts.";
constexpr std::string_view USAGE = "Usage: tapewatch [OPTIONS]";

// One option of the command, in the order of the help.
struct OptionSpec {
    // Compared against the text after a single "-"; an empty value never matches, so options
    // without a short form are skipped in short-name lookups.
    std::string_view short_name;  // without "-", empty when none
    std::string_view long_name;   // without "--"
    std::string_view value_name;  // empty for a flag
    std::string_view env;         // fallback variable, empty when none
    bool hide_env_value;          // the variable holds a secret
    std::string help;
    std::optional<std::string> default_value;  // shown in the help
    // Pointer to the Args field this option fills; store() picks the conversion from the field's
    // type.
    std::variant<std::string Args::*, std::optional<std::string> Args::*,
                 std::optional<std::uint64_t> Args::*, bool Args::*>
        member;

    // "--config <CONFIG>", as errors name the option.
    std::string display_name() const {
        return value_name.empty() ? fmt::format("--{}", long_name)
                                  : fmt::format("--{} <{}>", long_name, value_name);
    }
};

// Built once on first use; the address of each entry stays stable, which find_value_option relies
// on when it returns pointers into it.
const std::vector<OptionSpec>& options() {
    static const std::vector<OptionSpec> OPTIONS = {
        {"c", "config", "CONFIG", "QUILLCAST_CONFIG", false, "Path to configuration file",
         DEFAULT_CONFIG_PATH, &Args::config},
        {"", "rabbitmq-url", "RABBITMQ_URL", "RABBITMQ_URL", true,
         "RabbitMQ URL (overrides config file)", std::nullopt, &Args::rabbitmq_url},
        {"", "websocket-url", "WEBSOCKET_URL", "WEBSOCKET_URL", false,
         fmt::format("WebSocket URL (overrides RabbitMQ connection) e.g., wss://{}/api/ws/alerts",
                     TAPEWATCH_DEFAULT_HOST),
         std::nullopt, &Args::websocket_url},
        {"", "api-key", "API_KEY", "API_KEY", true, "API key for authentication", std::nullopt,
         &Args::api_key},
        {"", "protocol", "PROTOCOL", "PROTOCOL", false, "Transport protocol: ws (default) or quic",
         DEFAULT_PROTOCOL, &Args::protocol},
        {"", "quic-url", "QUIC_URL", "QUIC_URL", false, "QUIC URL (used when --protocol quic)",
         default_quic_url(), &Args::quic_url},
        {"t", "tier", "TIER", "", false, "Minimum quality tier to display (A, B, or C)",
         std::nullopt, &Args::tier},
        {"n", "lines", "LINES", "", false, "Number of alert lines to display", std::nullopt,
         &Args::lines},
        {"", "standard", "", "", false,
         "Use standard display mode (2 lines per alert with company info)", std::nullopt,
         &Args::standard},
    };
    return OPTIONS;
}

// The entries that follow the options: (short, long, short help, long help).
struct BuiltinSpec {
    std::string_view short_name, long_name, short_help, long_help;
};
// Index 0 (help) also supplies the texts that Args::parse gives CLI11 for -h and --help.
constexpr BuiltinSpec BUILTINS[] = {
    {"h", "help", "Print help (see more with '--help')", "Print help (see a summary with '-h')"},
    {"V", "version", "Print version", "Print version"},
};

std::string entry_name(std::string_view short_name, std::string_view long_name,
                       std::string_view value_name) {
    // Six blanks are as wide as "  -c, ", so long names line up whether or not the option has a
    // short form.
    std::string name = short_name.empty() ? "      " : fmt::format("  -{}, ", short_name);
    name += fmt::format("--{}", long_name);
    if (!value_name.empty()) name += fmt::format(" <{}>", value_name);
    return name;
}

std::vector<std::string> notes(const OptionSpec& spec, const Environment& env) {
    std::vector<std::string> out;
    if (!spec.env.empty()) {
        // For a secret variable only the name is shown, so the help never prints the key or URL it
        // holds.
        if (spec.hide_env_value) {
            out.push_back(fmt::format("[env: {}]", spec.env));
        } else {
            const auto value = env.find(spec.env);
            // A variable that is unset is shown with nothing after "=", for example "[env:
            // PROTOCOL=]".
            out.push_back(
                fmt::format("[env: {}={}]", spec.env, value == env.end() ? "" : value->second));
        }
    }
    if (spec.default_value) out.push_back(fmt::format("[default: {}]", *spec.default_value));
    return out;
}

std::string help_text(bool long_help, const Environment& env) {
    struct Entry {
        std::string name;
        std::string_view help;
        std::vector<std::string> notes;
    };
    std::vector<Entry> entries;
    for (const OptionSpec& spec : options()) {
        entries.push_back({entry_name(spec.short_name, spec.long_name, spec.value_name), spec.help,
                           notes(spec, env)});
    }
    for (const BuiltinSpec& b : BUILTINS) {
        entries.push_back({entry_name(b.short_name, b.long_name, ""),
                           long_help ? b.long_help : b.short_help,
                           {}});
    }

    std::string out(ABOUT);
    if (long_help) out += fmt::format("\n\n{}", LONG_ABOUT_MORE);
    out += fmt::format("\n\n{}\n\nOptions:\n", USAGE);
    // The long form puts each entry's help and notes on their own lines, indented ten columns,
    // with a blank line between entries.
    if (long_help) {
        constexpr std::string_view INDENT = "          ";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i > 0) out += '\n';
            out += fmt::format("{}\n{}{}\n", entries[i].name, INDENT, entries[i].help);
            if (!entries[i].notes.empty()) out += '\n';
            for (const std::string& note : entries[i].notes)
                out += fmt::format("{}{}\n", INDENT, note);
        }
    } else {
        // The short form pads every name to the widest one and adds two blanks, so all help texts
        // start in the same column.
        std::size_t width = 0;
        for (const Entry& e : entries) width = std::max(width, e.name.size());
        for (const Entry& e : entries) {
            out += fmt::format("{:<{}}  {}", e.name, width, e.help);
            for (const std::string& note : e.notes) out += ' ' + note;
            out += '\n';
        }
    }
    return out;
}

// CLI11's help output replaced by the program's: `-h` asks for the normal
// form, `--help` (CLI11's help-all flag) for the long one.
class HelpFormatter final : public CLI::FormatterBase {
public:
    explicit HelpFormatter(const Environment& env) : env_(env) {}
    // The path and name arguments are ignored; the text depends only on the mode and the
    // environment given at construction.
    std::string make_help(const CLI::App*, std::string, CLI::AppFormatMode mode) const override {
        return help_text(mode == CLI::AppFormatMode::All, env_);
    }

private:
    const Environment& env_;
};

Exit usage_error(std::string_view description) {
    // Status 2, nothing on standard output, and the message plus usage on standard error.
    return {2, "",
            fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", description,
                        USAGE)};
}

constexpr std::string_view INVALID_UTF8 = "invalid UTF-8 was detected in one or more arguments";

std::string missing_value(const OptionSpec& spec) {
    return fmt::format("a value is required for '{}' but none was supplied", spec.display_name());
}

// CLI11's fault in the program's words: the argument is taken from CLI11's
// left-over arguments or from the option name that starts its message.
std::string describe(const CLI::ParseError& e, const CLI::App& app) {
    // For surplus arguments, name the first one that is not the "--" separator; if all are "--",
    // fall through to CLI11's own message.
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        for (const std::string& extra : app.remaining()) {
            if (extra != "--") return fmt::format("unexpected argument '{}' found", extra);
        }
    }
    const std::string_view what = e.what();
    for (const OptionSpec& spec : options()) {
        // A CLI11 message that starts with "--name:" is reported as that option missing its value,
        // in the display form "--name <VALUE>".
        if (what.starts_with(fmt::format("--{}:", spec.long_name))) return missing_value(spec);
    }
    return std::string(what);
}

// The long names of the options that take no value: the flags, help and version.
bool takes_no_value(std::string_view long_name) {
    const auto& all = options();
    return std::any_of(all.begin(), all.end(),
                       [&](const OptionSpec& spec) {
                           // Only options without a value name are flags; options that take a
                           // value return false here.
                           return spec.value_name.empty() && spec.long_name == long_name;
                       }) ||
           std::any_of(std::begin(BUILTINS), std::end(BUILTINS),
                       [&](const BuiltinSpec& b) { return b.long_name == long_name; });
}

// `--lines`: decimal digits, optionally after one "+", within 64 bits.
std::expected<std::uint64_t, std::string_view> parse_count(std::string_view text) {
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    // One leading "+" is accepted, so "+5" reads as 5, but "+" alone fails the emptiness check
    // that follows.
    if (text.starts_with('+')) text.remove_prefix(1);
    // Only ASCII digits pass, so "-1", " 5" and "5x" are refused here before from_chars sees them.
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::unexpected("invalid digit found in string");
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // With only digits left, the one failure from_chars can report is a value above 2^64-1, for
    // example "18446744073709551616".
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::unexpected("number too large to fit in target type");
    }
    return value;
}

// Stores one option's value into its member; a usage error when it does not fit.
std::optional<Exit> store(const OptionSpec& spec, const std::string& value, Args& args) {
    // Values from the environment arrive here without the argument check in Args::parse, so they
    // are checked for UTF-8 at this point.
    if (!platform::text::is_valid_utf8(value)) return usage_error(INVALID_UTF8);
    return std::visit(
        [&](auto member) -> std::optional<Exit> {
            using Member = std::remove_reference_t<decltype(args.*member)>;
            if constexpr (std::is_same_v<Member, std::optional<std::uint64_t>>) {
                auto count = parse_count(value);
                if (!count) {
                    return usage_error(fmt::format("invalid value '{}' for '{}': {}", value,
                                                   spec.display_name(), count.error()));
                }
                // Only fields of type optional<uint64_t> go through parse_count; "--lines abc"
                // gives "invalid value 'abc' for '--lines <LINES>': invalid digit found in
                // string".
                args.*member = *count;
            } else if constexpr (std::is_same_v<Member, bool>) {
                // A flag's value is ignored: whether the flag is given or set from a variable, the
                // field becomes true.
                args.*member = true;
            } else {
                args.*member = value;
            }
            return std::nullopt;
        },
        spec.member);
}

const OptionSpec* find_value_option(std::string_view name, std::string_view OptionSpec::*form) {
    const auto& all = options();
    const auto it = std::find_if(all.begin(), all.end(), [&](const OptionSpec& spec) {
        // `form` selects short_name or long_name; entries without a value name or with an empty
        // form never match.
        return !spec.value_name.empty() && !(spec.*form).empty() && spec.*form == name;
    });
    return it == all.end() ? nullptr : &*it;
}

// The arguments in the forms CLI11 reads as the command line means them:
// "--name=" is an empty value and "-c=value" the value "value"; an option
// followed by another option has no value.
std::expected<std::vector<std::string>, std::string> normalised(
    const std::vector<std::string>& arguments) {
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        // Everything from "--" on, the separator included, is passed through unchanged for CLI11
        // to handle.
        if (arg == "--") {
            tokens.insert(tokens.end(), arguments.begin() + static_cast<std::ptrdiff_t>(i),
                          arguments.end());
            break;
        }
        const OptionSpec* separate = nullptr;
        if (arg.starts_with("--")) {
            const std::size_t eq = arg.find('=');
            // When there is no "=", eq is npos and the length npos-2 runs to the end of the
            // string, so the name is everything after "--".
            const std::string_view name = std::string_view(arg).substr(2, eq - 2);
            // A value attached to a flag is refused, whatever it says ("",
            // "0", "false" ...), so that no spelling can turn a flag off.
            if (eq != std::string::npos && takes_no_value(name)) {
                return std::unexpected(
                    fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                                arg.substr(eq + 1), name));
            }
            const OptionSpec* spec = find_value_option(name, &OptionSpec::long_name);
            // An "=" as the last character is an explicitly empty value: "--tier=" becomes
            // "--tier" followed by "".
            if (spec != nullptr && eq == arg.size() - 1) {
                tokens.push_back(arg.substr(0, eq));
                tokens.emplace_back();
                continue;
            }
            if (spec != nullptr && eq == std::string::npos) separate = spec;
        } else if (arg.size() >= 2 && arg[0] == '-') {
            const OptionSpec* spec =
                find_value_option(std::string_view(arg).substr(1, 1), &OptionSpec::short_name);
            // "-c=path" becomes "-c" and "path"; a bare "-c" is checked for a following value
            // below.
            if (spec != nullptr && arg.size() > 2 && arg[2] == '=') {
                tokens.push_back(arg.substr(0, 2));
                tokens.push_back(arg.substr(3));
                continue;
            }
            if (spec != nullptr && arg.size() == 2) separate = spec;
        }
        // A next argument of two or more characters that starts with "-" counts as another option,
        // so "--tier -n 5" fails with a missing value for --tier, while a lone "-" is accepted as
        // a value.
        if (separate != nullptr && i + 1 < arguments.size() && arguments[i + 1].size() > 1 &&
            arguments[i + 1][0] == '-') {
            return std::unexpected(missing_value(*separate));
        }
        tokens.push_back(arg);
    }
    return tokens;
}

}  // namespace

Environment process_environment() {
    Environment env;
    for (const OptionSpec& spec : options()) {
        if (spec.env.empty()) continue;
        const std::string name(spec.env);
        // Only the variables named in the option table are read; unset ones are left out of the
        // map.
        if (const char* value = std::getenv(name.c_str())) env.emplace(name, value);
    }
    return env;
}

std::variant<Args, Exit> Args::parse(const std::vector<std::string>& arguments,
                                     const Environment& environment) {
    // Any argument that is not valid UTF-8 stops parsing before CLI11 sees the arguments.
    if (!std::all_of(arguments.begin(), arguments.end(),
                     [](const std::string& a) { return platform::text::is_valid_utf8(a); })) {
        return usage_error(INVALID_UTF8);
    }

    CLI::App app{std::string(ABOUT), std::string(COMMAND_NAME)};
    app.formatter(std::make_shared<HelpFormatter>(environment));
    app.set_help_flag("-h", BUILTINS[0].short_help.data());
    app.set_help_all_flag("--help", BUILTINS[0].long_help.data());
    app.set_version_flag("-V,--version", fmt::format("{} {}", COMMAND_NAME, VERSION_TEXT));
    std::vector<CLI::Option*> cli_options;
    for (const OptionSpec& spec : options()) {
        std::string names = spec.short_name.empty()
                                ? fmt::format("--{}", spec.long_name)
                                : fmt::format("-{},--{}", spec.short_name, spec.long_name);
        if (spec.value_name.empty()) {
            // Combined with normalised refusing "--flag=value", this keeps any given flag set to
            // true.
            cli_options.push_back(app.add_flag(names, spec.help)->disable_flag_override());
        } else {
            // Each occurrence takes exactly one value, and TakeAll keeps every occurrence, so
            // count() below reveals repetition.
            cli_options.push_back(app.add_option(names, spec.help)
                                      ->type_size(1)
                                      ->expected(1)
                                      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll));
        }
    }

    try {
        auto tokens = normalised(arguments);
        if (!tokens) return usage_error(tokens.error());
        // CLI11's parse of a vector takes its arguments from the back, so the tokens are reversed
        // to keep their order.
        std::vector<std::string> reversed(tokens->rbegin(), tokens->rend());  // CLI11's order
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return Exit{0, app.help(), ""};
    } catch (const CLI::CallForAllHelp&) {
        return Exit{0, app.help("", CLI::AppFormatMode::All), ""};
    } catch (const CLI::CallForVersion& e) {
        // The version text set above, "tapewatch <version>", followed by a newline.
        return Exit{0, std::string(e.what()) + "\n", ""};
    } catch (const CLI::ParseError& e) {
        return usage_error(describe(e, app));
    }

    Args args;
    for (std::size_t i = 0; i < options().size(); ++i) {
        const OptionSpec& spec = options()[i];
        const CLI::Option& given = *cli_options[i];
        // For example "-t A -t B" is rejected rather than letting one value win.
        if (given.count() > 1) {
            return usage_error(fmt::format("the argument '{}' cannot be used multiple times",
                                           spec.display_name()));
        }
        std::optional<std::string> value;
        if (given.count() == 1) {
            value = spec.value_name.empty() ? std::string() : given.results().front();
        } else if (const auto var = environment.find(spec.env);
                   !spec.env.empty() && var != environment.end()) {
            value = var->second;
        }
        if (value) {
            if (auto fault = store(spec, *value, args)) return *fault;
        }
    }
    return args;
}

void merge_settings(const Args& args, core::Config& config) {
    // Only values that were given replace the file's; "--standard" can switch to standard mode but
    // nothing here switches back.
    if (args.rabbitmq_url) config.rabbitmq.url = *args.rabbitmq_url;
    if (args.tier) config.display.min_tier = *args.tier;
    if (args.lines) config.display.display_lines = *args.lines;
    if (args.standard) config.display.display_mode = core::DisplayMode::Standard;
}

ConnectionValues connection_values(const Args& args, const core::Config& config) {
    const core::ConnectionConfig& file = config.connection;
    ConnectionValues values{
        .websocket_url = args.websocket_url ? args.websocket_url : file.websocket_url,
        .api_key = args.api_key ? args.api_key : file.api_key,
        .protocol = file.protocol.value_or(args.protocol),
        .quic_url = file.quic_url.value_or(args.quic_url),
    };
    if (values.websocket_url && values.api_key && !values.api_key->empty()) {
        const char* separator = values.websocket_url->find('?') == std::string::npos ? "?" : "&";
        *values.websocket_url += fmt::format("{}api_key={}", separator, *values.api_key);
    }
    return values;
}

}  // namespace tapewatch::tui
