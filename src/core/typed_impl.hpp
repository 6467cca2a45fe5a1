// Implementation of the typed reader and writer declared in core/typed.hpp.
#pragma once

#include <concepts>
#include <cstddef>
#include <limits>
#include <map>
#include <type_traits>

namespace tw::json {

namespace detail {

// ---- faults ----

// Thrown inside the readers and caught by from_text / from_value. `consumed` is the number of bytes
// of the text read when the fault was found (meaningless for parsed values).
struct ReadFault {
    std::string text;
    std::size_t consumed = 0;
};

[[noreturn]] void throw_fault(std::string text);  // for parsed values (no position)
// Throws "invalid type: <describe(value)>, expected <expected><name>".
[[noreturn]] void throw_invalid_type(const Json& value, std::string_view expected, std::string_view name = {});

// ---- numbers ----

enum class NumberKind { Unsigned, Signed, Float };

struct Number {
    NumberKind kind = NumberKind::Unsigned;
    std::uint64_t u = 0;  // Unsigned
    std::int64_t i = 0;   // Signed (always negative or -0)
    double d = 0.0;       // Float
    double as_double() const {
        switch (kind) {
            case NumberKind::Unsigned: return static_cast<double>(u);
            case NumberKind::Signed: return static_cast<double>(i);
            case NumberKind::Float: return d;
        }
        return d;
    }
};

std::string describe_number(const Number& n);
// "invalid value: integer `N`, expected NAME" for integers, the invalid-type text for other numbers.
std::string integer_fault_text(const Number& n, std::string_view name);
std::string array_too_long_text(std::size_t size);

// ---- the JSON text reader ----

// A pull-style reader over one complete text, in the grammar it is given: strict JSON, or JSON5
// (comments, more white space, trailing commas, identifier keys, single-quoted strings and the
// JSON5 number forms). All faults are thrown as ReadFault. Containers nest at most kMaxDepth
// levels.
class TextReader {
public:
    static constexpr int kMaxDepth = 128;

    explicit TextReader(std::string_view text, LoneSurrogates lone = LoneSurrogates::Refuse,
                        Syntax syntax = Syntax::Json)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), lone_(lone), syntax_(syntax) {}

    // Skips whitespace (and, in JSON5, comments) and returns the next byte (0..255), or -1 at the
    // end of the text.
    int peek() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
        if (p_ == end_) return -1;
        if (syntax_ == Syntax::Json5) return peek_json5();
        return static_cast<unsigned char>(*p_);
    }

    // Whether the peeked byte c starts a string or a number in the grammar read.
    bool string_start(int c) const { return c == '"' || (c == '\'' && syntax_ == Syntax::Json5); }
    bool number_start(int c) const {
        return c == '-' || (c >= '0' && c <= '9') ||
               (syntax_ == Syntax::Json5 && (c == '+' || c == '.' || c == 'I' || c == 'N'));
    }

    // A fault at the current position (after the last byte consumed).
    [[noreturn]] void fail(std::string text) const;
    // A fault at the next byte (counted as read).
    [[noreturn]] void fail_peek(std::string text) const;

    // Consumes the opening bracket of an array or object (the caller has peeked it) and counts
    // one level of nesting; the level ends when next_key returns false or array_end returns.
    void begin_container();

    // Objects: next_key returns false after consuming '}', otherwise the key (valid until the
    // next read). colon() consumes the ':' that must follow a key.
    bool next_key(bool first, std::string_view& key);
    void colon();

    // Arrays: array_next returns true when another element follows (consuming a separating
    // comma), false when ']' is next (not consumed); array_end consumes the ']'.
    bool array_next(bool first);
    void array_end();

    // Scalars, with the next byte already peeked as a string start, a number start, 't'/'f', 'n'.
    void read_string(std::string& out);
    // beyond_range: a number beyond the double range reads as an infinity instead of failing
    // (the untyped reader keeps its text). JSON5's Infinity reads as an infinity and NaN as a NaN
    // in any case.
    Number read_number(bool beyond_range = false);
    bool read_bool();
    void read_null();

