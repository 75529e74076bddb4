/*
 * Declares a symbol's breaking-news state and its articles, each with a deserialize that reads one
 * JSON object.
 */
#pragma once
// Breaking-news state of one symbol, as the alert servers send it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/datetime/datetime.hpp"
#include "platform/json/reader.hpp"

namespace quillcast::types {

struct NewsContextArticle {
    std::string provider;
    std::string article_id;
    std::string headline;
    platform::datetime::Instant article_time;
    std::vector<std::string> matched_keywords;

    static platform::json::Result<NewsContextArticle> deserialize(platform::json::Reader& reader);
};

// news_sentiment is the only std::optional member, matching the one Optional entry of its table.
struct NewsContext {
    std::string symbol;
    platform::datetime::Instant timestamp;
    bool has_breaking_news = false;
    std::vector<NewsContextArticle> articles;
    std::uint32_t lookback_minutes = 0;
    std::vector<std::string> keywords;
    std::optional<float> news_sentiment;

    static platform::json::Result<NewsContext> deserialize(platform::json::Reader& reader);
};

}  // namespace quillcast::types
