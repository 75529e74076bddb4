/*
 * Parses one alert-server message: a JSON object whose "type" names one of four variants and whose
 * "data" holds that variant's payload, in either order. parse reads the first of these two keys.
 * When "data" comes first, its value is captured as text and read only once the tag is known.
 * Other members are skipped. A second "type" or "data" is an error, and only Ping may omit "data".
 * read_payload turns a tag into the matching deserializer call.
 */
#include "tools/tapewatch-core/src/server_message.hpp"

#include <array>

#include "platform/json/values.hpp"

namespace tapewatch::core {

using namespace platform::json;

namespace {

// The order must match TAG_TEXTS, because read_tag casts the matching index to Tag.
enum class Tag : std::uint8_t { Alert, NewsContext, Status, Ping };
constexpr std::array<std::string_view, 4> TAG_TEXTS{"Alert", "NewsContext", "Status", "Ping"};

// A Status payload must carry "connected"; without it, read_object fails.
constexpr Table<ServerMessage::Status, 1> STATUS{{{
    field<&ServerMessage::Status::connected>("connected", Presence::Required),
}}};

// The next member named "type" or "data", dropping the others.
enum class Key : std::uint8_t { End, Type, Data };

// Skips the value of each member other than "type" or "data", so the reader lands on the next
// name. Returns End when the object has no more members.
Result<Key> next_key(Reader& r, Name& name, std::string& scratch) {
    while (true) {
        auto more = r.next_member(name);
        if (!more) return std::unexpected(more.error());
        if (!*more) return Key::End;
        const std::string_view key = name.decode(scratch);
        if (key == "type") return Key::Type;
        if (key == "data") return Key::Data;
        if (auto s = r.skip(); !s) return std::unexpected(s.error());
    }
}

// Linear match against TAG_TEXTS: "Status" matches index 2 and gives Tag::Status. An unmatched
// string gives the unknown-variant error, which lists the four texts.
Result<Tag> read_tag(Reader& r) {
    auto s = r.read_string("variant identifier");
    if (!s) return std::unexpected(s.error());
    for (std::size_t i = 0; i < TAG_TEXTS.size(); ++i)
        if (TAG_TEXTS[i] == *s) return static_cast<Tag>(i);
    return std::unexpected(r.error(unknown_variant_message(*s, TAG_TEXTS)));
}

// The payload of a tag, from the message text or from a kept value.
Result<ServerMessage> read_payload(Reader& r, Tag tag) {
    switch (tag) {
        case Tag::Alert: {
            auto row = AlertRow::deserialize(r, "struct AlertRowWrapper");
            if (!row) return std::unexpected(row.error());
            return ServerMessage{ServerMessage::Alert{AlertRowWrapper{std::move(*row)}}};
        }
        case Tag::NewsContext: {
            auto news = quillcast::types::NewsContext::deserialize(r);
            if (!news) return std::unexpected(news.error());
            return ServerMessage{ServerMessage::NewsContext{std::move(*news)}};
        }
        case Tag::Status: {
            ServerMessage::Status status;
            if (auto s = read_object(r, STATUS, status, "struct variant ServerMessage::Status"); !s)
                return std::unexpected(s.error());
            return ServerMessage{status};
        }
        // Ping's payload, when present, must be JSON null.
        case Tag::Ping:
            if (auto s = r.read_null("unit variant ServerMessage::Ping"); !s)
                return std::unexpected(s.error());
            return ServerMessage{ServerMessage::Ping{}};
    }
    // Reached only if the tag holds a value outside the four enumerators.
    return std::unexpected(r.error("unreachable"));
}

}  // namespace

Result<ServerMessage> ServerMessage::parse(std::string_view text) {
    Reader r(text);
    if (auto s = r.begin_object("adjacently tagged enum ServerMessage"); !s)
        return std::unexpected(s.error());
    Name name;
    std::string scratch;
    auto first = next_key(r, name, scratch);
    if (!first) return std::unexpected(first.error());
    std::optional<ServerMessage> message;
    switch (*first) {
        case Key::End:
            return std::unexpected(r.error(missing_field("type")));
        case Key::Type: {
            auto tag = read_tag(r);
            if (!tag) return std::unexpected(tag.error());
            auto second = next_key(r, name, scratch);
            if (!second) return std::unexpected(second.error());
            if (*second == Key::Type) return std::unexpected(r.error(duplicate_field("type")));
            // Without "data", only Ping is accepted: {"type":"Ping"} gives Ping, while
            // {"type":"Alert"} fails with missing "data".
            if (*second == Key::End) {
                if (*tag != Tag::Ping) return std::unexpected(r.error(missing_field("data")));
                if (auto s = r.finish(); !s) return std::unexpected(s.error());
                return ServerMessage{Ping{}};
            }
            auto payload = read_payload(r, *tag);
            if (!payload) return std::unexpected(payload.error());
            message = std::move(*payload);
            break;
        }
        // The payload cannot be read before its tag is known, so capture keeps its raw text for
        // later.
        case Key::Data: {
            auto kept = r.capture();
            if (!kept) return std::unexpected(kept.error());
            auto second = next_key(r, name, scratch);
            if (!second) return std::unexpected(second.error());
            if (*second == Key::Data) return std::unexpected(r.error(duplicate_field("data")));
            // A "data" member with no "type" after it is missing its tag.
            if (*second == Key::End) return std::unexpected(r.error(missing_field("type")));
            auto tag = read_tag(r);
            if (!tag) return std::unexpected(tag.error());
            // A second reader reads the kept text, built with the outer reader's anchor.
            Reader payload_reader(*kept, r.anchor());
            auto payload = read_payload(payload_reader, *tag);
            if (!payload) return std::unexpected(payload.error());
            message = std::move(*payload);
            break;
        }
    }
    // The rest of the object: no second "type" or "data".
    while (true) {
        auto more = next_key(r, name, scratch);
        if (!more) return std::unexpected(more.error());
        if (*more == Key::End) break;
        return std::unexpected(r.error(duplicate_field(*more == Key::Type ? "type" : "data")));
    }
    if (auto s = r.finish(); !s) return std::unexpected(s.error());
    // Both branches that reach this line set message, so dereferencing it is defined.
    return std::move(*message);
}

}  // namespace tapewatch::core
