#pragma once
// Typed reading on top of the reader: the value rules of the records, and
// records read through a table of their members.
//
// A record is described by a table of its members in declaration order: the
// JSON name, whether it is required, optional or defaulted, and the member it
// fills. The drivers go through an object's members in document order, read
// each table member at once, report a second occurrence as a duplicate, hand
// other members to the caller, and at the end name the first missing required
// member in declaration order. Defaults are the record's own initial values.
#include <fmt/format.h>

#include <array>
#include <bitset>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/datetime/datetime.hpp"
#include "platform/json/reader.hpp"
#include "platform/text/utf8.hpp"

namespace platform::json {

// ---- value rules ---------------------------------------------------------

inline Status read_into(Reader& r, std::string& out) {
    auto s = r.read_string("a string");
    if (!s) return std::unexpected(s.error());
    out.assign(s->data(), s->size());
    return {};
}

inline Status read_into(Reader& r, bool& out) {
    auto b = r.read_bool("a boolean");
    if (!b) return std::unexpected(b.error());
    out = *b;
    return {};
}

inline Status read_into(Reader& r, double& out) {
    auto n = r.read_number("f64");
    if (!n) return std::unexpected(n.error());
    switch (n->type) {
        case Number::Type::U64:
            out = static_cast<double>(n->u);
            break;
        case Number::Type::I64:
            out = static_cast<double>(n->i);
            break;
        case Number::Type::F64:
            out = n->f;
            break;
    }
    return {};
}

// Single precision: the nearest float to the decimal text itself. Going
// through the double would round twice and can miss the nearest float by one
// step when the text lies just off a midpoint of two floats.
inline Status read_into(Reader& r, float& out) {
    auto n = r.read_number("f32");
    if (!n) return std::unexpected(n.error());
    const char* first = n->text.data();
    const char* last = first + n->text.size();
    float v = 0.0f;
    const auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec == std::errc::result_out_of_range) {
        // Beyond the float range or below its smallest step: the nearest
        // float is an infinity or a zero, with the text's sign.
        const bool huge = std::fabs(n->f) >= 1.0 || n->type != Number::Type::F64;
        v = huge ? std::numeric_limits<float>::infinity() : 0.0f;
        if (*first == '-') v = -v;
    }
    (void)ptr;
    out = v;
    return {};
}

template <class T>
inline constexpr std::string_view integer_name = "";
template <>
inline constexpr std::string_view integer_name<std::int64_t> = "i64";
template <>
inline constexpr std::string_view integer_name<std::int32_t> = "i32";
template <>
inline constexpr std::string_view integer_name<std::uint64_t> = "u64";
template <>
inline constexpr std::string_view integer_name<std::uint32_t> = "u32";
template <>
inline constexpr std::string_view integer_name<std::uint16_t> = "u16";

