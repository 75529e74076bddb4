#pragma once
// Events a feed hands to the main task over the alert channel.
#include <string>
#include <variant>

#include "tools/tapewatch-core/src/formatter.hpp"
#include "types/alerts/alerts.hpp"
#include "types/news/news.hpp"

namespace tapewatch::core {

struct AlertEvent {
    struct Evaluated { quillcast::types::EvaluatedAlert alert; };
    struct Row { AlertRow row; };
    struct News { quillcast::types::NewsContext news; };
    struct Connected {};
    struct Disconnected {};
    struct Error { std::string text; };

    std::variant<Evaluated, Row, News, Connected, Disconnected, Error> value;
};

}  // namespace tapewatch::core