    // Throws "invalid type: <the value found here>, expected <expected><name>".
    [[noreturn]] void invalid_type(std::string_view expected, std::string_view name = {});

    void skip_value();
    Json read_json();

    // Reads the value here as read_json does; a value that cannot be read (nested too deeply,
    // say) is skipped instead and its fault returned, so that what follows it can still be read.
    // The skip matches brackets and quotes only and has no depth limit; when even that fails (a
    // string or bracket left open), its fault is thrown.
    Result<Json> read_json_or_skip();

    // Requires that nothing but whitespace follows.
    void finish();

    // The fault's text with " at line L column C".
    std::string fault_text(const ReadFault& fault) const;

private:
    void expect_literal(const char* rest);
    void skip_string();
    std::string_view parse_string(std::string& scratch);  // at the opening quote
    void read_unicode_escape(std::string& scratch);  // after "\\u"
    Json read_json_number();
    // The JSON5 parts of the grammar.
    int peek_json5();  // at a byte that is not ASCII white space
    std::string_view parse_string_json5(std::string& scratch);  // at the opening quote
    std::string_view parse_identifier(std::string& scratch);
    Number read_number_json5(bool beyond_range);
    void skip_unread_value();  // see read_json_or_skip
    [[noreturn]] void fail_value_start(int c) const;

    const char* begin_;
    const char* p_;
    const char* end_;
    LoneSurrogates lone_;
    Syntax syntax_;
    int depth_ = 0;
    std::string key_scratch_;
    // JSON5: the plain JSON text of the last number read, which the document keeps for a number
    // that is not a 64-bit integer ("" for NaN, which JSON cannot hold).
    std::string number_text_;
};

// ---- type traits ----

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept RecordType = requires { Record<T>::fields; Record<T>::name; };

template <class T>
concept EnumType = std::is_enum_v<T> && requires { Enum<T>::values; Enum<T>::name; };

template <class I>
constexpr std::string_view integer_name() {
    if constexpr (std::is_signed_v<I>) {
        if constexpr (sizeof(I) == 1) return "i8";
        else if constexpr (sizeof(I) == 2) return "i16";
        else if constexpr (sizeof(I) == 4) return "i32";
        else return "i64";
    } else {
        if constexpr (sizeof(I) == 1) return "u8";
        else if constexpr (sizeof(I) == 2) return "u16";
        else if constexpr (sizeof(I) == 4) return "u32";
        else return "u64";
    }
}

template <class F>
constexpr std::string_view float_name() {
    return sizeof(F) == 4 ? "f32" : "f64";
}

template <class T>
constexpr std::size_t field_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

// Calls fn(field) for the field with index idx.
template <class T, class Fn>
void with_field(std::size_t idx, Fn&& fn) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((idx == I ? (fn(std::get<I>(Record<T>::fields)), 0) : 0), ...);
    }(std::make_index_sequence<field_count<T>()>{});
}

// Calls fn(field, index) for every field in field order.
template <class T, class Fn>
void for_each_field(Fn&& fn) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (fn(std::get<I>(Record<T>::fields), I), ...);
    }(std::make_index_sequence<field_count<T>()>{});
}

template <class T>
std::size_t field_index(std::string_view key) {
    std::size_t found = field_count<T>();
    for_each_field<T>([&](const auto& f, std::size_t i) {
        if (found == field_count<T>() && f.key == key) found = i;
    });
    return found;
}

template <class T>
bool field_is_optional(std::size_t idx) {
    bool opt = false;
    with_field<T>(idx, [&](const auto& f) {
        using M = std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>;
        opt = is_optional<M>::value;
    });
    return opt;
}

// ---- shared pieces of the two readers ----