// Integers: a JSON integer within the type's range; out of range or of the
// wrong sign is "invalid value", a fraction or exponent "invalid type".
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Status read_into(Reader& r, T& out) {
    constexpr std::string_view name = integer_name<T>;
    auto n = r.read_number(name);
    if (!n) return std::unexpected(n.error());
    switch (n->type) {
        case Number::Type::U64:
            if (n->u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return std::unexpected(r.error(invalid_value_message(describe_number(*n), name)));
            out = static_cast<T>(n->u);
            return {};
        case Number::Type::I64:
            if constexpr (std::is_unsigned_v<T>) {
                return std::unexpected(r.error(invalid_value_message(describe_number(*n), name)));
            } else {
                if (n->i < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
                    return std::unexpected(
                        r.error(invalid_value_message(describe_number(*n), name)));
                out = static_cast<T>(n->i);
                return {};
            }
        case Number::Type::F64:
            return std::unexpected(r.error(invalid_type_message(describe_number(*n), name)));
    }
    return {};
}

// One character: a string of exactly one Unicode scalar value.
inline Status read_into(Reader& r, char32_t& out) {
    auto s = r.read_string("a character");
    if (!s) return std::unexpected(s.error());
    const auto d = text::decode_utf8(*s, 0);
    if (s->empty() || d.length != s->size())
        return std::unexpected(r.error(invalid_value_message(describe_string(*s), "a character")));
    const char32_t cp = d.code_point;
    out = cp;
    return {};
}

// An instant: an RFC 3339 text; a text that does not read fails with the
// date-time reader's own message.
inline Status read_into(Reader& r, datetime::Instant& out) {
    auto s = r.read_string("an RFC 3339 formatted date and time string");
    if (!s) return std::unexpected(s.error());
    auto t = datetime::parse_rfc3339(*s);
    if (!t) return std::unexpected(r.error(std::string(t.error())));
    out = *t;
    return {};
}

// A local instant: the instant with the local offset valid at it.
inline Status read_into(Reader& r, datetime::LocalInstant& out) {
    datetime::Instant t;
    if (auto s = read_into(r, t); !s) return s;
    out = datetime::to_local(t);
    return {};
}

// Enumerations declare their texts with `enum_texts(E)` found by lookup.
template <class E>
concept TextEnum = std::is_enum_v<E> && requires(E e) {
    enum_texts(e);
};

template <TextEnum E>
Status read_into(Reader& r, E& out) {
    auto i = r.read_variant(enum_texts(E{}));
    if (!i) return std::unexpected(i.error());
    out = static_cast<E>(*i);
    return {};
}

// Records with their own reader.
template <class T>
concept SelfReading = requires(Reader& r) {
    { T::deserialize(r) } -> std::same_as<Result<T>>;
};

template <SelfReading T>
Status read_into(Reader& r, T& out) {
    auto v = T::deserialize(r);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
}

// Lists: the elements gather in a buffer the thread keeps, so that the list
// itself is allocated once, at its final size. A list read inside an element
// of the same type finds the buffer taken and gathers in one of its own.
template <class T>
Status read_into(Reader& r, std::vector<T>& out) {
    if (auto s = r.begin_array("a sequence"); !s) return s;
    static thread_local std::vector<T> spare;
    std::vector<T> items = std::move(spare);
    items.clear();
    Status result;
    while (true) {
        auto more = r.next_element();
        if (!more) {
            result = std::unexpected(std::move(more.error()));
            break;
        }
        if (!*more) break;
        if (result = read_into(r, items.emplace_back()); !result) break;
    }
    if (result) {
        out.clear();
        out.reserve(items.size());
        for (T& item : items) out.push_back(std::move(item));
    }
    items.clear();
    spare = std::move(items);
    return result;
}

// Optional members: null or missing is absent.
template <class T>
Status read_into(Reader& r, std::optional<T>& out) {
    auto kind = r.peek_kind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == Kind::Null) {
        out.reset();
        return r.read_null("");
    }
    T value{};
    if (auto s = read_into(r, value); !s) return s;
    out = std::move(value);
    return {};
}

// ---- member tables --------------------------------------------------------

enum class Presence : std::uint8_t { Required, Optional, Default };

template <class Rec>
struct Field {
    std::string_view name;
    Presence presence;
    Status (*read)(Reader&, Rec&);
};

template <class M>
struct member_class;
template <class C, class T>
struct member_class<T C::*> {
    using type = C;
};

// A table entry for the record member `M`, read by its value rule. `Rec` may
// be a class derived from the member's own.
template <auto M, class Rec = typename member_class<decltype(M)>::type>
constexpr Field<Rec> field(std::string_view name, Presence presence) {
    return {name, presence, [](Reader& r, Rec& rec) -> Status { return read_into(r, rec.*M); }};
}

// Names to small numbers: one hash and, as a rule, one comparison.
class NameIndex {
public:
    static constexpr std::uint8_t NONE = 0xFF;
    static constexpr std::size_t CAPACITY = 64;

    constexpr NameIndex() { values_.fill(NONE); }

    constexpr void add(std::string_view name, std::uint8_t value) {
        std::size_t h = hash(name);
        while (values_[h] != NONE) h = (h + 1) % SLOTS;
        names_[h] = name;
        values_[h] = value;
    }

    // The value of `name`, or NONE.
    [[gnu::always_inline]] std::uint8_t find(std::string_view name) const {
        for (std::size_t h = hash(name); values_[h] != NONE; h = (h + 1) % SLOTS)
            if (same(names_[h], name)) return values_[h];
        return NONE;
    }

private:
    static constexpr std::size_t SLOTS = 2 * CAPACITY;
    static constexpr std::size_t hash(std::string_view s) {
        if (s.empty()) return 0;
        const auto c = [&](std::size_t i) {
            return static_cast<std::size_t>(static_cast<unsigned char>(s[i]));
        };
        return (s.size() * 131 + c(0) * 31 + c(s.size() - 1) * 7 + c(s.size() / 2) * 3) % SLOTS;
    }
    // Equal texts, compared eight bytes at a time (names are short); the
    // last word overlaps the one before it instead of a byte-wise tail.
    static bool same(std::string_view a, std::string_view b) {
        const std::size_t n = a.size();
        if (n != b.size()) return false;
        const auto word = [](const char* p) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            return w;
        };
        if (n < 8) {
            if (n < 4) return a == b;
            const auto half = [](const char* p) {
                std::uint32_t w;
                std::memcpy(&w, p, 4);
                return w;
            };
            return half(a.data()) == half(b.data()) &&
                   half(a.data() + n - 4) == half(b.data() + n - 4);
        }
        for (std::size_t i = 0; i + 8 < n; i += 8)
            if (word(a.data() + i) != word(b.data() + i)) return false;
        return word(a.data() + n - 8) == word(b.data() + n - 8);
    }

    std::array<std::string_view, SLOTS> names_{};
    std::array<std::uint8_t, SLOTS> values_{};
};

