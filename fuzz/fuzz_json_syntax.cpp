// The JSON reader's syntax pass against RapidJSON's strict parse: for every
// input the two agree on accept or refuse. RapidJSON reads with its UTF-8
// validation, iteratively (no depth limit of its own), numbers as texts; the
// handler adds what the grammar leaves to the reader of values: every
// decoded string and name is well-formed UTF-8 (no lone surrogate escapes),
// and a number's magnitude fits a double (an underflow reads as zero).
// Documents nested MAX_DEPTH deep or more must be refused with the reader's
// recursion limit. RapidJSON refuses some numbers that are in range (a zero
// with an exponent above 308, more than 308 integer digits): it gives no
// verdict on such a document. A disagreement aborts with both verdicts.
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/reader.hpp"
#include "platform/text/utf8.hpp"

namespace {

struct Oracle : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Oracle> {
    int depth = 0;
    int max_depth = 0;
    std::string fault;

    bool text(const char* s, rapidjson::SizeType n) {
        if (platform::text::is_valid_utf8(std::string_view(s, n))) return true;
        fault = "a string that is not UTF-8 once decoded";
        return false;
    }
    bool String(const char* s, rapidjson::SizeType n, bool) { return text(s, n); }
    bool Key(const char* s, rapidjson::SizeType n, bool) { return text(s, n); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
        errno = 0;
        const double v = std::strtod(std::string(s, n).c_str(), nullptr);
        if (errno == ERANGE && std::isinf(v)) {
            fault = "a number beyond the range of a double";
            return false;
        }
        return true;
    }
    bool open() {
        max_depth = std::max(max_depth, ++depth);
        return true;
    }
    bool close() {
        --depth;
        return true;
    }
    bool StartObject() { return open(); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool StartArray() { return open(); }
    bool EndArray(rapidjson::SizeType) { return close(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    platform::json::Reader reader(text);
    auto ours = reader.skip();
    if (ours) ours = reader.finish();

    // RapidJSON's stream ends at a NUL byte, which JSON never allows anyway.
    Oracle oracle;
    std::string theirs;
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        theirs = "NUL byte at offset " + std::to_string(nul);
    } else {
        rapidjson::MemoryStream stream(text.data(), text.size());
        rapidjson::Reader parser;
        constexpr unsigned FLAGS = rapidjson::kParseIterativeFlag |
                                   rapidjson::kParseValidateEncodingFlag |
                                   rapidjson::kParseNumbersAsStringsFlag;
        const auto result = parser.Parse<FLAGS>(stream, oracle);
        if (result.Code() == rapidjson::kParseErrorNumberTooBig) return 0;
        if (result.IsError()) {
            theirs =
                oracle.fault.empty() ? rapidjson::GetParseError_En(result.Code()) : oracle.fault;
            theirs += " at offset " + std::to_string(result.Offset());
        }
    }

    const bool rapid_accepts = theirs.empty();
    const bool too_deep = oracle.max_depth >= platform::json::MAX_DEPTH;
    const bool agree = rapid_accepts && too_deep
                           ? !ours && ours.error().message == "recursion limit exceeded"
                           : ours.has_value() == (rapid_accepts && !too_deep);
    if (!agree) {
        std::fprintf(stderr, "reader: %s\nRapidJSON: %s (depth %d)\n",
                     ours ? "accepted" : ours.error().text().c_str(),
                     rapid_accepts ? "accepted" : theirs.c_str(), oracle.max_depth);
        std::abort();
    }
    return 0;
}