std::string missing_field_text(std::string_view key);
std::string duplicate_field_text(std::string_view key);
std::string unknown_variant_text(std::string_view found, const std::string_view* names, std::size_t count);
std::string struct_length_text(std::size_t found, std::string_view name, std::size_t fields);
inline constexpr std::string_view kSingleKeyMap = "invalid value: map, expected map with a single key";

template <EnumType E>
std::optional<E> enum_from_name(std::string_view name) {
    for (const auto& [n, v] : Enum<E>::values) {
        if (n == name) return v;
    }
    return std::nullopt;
}

template <EnumType E>
std::string enum_unknown(std::string_view found) {
    constexpr std::size_t count = std::size(Enum<E>::values);
    std::array<std::string_view, count> names{};
    for (std::size_t i = 0; i < count; ++i) names[i] = Enum<E>::values[i].first;
    return unknown_variant_text(found, names.data(), count);
}

template <EnumType E>
std::string_view enum_name(E value) {
    for (const auto& [n, v] : Enum<E>::values) {
        if (v == value) return n;
    }
    return {};
}

// Converts a number to the integer type I; returns an empty text or the fault text.
template <class I>
std::string number_to_integer(const Number& n, I& out) {
    constexpr auto name = integer_name<I>();
    switch (n.kind) {
        case NumberKind::Unsigned:
            if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
                out = static_cast<I>(n.u);
                return {};
            }
            return integer_fault_text(n, name);
        case NumberKind::Signed:
            if constexpr (std::is_signed_v<I>) {
                if (n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
                    out = static_cast<I>(n.i);
                    return {};
                }
            } else {
                if (n.i == 0) {  // "-0"
                    out = 0;
                    return {};
                }
            }
            return integer_fault_text(n, name);
        case NumberKind::Float:
            break;
    }
    return integer_fault_text(n, name);
}

Number number_of(const Json& v);  // v must be a number or a number held as text

// ---- reading from text ----

template <class T>
void read_text(TextReader& r, T& out);

template <RecordType T>
void read_text_record(TextReader& r, T& out) {
    constexpr std::size_t N = field_count<T>();
    const int c = r.peek();
    if (c == '{') {
        r.begin_container();
        std::array<bool, N> seen{};
        std::string_view key;
        bool first = true;
        while (r.next_key(first, key)) {
            first = false;
            const std::size_t idx = field_index<T>(key);
            if (idx == N) {
                r.colon();
                r.skip_value();
                continue;
            }
            if (seen[idx]) r.fail(duplicate_field_text(key));
            seen[idx] = true;
            r.colon();
            with_field<T>(idx, [&](const auto& f) { read_text(r, out.*(f.member)); });
        }
        for_each_field<T>([&](const auto& f, std::size_t i) {
            if (seen[i]) return;
            auto& member = out.*(f.member);
            using M = std::remove_cvref_t<decltype(member)>;
            if constexpr (is_optional<M>::value) {
                member.reset();
            } else {
                r.fail(missing_field_text(f.key));
            }
        });
    } else if (c == '[') {
        r.begin_container();
        std::size_t count = 0;
        for_each_field<T>([&](const auto& f, std::size_t) {
            if (!r.array_next(count == 0)) {
                r.array_end();
                r.fail(struct_length_text(count, Record<T>::name, N));
            }
            read_text(r, out.*(f.member));
            ++count;
        });
        r.array_end();
    } else {
        r.invalid_type("struct ", Record<T>::name);
    }
}

template <EnumType E>
void read_text_enum(TextReader& r, E& out) {
    const int c = r.peek();
    if (r.string_start(c)) {
        std::string name;
        r.read_string(name);
        auto v = enum_from_name<E>(name);
        if (!v) r.fail(enum_unknown<E>(name));
        out = *v;
    } else if (c == '{') {
        r.begin_container();
        std::string_view key;
        if (!r.next_key(true, key)) r.fail(std::string(kSingleKeyMap));
        auto v = enum_from_name<E>(key);
        if (!v) r.fail(enum_unknown<E>(key));
        r.colon();
        if (r.peek() == 'n') {
            r.read_null();
        } else {
            r.invalid_type("unit");
        }
        std::string_view extra;
        if (r.next_key(false, extra)) r.fail(std::string(kSingleKeyMap));
        out = *v;
    } else {
        r.invalid_type("enum ", Enum<E>::name);
    }
}