template <class Rec, std::size_t N>
class Table {
public:
    static_assert(N <= NameIndex::CAPACITY);
    constexpr explicit Table(std::array<Field<Rec>, N> fields) : fields_(fields) {
        for (std::size_t i = 0; i < N; ++i)
            index_.add(fields_[i].name, static_cast<std::uint8_t>(i));
    }

    static constexpr std::size_t size() { return N; }

    // Index of the member called `name`, or -1.
    int find(std::string_view name) const {
        const std::uint8_t i = index_.find(name);
        return i == NameIndex::NONE ? -1 : i;
    }

    constexpr const Field<Rec>& operator[](std::size_t i) const { return fields_[i]; }

    // The first required member not seen, in declaration order.
    const Field<Rec>* first_missing(std::bitset<64> seen) const {
        for (std::size_t i = 0; i < N; ++i)
            if (fields_[i].presence == Presence::Required && !seen[i]) return &fields_[i];
        return nullptr;
    }

private:
    std::array<Field<Rec>, N> fields_;
    NameIndex index_;
};

inline std::string missing_field(std::string_view name) {
    return fmt::format("missing field `{}`", name);
}
inline std::string duplicate_field(std::string_view name) {
    return fmt::format("duplicate field `{}`", name);
}

// Goes through the members of the object at the reader in document order;
// `each(name, key)` (key: the decoded name) must read or skip the value.
template <class Each>
Status for_each_member(Reader& r, std::string_view expected, Each&& each) {
    if (auto s = r.begin_object(expected); !s) return s;
    Name name;
    std::string scratch;
    while (true) {
        auto more = r.next_member(name);
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (auto s = each(static_cast<const Name&>(name), name.decode(scratch)); !s) return s;
    }
}

