// ws_test_server: a WebSocket server for end-to-end tests and demos.
//
//   ws_test_server [--port N] [--cert FILE --key FILE] [--script FILE | --demo]
//                  [--interval-ms N]
//
// Listens on 127.0.0.1 (port 0, the default, picks a free one) and prints the
// port on the first line of standard output. At every connection it plays the
// script, or in demo mode a stream of sample alerts and news, then keeps the
// connection open. What clients send is written to standard error.
//
// Script lines: a plain line is sent as a text message; "!ping P" sends a
// protocol ping with payload P; "!binary B" a binary message; "!close [CODE
// [REASON]]" a Close frame; "!drop" drops the TCP connection; "!sleep MS"
// pauses; "!flood N LINE" sends LINE N times as fast as possible; empty lines
// and lines starting with "#" are skipped.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/demo_alerts.hpp"
#include "tests/support/script_text.hpp"
#include "tests/ws/test_server.hpp"

using tapewatch::testing::ServerAction;

namespace {

using tapewatch::testing::number;
using tapewatch::testing::split;

bool parse_script(const std::string& path, std::vector<ServerAction>& out) {
    std::ifstream in(path);
    if (!in) return false;
    using K = ServerAction::Kind;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.front() == '#') continue;
        if (line.front() != '!') {
            out.push_back({K::Text, line});
            continue;
        }
        auto [cmd, rest] = split(std::string_view(line).substr(1));
        if (cmd == "ping") {
            out.push_back({K::Ping, std::string(rest)});
        } else if (cmd == "binary") {
            out.push_back({K::Binary, std::string(rest)});
        } else if (cmd == "close") {
            auto [code, reason] = split(rest);
            out.push_back(
                {K::Close, std::string(reason), static_cast<std::uint16_t>(number(code))});
        } else if (cmd == "drop") {
            out.push_back({K::Drop});
        } else if (cmd == "sleep") {
            out.push_back({K::Sleep, {}, 0, number(rest)});
        } else if (cmd == "flood") {
            auto [count, text] = split(rest);
            out.push_back({K::Flood, std::string(text), 0, number(count)});
        } else {
            std::fprintf(stderr, "unknown script command: %s\n", line.c_str());
            return false;
        }
    }
    return true;
}

// A stream of sample traffic: an alert every interval, news now and then, an
// app-level ping and a protocol ping at times.
std::vector<ServerAction> demo(std::size_t interval_ms) {
    using K = ServerAction::Kind;
    std::vector<ServerAction> out;
    out.push_back({K::Text, tapewatch::testing::status_message(true)});
    const auto start = std::chrono::system_clock::now();
    for (std::size_t i = 0; i < 20000; ++i) {
        const auto at = start + std::chrono::milliseconds(i * interval_ms);
        out.push_back({K::Text, tapewatch::testing::demo_alert(i, at)});
        if (i % 5 == 2) out.push_back({K::Text, tapewatch::testing::news_message("NVDA")});
        if (i % 10 == 9) out.push_back({K::Text, R"({"type":"Ping"})"});
        if (i % 25 == 24) out.push_back({K::Ping, "demo"});
        out.push_back({K::Sleep, {}, 0, interval_ms});
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    tapewatch::testing::TestServer::Options options;
    unsigned port = 0;
    std::string script;
    bool demo_mode = false;
    std::size_t interval_ms = 1000;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--port" && has_value) {
            port = static_cast<unsigned>(number(argv[++i]));
        } else if (arg == "--cert" && has_value) {
            options.cert_file = argv[++i];
        } else if (arg == "--key" && has_value) {
            options.key_file = argv[++i];
        } else if (arg == "--script" && has_value) {
            script = argv[++i];
        } else if (arg == "--interval-ms" && has_value) {
            interval_ms = number(argv[++i]);
        } else if (arg == "--demo") {
            demo_mode = true;
        } else {
            std::fprintf(stderr,
                         "usage: ws_test_server [--port N] [--cert FILE --key FILE] "
                         "[--script FILE | --demo] [--interval-ms N]\n");
            return 2;
        }
    }
    if (!script.empty() && !parse_script(script, options.on_connect)) {
        std::fprintf(stderr, "cannot read script %s\n", script.c_str());
        return 2;
    }
    if (demo_mode) options.on_connect = demo(interval_ms);
    options.port = static_cast<std::uint16_t>(port);
    auto server = tapewatch::testing::TestServer::start(std::move(options));
    if (!server) {
        std::fprintf(stderr, "ws_test_server: %s\n", server.error().c_str());
        return 1;
    }
    std::printf("%u\n", (*server)->port());
    std::fflush(stdout);
    for (;;) {
        if (auto e = (*server)->next_event(std::chrono::hours(1))) {
            std::fprintf(stderr, "%s\n", e->c_str());
        }
    }
}