template <class T>
void read_text(TextReader& r, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (!r.string_start(r.peek())) r.invalid_type("a string");
        r.read_string(out);
    } else if constexpr (std::is_same_v<T, bool>) {
        const int c = r.peek();
        if (c != 't' && c != 'f') r.invalid_type("a boolean");
        out = r.read_bool();
    } else if constexpr (std::is_floating_point_v<T>) {
        const int c = r.peek();
        if (!r.number_start(c)) r.invalid_type(float_name<T>());
        out = static_cast<T>(r.read_number().as_double());
    } else if constexpr (std::is_integral_v<T>) {
        const int c = r.peek();
        if (!r.number_start(c)) r.invalid_type(integer_name<T>());
        const Number n = r.read_number();
        std::string fault = number_to_integer(n, out);
        if (!fault.empty()) r.fail(std::move(fault));
    } else if constexpr (std::is_same_v<T, Json>) {
        out = r.read_json();
    } else if constexpr (is_optional<T>::value) {
        if (r.peek() == 'n') {
            r.read_null();
            out.reset();
        } else {
            typename T::value_type v{};
            read_text(r, v);
            out = std::move(v);
        }
    } else if constexpr (is_vector<T>::value) {
        if (r.peek() != '[') r.invalid_type("a sequence");
        r.begin_container();
        out.clear();
        bool first = true;
        while (r.array_next(first)) {
            first = false;
            if constexpr (std::is_same_v<typename T::value_type, bool>) {
                bool b = false;
                read_text(r, b);
                out.push_back(b);
            } else {
                read_text(r, out.emplace_back());
            }
        }
        r.array_end();
    } else if constexpr (is_string_map<T>::value) {
        if (r.peek() != '{') r.invalid_type("a map");
        r.begin_container();
        out.clear();
        std::string_view key;
        bool first = true;
        while (r.next_key(first, key)) {
            first = false;
            std::string k(key);
            r.colon();
            typename T::mapped_type v{};
            read_text(r, v);
            out.insert_or_assign(std::move(k), std::move(v));
        }
    } else if constexpr (EnumType<T>) {
        read_text_enum(r, out);
    } else if constexpr (RecordType<T>) {
        read_text_record(r, out);
    } else {
        static_assert(RecordType<T>, "type has no JSON form: specialise tw::json::Record or tw::json::Enum");
    }
}

// ---- reading from parsed values ----

template <class T>
void read_value(const Json& v, T& out);

template <RecordType T>
void read_value_record(const Json& v, T& out) {
    constexpr std::size_t N = field_count<T>();
    if (v.is_object()) {
        std::array<bool, N> seen{};
        for (const auto& item : v.items()) {
            const std::string& key = item.key();
            const Json& val = item.value();
            const std::size_t idx = field_index<T>(key);
            if (idx == N) continue;
            seen[idx] = true;
            with_field<T>(idx, [&](const auto& f) { read_value(val, out.*(f.member)); });
        }
        for_each_field<T>([&](const auto& f, std::size_t i) {
            if (seen[i]) return;
            auto& member = out.*(f.member);
            using M = std::remove_cvref_t<decltype(member)>;
            if constexpr (is_optional<M>::value) {
                member.reset();
            } else {
                throw_fault(missing_field_text(f.key));
            }
        });
    } else if (v.is_array()) {
        const std::size_t size = v.size();
        for_each_field<T>([&](const auto& f, std::size_t i) {
            if (i >= size) throw_fault(struct_length_text(size, Record<T>::name, N));
            read_value(v[i], out.*(f.member));
        });
        if (size > N) {
            throw_fault(array_too_long_text(size));
        }
    } else {
        throw_invalid_type(v, "struct ", Record<T>::name);
    }
}