// Reads the object at the reader into `rec`. Members that are not in the
// table go to `other(name, reader)`, which must read or skip their value.
template <class Rec, std::size_t N, class Other>
Status read_object(Reader& r, const Table<Rec, N>& table, Rec& rec, std::string_view expected,
                   Other&& other) {
    std::bitset<64> seen;
    auto s = for_each_member(r, expected, [&](const Name& name, std::string_view key) -> Status {
        const int i = table.find(key);
        if (i < 0) return other(name, r);
        const auto bit = static_cast<std::size_t>(i);
        if (seen.test(bit)) return std::unexpected(r.error(duplicate_field(key)));
        seen.set(bit);
        return table[bit].read(r, rec);
    });
    if (!s) return s;
    if (const auto* f = table.first_missing(seen))
        return std::unexpected(r.error(missing_field(f->name)));
    return {};
}

// An object read with its unknown members dropped.
template <class Rec, std::size_t N>
Status read_object(Reader& r, const Table<Rec, N>& table, Rec& rec, std::string_view expected) {
    return read_object(r, table, rec, expected, [](const Name&, Reader& rd) { return rd.skip(); });
}

// Reads `rec` from members kept from an object; every fault is placed at
// `at`. Members that are not in the table are ignored.
template <class Rec, std::size_t N>
Status read_members(std::span<Member> members, Anchor at, const Table<Rec, N>& table, Rec& rec) {
    std::bitset<64> seen;
    std::string scratch;
    for (Member& m : members) {
        const std::string_view key = m.name.decode(scratch);
        const int i = table.find(key);
        if (i < 0) continue;
        if (seen.test(static_cast<std::size_t>(i)))
            return std::unexpected(Error{duplicate_field(key), at.position()});
        seen.set(static_cast<std::size_t>(i));
        Reader sub(m.value, at);
        if (auto s = table[static_cast<std::size_t>(i)].read(sub, rec); !s) return s;
    }
    if (const auto* f = table.first_missing(seen))
        return std::unexpected(Error{missing_field(f->name), at.position()});
    return {};
}

// One record's share of the members of an object that several records
// read together. A member of the record is read when it is met; a fault of
// the record's own rules (wrong type, duplicate) is held back and the rest of
// the value is only checked, while a syntax fault ends the reading at once.
// After the object, `result` gives the held fault or the first missing
// member, placed at the object's end: the record reads as if it had been
// given the object's members after the whole object was read.
template <class Rec, std::size_t N>
class Share {
public:
    Share(const Table<Rec, N>& table, Rec& rec) : table_(table), rec_(rec) {}

    int find(std::string_view name) const { return table_.find(name); }

    // Reads the value of member `i` (called `key`).
    Status read(Reader& r, int i, std::string_view key) {
        if (fault_) return r.skip();
        const auto bit = static_cast<std::size_t>(i);
        if (seen_[bit]) {
            fault_ = duplicate_field(key);
            return r.skip();
        }
        seen_[bit] = true;
        auto mark = r.mark();
        if (!mark) return std::unexpected(mark.error());
        const bool was_kept = r.kept_semantics();
        r.set_kept_semantics(true);
        auto s = table_[bit].read(r, rec_);
        r.set_kept_semantics(was_kept);
        if (s) return {};
        r.rewind(*mark);
        if (auto k = r.skip(); !k) return k;
        fault_ = std::move(s.error().message);
        return {};
    }

    Status result(Anchor at) const {
        if (fault_) return std::unexpected(Error{*fault_, at.position()});
        if (const auto* f = table_.first_missing(seen_))
            return std::unexpected(Error{missing_field(f->name), at.position()});
        return {};
    }

private:
    const Table<Rec, N>& table_;
    Rec& rec_;
    std::bitset<64> seen_;
    std::optional<std::string> fault_;
};

// Reads the object at the reader as one record that takes its members from
// the whole object (see Share); other members are checked and dropped.
template <class Rec, std::size_t N>
Status read_collected(Reader& r, const Table<Rec, N>& table, Rec& rec, std::string_view expected) {
    Share<Rec, N> share(table, rec);
    auto s = for_each_member(r, expected, [&](const Name&, std::string_view key) -> Status {
        const int i = share.find(key);
        return i < 0 ? r.skip() : share.read(r, i, key);
    });
    if (!s) return s;
    return share.result(r.anchor());
}

}  // namespace platform::json
