#pragma once
// Sample "Alert" messages for the demo servers: every alert kind, varied
// figures, times that follow the wall clock.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

namespace tapewatch::testing {

// Sample rows for the demo: every alert kind, varied figures, times that
// follow the wall clock from the moment the client connected.
inline std::string demo_alert(std::size_t i, std::chrono::system_clock::time_point at) {
    struct Stock {
        const char* symbol;
        const char* company;
        const char* sector;
        const char* industry;
        const char* country;
        double price;
        std::int64_t float_shares;
    };
    static const Stock stocks[] = {
        {"AAPL", "Apple Inc.", "Technology", "Consumer Electronics", "US", 189.4, 15400000000},
        {"TSLA", "Tesla, Inc.", "Consumer Cyclical", "Auto Manufacturers", "US", 242.1, 2800000000},
        {"NVDA", "NVIDIA Corporation", "Technology", "Semiconductors", "US", 912.5, 2430000000},
        {"SOFI", "SoFi Technologies", "Financial Services", "Credit Services", "US", 7.85,
         1010000000},
        {"MARA", "Marathon Digital", "Financial Services", "Capital Markets", "US", 18.2,
         268000000},
        {"NIO", "NIO Inc.", "Consumer Cyclical", "Auto Manufacturers", "CN", 5.62, 1640000000},
        {"GME", "GameStop Corp.", "Consumer Cyclical", "Specialty Retail", "US", 14.9, 305000000},
        {"SHOP", "Shopify Inc.", "Technology", "Software", "CA", 71.3, 1160000000},
    };
    struct Kind {
        const char* type;
        const char* code;
        const char* display;
    };
    static const Kind kinds[] = {
        {"hod_break", "H", "HOD Break"},
        {"lod_break", "L", "LOD Break"},
        {"volume_acceleration", "V", "Volume Accel"},
        {"top_reversal", "T", "Top Reversal"},
        {"bottom_reversal", "B", "Bottom Reversal"},
        {"squeeze", "S", "Squeeze"},
        {"micro_squeeze", "M", "Micro Squeeze"},
    };
    static const char* const tiers[] = {"A", "B", "C"};
    const Stock& st = stocks[i % std::size(stocks)];
    const Kind& k = kinds[(i * 3) % std::size(kinds)];
    const double wiggle = static_cast<double>((i * 37) % 100) / 100.0;
    const double price = st.price * (1.0 + (wiggle - 0.5) / 25.0);
    const double move =
        (k.code[0] == 'L' || k.code[0] == 'B') ? -(0.4 + 3 * wiggle) : 0.4 + 3 * wiggle;
    const std::int64_t volume = 150000 + static_cast<std::int64_t>((i * 7919) % 9000000);
    const std::string volume_text = volume > 999999 ? fmt::format("{:.1f}M", volume / 1e6)
                                                    : fmt::format("{:.0f}K", volume / 1e3);
    const auto stamp = [](std::chrono::system_clock::time_point t) {
        return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(t));
    };
    return fmt::format(
        R"({{"type":"Alert","data":{{"timestamp":"{}","bar_timestamp":"{}","symbol":"{}",)"
        R"("alert_type":"{}","alert_type_code":"{}","alert_type_display":"{}","price":{:.2f},)"
        R"("move_amount":{:.2f},"move_percent":{:.2f},"volume":{},"volume_display":"{}",)"
        R"("volume_ratio":{:.1f},"tier":"{}","tier_display":"{}","details":"demo",)"
        R"("country":"{}","float_display":"{:.1f}M","float_shares":{},"company_name":"{}",)"
        R"("sector":"{}","industry":"{}","data_source":"demo","recommendation":"CAUTION",)"
        R"("confidence_score":0.5,"reasoning":[]}}}})",
        stamp(at), stamp(at - std::chrono::seconds(30)), st.symbol, k.type, k.code, k.display,
        price, price * move / 100.0, move, volume, volume_text, 1.2 + 6 * wiggle,
        tiers[(i / 2) % 3], tiers[(i / 2) % 3], st.country, st.float_shares / 1e6, st.float_shares,
        st.company, st.sector, st.industry);
}

}  // namespace tapewatch::testing