template <EnumType E>
void read_value_enum(const Json& v, E& out) {
    if (v.is_string()) {
        const auto& name = v.get_ref<const std::string&>();
        auto e = enum_from_name<E>(name);
        if (!e) throw_fault(enum_unknown<E>(name));
        out = *e;
    } else if (v.is_object()) {
        if (v.size() != 1) throw_fault(std::string(kSingleKeyMap));
        const auto it = v.begin();
        auto e = enum_from_name<E>(it.key());
        if (!e) throw_fault(enum_unknown<E>(it.key()));
        if (!it.value().is_null()) throw_invalid_type(it.value(), "unit");
        out = *e;
    } else {
        throw_invalid_type(v, "string or map");
    }
}

template <class T>
void read_value(const Json& v, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) throw_invalid_type(v, "a string");
        out = v.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) throw_invalid_type(v, "a boolean");
        out = v.get<bool>();
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!v.is_number() && !is_number_text(v)) {
            throw_invalid_type(v, float_name<T>());
        }
        out = static_cast<T>(number_of(v).as_double());
    } else if constexpr (std::is_integral_v<T>) {
        if (!v.is_number() && !is_number_text(v)) {
            throw_invalid_type(v, integer_name<T>());
        }
        std::string fault = number_to_integer(number_of(v), out);
        if (!fault.empty()) throw_fault(std::move(fault));
    } else if constexpr (std::is_same_v<T, Json>) {
        out = v;
    } else if constexpr (is_optional<T>::value) {
        if (v.is_null()) {
            out.reset();
        } else {
            typename T::value_type x{};
            read_value(v, x);
            out = std::move(x);
        }
    } else if constexpr (is_vector<T>::value) {
        if (!v.is_array()) throw_invalid_type(v, "a sequence");
        out.clear();
        out.reserve(v.size());
        for (const auto& el : v) {
            if constexpr (std::is_same_v<typename T::value_type, bool>) {
                bool b = false;
                read_value(el, b);
                out.push_back(b);
            } else {
                read_value(el, out.emplace_back());
            }
        }
    } else if constexpr (is_string_map<T>::value) {
        if (!v.is_object()) throw_invalid_type(v, "a map");
        out.clear();
        for (const auto& [key, val] : v.items()) {
            typename T::mapped_type x{};
            read_value(val, x);
            out.insert_or_assign(key, std::move(x));
        }
    } else if constexpr (EnumType<T>) {
        read_value_enum(v, out);
    } else if constexpr (RecordType<T>) {
        read_value_record(v, out);
    } else {
        static_assert(RecordType<T>, "type has no JSON form: specialise tw::json::Record or tw::json::Enum");
    }
}

// ---- writing ----

// level < 0: compact; otherwise pretty at that nesting level.
template <class T>
void write_typed(std::string& out, const T& value, int level);

