/*
 * Reads a symbol's news context and its articles from JSON objects, each through a member table
 * handed to read_object with the struct's name as the object's description.
 */
#include "types/news/news.hpp"

#include "platform/json/values.hpp"

namespace quillcast::types {

using namespace platform::json;
using P = Presence;

namespace {

// Every article member is Required, matched_keywords included.
constexpr Table<NewsContextArticle, 5> ARTICLE{{{
    field<&NewsContextArticle::provider>("provider", P::Required),
    field<&NewsContextArticle::article_id>("article_id", P::Required),
    field<&NewsContextArticle::headline>("headline", P::Required),
    field<&NewsContextArticle::article_time>("article_time", P::Required),
    field<&NewsContextArticle::matched_keywords>("matched_keywords", P::Required),
}}};

// news_sentiment is the only Optional member; articles is read as a list of NewsContextArticle
// values.
constexpr Table<NewsContext, 7> NEWS{{{
    field<&NewsContext::symbol>("symbol", P::Required),
    field<&NewsContext::timestamp>("timestamp", P::Required),
    field<&NewsContext::has_breaking_news>("has_breaking_news", P::Required),
    field<&NewsContext::articles>("articles", P::Required),
    field<&NewsContext::lookback_minutes>("lookback_minutes", P::Required),
    field<&NewsContext::keywords>("keywords", P::Required),
    field<&NewsContext::news_sentiment>("news_sentiment", P::Optional),
}}};

}  // namespace

// The record is filled in place and returned only when read_object succeeded; otherwise its fault
// is passed on.
Result<NewsContextArticle> NewsContextArticle::deserialize(Reader& r) {
    NewsContextArticle a;
    if (auto s = read_object(r, ARTICLE, a, "struct NewsContextArticle"); !s)
        return std::unexpected(s.error());
    return a;
}

Result<NewsContext> NewsContext::deserialize(Reader& r) {
    NewsContext n;
    if (auto s = read_object(r, NEWS, n, "struct NewsContext"); !s)
        return std::unexpected(s.error());
    return n;
}

}  // namespace quillcast::types
