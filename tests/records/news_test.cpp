/*
 * Reads NewsContext records through platform::json::Reader and checks the member rules: required
 * and duplicate members, the integer range of lookback_minutes, null handling, nested article
 * records, and unknown members skipped at any depth. news() builds a valid body and splices in the
 * caller's extra members before the closing brace. It can also swap in different text for the
 * articles array.
 */
#include "types/news/news.hpp"

#include <gtest/gtest.h>

#include "platform/json/reader.hpp"

using namespace quillcast::types;

namespace {

const char* ARTICLE =
    R"({"provider":"p","article_id":"1","headline":"H","article_time":"2025-03-14T14:00:00.120Z","matched_keywords":["k"]})";

// extra must begin with its own comma; articles, when given, replaces the whole array text
// including its brackets.
std::string news(const std::string& extra, const char* articles = nullptr) {
    std::string a = articles ? articles : (std::string("[") + ARTICLE + "]");
    return R"({"symbol":"ABC","timestamp":"2025-03-14T14:00:00Z","has_breaking_news":true,"articles":)" +
           a + R"(,"lookback_minutes":30,"keywords":["fda"])" + extra + "}";
}

std::string err(const std::string& text, NewsContext* out = nullptr) {
    platform::json::Reader r(text);
    auto n = NewsContext::deserialize(r);
    // Only the message is returned, without a position.
    if (!n) return n.error().message;
    if (out) *out = std::move(*n);
    return "ok";
}

}  // namespace

TEST(NewsContext, ReadsAndValidates) {
    NewsContext n;
    ASSERT_EQ(err(news(",\"zz\":{\"a\":[1]}"), &n), "ok");
    EXPECT_EQ(n.symbol, "ABC");
    EXPECT_TRUE(n.has_breaking_news);
    ASSERT_EQ(n.articles.size(), 1u);
    // The .120 fraction of the article time is stored as 120000000 nanoseconds.
    EXPECT_EQ(n.articles[0].article_time.nanos, 120000000u);
    EXPECT_FALSE(n.news_sentiment);
    ASSERT_EQ(err(news(",\"news_sentiment\":0.1"), &n), "ok");
    EXPECT_EQ(n.news_sentiment, 0.1f);

    // The replace cases find the first "30" and the first "true" in the body. No earlier text
    // holds either, so they are the values of lookback_minutes and has_breaking_news.
    struct Case {
        std::string text;
        const char* expected;
    } cases[] = {
        {news("", "[]"), "ok"},
        {news(",\"news_sentiment\":null"), "ok"},
        {news(",\"keywords\":[]"), "duplicate field `keywords`"},
        {news("").replace(news("").find("30"), 2, "-1"),
         "invalid value: integer `-1`, expected u32"},
        {news("").replace(news("").find("30"), 2, "4294967296"),
         "invalid value: integer `4294967296`, expected u32"},
        {news("").replace(news("").find("30"), 2, "2.5"),
         "invalid type: floating point `2.5`, expected u32"},
        {news("").replace(news("").find("true"), 4, "null"),
         "invalid type: null, expected a boolean"},
        {R"({"has_breaking_news":true})", "missing field `symbol`"},
        {news(
             "",
             R"([{"provider":"p","article_id":"1","headline":"H","article_time":"2025-03-14T14:00:00Z"}])"),
         "missing field `matched_keywords`"},
        {news("", "[5]"), "invalid type: integer `5`, expected struct NewsContextArticle"},
        {"[1]", "invalid type: sequence, expected struct NewsContext"},
    };
    for (const auto& c : cases) EXPECT_EQ(err(c.text), c.expected) << c.text;
}