template <class T>
void write_typed(std::string& out, const T& value, int level) {
    const bool pretty = level >= 0;
    const int inner = pretty ? level + 1 : -1;
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        append_quoted(out, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        out.append(value ? "true" : "false");
    } else if constexpr (std::is_floating_point_v<T>) {
        append_double(out, static_cast<double>(value));
    } else if constexpr (std::is_integral_v<T>) {
        out.append(std::to_string(value));
    } else if constexpr (std::is_same_v<T, Json>) {
        append_document(out, value, level);
    } else if constexpr (is_optional<T>::value) {
        if (value) {
            write_typed(out, *value, level);
        } else {
            out.append("null");
        }
    } else if constexpr (is_vector<T>::value) {
        if (value.empty()) {
            out.append("[]");
            return;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& el : value) {
            if (!first) out.push_back(',');
            first = false;
            if (pretty) append_newline_indent(out, inner);
            write_typed(out, static_cast<const typename T::value_type&>(el), inner);
        }
        if (pretty) append_newline_indent(out, level);
        out.push_back(']');
    } else if constexpr (is_string_map<T>::value) {
        if (value.empty()) {
            out.append("{}");
            return;
        }
        out.push_back('{');
        bool first = true;
        for (const auto& [k, v] : value) {
            if (!first) out.push_back(',');
            first = false;
            if (pretty) append_newline_indent(out, inner);
            append_quoted(out, k);
            out.append(pretty ? ": " : ":");
            write_typed(out, v, inner);
        }
        if (pretty) append_newline_indent(out, level);
        out.push_back('}');
    } else if constexpr (EnumType<T>) {
        append_quoted(out, enum_name(value));
    } else if constexpr (RecordType<T>) {
        if constexpr (field_count<T>() == 0) {
            out.append("{}");
        } else {
            out.push_back('{');
            for_each_field<T>([&](const auto& f, std::size_t i) {
                if (i != 0) out.push_back(',');
                if (pretty) append_newline_indent(out, inner);
                append_quoted(out, f.key);
                out.append(pretty ? ": " : ":");
                write_typed(out, value.*(f.member), inner);
            });
            if (pretty) append_newline_indent(out, level);
            out.push_back('}');
        }
    } else {
        static_assert(RecordType<T>, "type has no JSON form: specialise tw::json::Record or tw::json::Enum");
    }
}

template <class T>
Json value_of(const T& value) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, Json>) {
        return Json(value);
    } else if constexpr (std::is_same_v<T, std::string_view>) {
        return Json(std::string(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        return Json(static_cast<double>(value));
    } else if constexpr (std::is_integral_v<T>) {
        if constexpr (std::is_signed_v<T>) {
            return Json(static_cast<std::int64_t>(value));
        } else {
            return Json(static_cast<std::uint64_t>(value));
        }
    } else if constexpr (is_optional<T>::value) {
        return value ? value_of(*value) : Json(nullptr);
    } else if constexpr (is_vector<T>::value) {
        Json arr = Json::array();
        for (const auto& el : value) arr.push_back(value_of(static_cast<const typename T::value_type&>(el)));
        return arr;
    } else if constexpr (is_string_map<T>::value) {
        Json obj = Json::object();
        for (const auto& [k, v] : value) obj[k] = value_of(v);
        return obj;
    } else if constexpr (EnumType<T>) {
        return Json(std::string(enum_name(value)));
    } else if constexpr (RecordType<T>) {
        Json obj = Json::object();
        for_each_field<T>([&](const auto& f, std::size_t) { obj[std::string(f.key)] = value_of(value.*(f.member)); });
        return obj;
    } else {
        static_assert(RecordType<T>, "type has no JSON form: specialise tw::json::Record or tw::json::Enum");
    }
}

}  // namespace detail

template <class T>
Result<T> from_text(std::string_view text, LoneSurrogates lone, Syntax syntax) {
    detail::TextReader reader(text, lone, syntax);
    try {
        T value{};
        detail::read_text(reader, value);
        reader.finish();
        return value;
    } catch (const detail::ReadFault& fault) {
        return Error{reader.fault_text(fault)};
    }
}

template <class T>
Result<T> from_value(const Json& value) {
    try {
        T out{};
        detail::read_value(value, out);
        return out;
    } catch (const detail::ReadFault& fault) {
        return Error{fault.text};
    }
}

template <class T>
std::string to_compact(const T& value) {
    std::string out;
    detail::write_typed(out, value, -1);
    return out;
}

template <class T>
std::string to_pretty(const T& value) {
    std::string out;
    detail::write_typed(out, value, 0);
    return out;
}

template <class T>
Json to_value(const T& value) {
    return detail::value_of(value);
}

}  // namespace tw::json
