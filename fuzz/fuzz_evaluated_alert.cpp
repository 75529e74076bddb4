// Any byte sequence yields an evaluated alert or an error value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "types/alerts/alerts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto v = quillcast::types::EvaluatedAlert::from_json_bytes(body);
    if (!v) (void)v.error().text();
    return 0;
}
