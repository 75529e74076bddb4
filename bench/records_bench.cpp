// Reading an evaluated-alert body with full validation, against two DOM
// parsers that only check syntax; building the display row; reading a server
// message in both member orders.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <simdjson.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/json/reader.hpp"
#include "tools/tapewatch-core/src/formatter.hpp"
#include "tools/tapewatch-core/src/server_message.hpp"
#include "types/alerts/alerts.hpp"

namespace {

// The whole file is read into one string; stream errors are not checked, so a file that cannot be
// opened gives an empty string.
std::string fixture(const char* name) {
    std::ifstream in(std::string(TAPEWATCH_BENCH_DIR) + "/fixtures/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const std::string& evaluated_body() {
    // The function-local static reads the fixture once per process, and every benchmark that uses
    // it shares that copy.
    static const std::string body = fixture("evaluated_alert.json");
    return body;
}

void BM_EvaluatedAlert_FromJsonBytes(benchmark::State& state) {
    const std::string& body = evaluated_body();
    for (auto _ : state) {
        auto v = quillcast::types::EvaluatedAlert::from_json_bytes(body);
        if (!v) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(v);
    }
    // Counting body bytes per iteration puts the typed read and the two syntax-only parsers on the
    // same throughput scale.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_EvaluatedAlert_FromJsonBytes);

void BM_RapidJson_Dom(benchmark::State& state) {
    const std::string& body = evaluated_body();
    for (auto _ : state) {
        rapidjson::Document doc;
        doc.Parse(body.data(), body.size());
        if (doc.HasParseError()) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_RapidJson_Dom);

void BM_Simdjson_Dom(benchmark::State& state) {
    const std::string& body = evaluated_body();
    // The parser and the padded copy are built outside the loop, so each iteration times only the
    // parse; simdjson needs input with padding past its end.
    simdjson::dom::parser parser;
    const simdjson::padded_string padded(body);
    for (auto _ : state) {
        auto doc = parser.parse(padded);
        if (doc.error()) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Simdjson_Dom);

// The reader's syntax pass alone over the same body: the floor under the
// typed read.
void BM_Reader_SkipOnly(benchmark::State& state) {
    const std::string& body = evaluated_body();
    for (auto _ : state) {
        // A new reader per iteration makes each skip start again at the first byte of the body.
        platform::json::Reader r(body);
        auto s = r.skip();
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Reader_SkipOnly);

void BM_AlertRow_FromEvaluated(benchmark::State& state) {
    // The body is read once, before timing, so the loop measures only the conversion into a
    // display row.
    const auto v = quillcast::types::EvaluatedAlert::from_json_bytes(evaluated_body());
    for (auto _ : state) {
        auto row = tapewatch::core::AlertRow::from_evaluated(*v);
        benchmark::DoNotOptimize(row);
    }
}
BENCHMARK(BM_AlertRow_FromEvaluated);

// One row fixture is wrapped both ways, for example {"data":<row>,"type":"Alert"} when data_first,
// so the two texts have the same length and differ only in member order.
void server_message(benchmark::State& state, bool data_first) {
    const std::string row = fixture("alert_row.json");
    const std::string text = data_first ? "{\"data\":" + row + ",\"type\":\"Alert\"}"
                                        : "{\"type\":\"Alert\",\"data\":" + row + "}";
    for (auto _ : state) {
        auto m = tapewatch::core::ServerMessage::parse(text);
        if (!m) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void BM_ServerMessage_TypeFirst(benchmark::State& state) { server_message(state, false); }
void BM_ServerMessage_DataFirst(benchmark::State& state) { server_message(state, true); }
BENCHMARK(BM_ServerMessage_TypeFirst);
BENCHMARK(BM_ServerMessage_DataFirst);

}  // namespace
