// The JSON text reader behind from_text and parse_document (strict JSON and JSON5), and the
// shared fault texts.
#include "core/typed.hpp"

#include <glib.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace tw::json::detail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that end the plain run of a string: the quote, the backslash, control characters and the
// lead bytes of multi-byte UTF-8 sequences (which are checked one by one).
constexpr std::array<bool, 256> kStringStop = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    return t;
}();

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the valid UTF-8 sequence at p (lead byte >= 0x80), or 0 if the bytes there are not one.
std::size_t utf8_length(const char* p, const char* end) {
    const auto* s = reinterpret_cast<const unsigned char*>(p);
    const std::size_t left = static_cast<std::size_t>(end - p);
    const unsigned char c = s[0];
    auto cont = [&](std::size_t k) { return k < left && (s[k] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && s[1] < 0xA0) return 0;
        if (c == 0xED && s[1] >= 0xA0) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && s[1] < 0x90) return 0;
        if (c == 0xF4 && s[1] >= 0x90) return 0;
        return 4;
    }
    return 0;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

// ---- shared texts ----

void throw_fault(std::string text) { throw ReadFault{std::move(text), 0}; }

namespace {
std::string invalid_type_text(std::string_view found, std::string_view expected, std::string_view name) {
    std::string out = "invalid type: ";
    out.append(found);
    out.append(", expected ");
    out.append(expected);
    out.append(name);
    return out;
}
}  // namespace

void throw_invalid_type(const Json& value, std::string_view expected, std::string_view name) {
    throw_fault(invalid_type_text(describe(value), expected, name));
}

std::string integer_fault_text(const Number& n, std::string_view name) {
    if (n.kind == NumberKind::Float) return invalid_type_text(describe_number(n), name, {});
    std::string out = "invalid value: ";
    out.append(describe_number(n));
    out.append(", expected ");
    out.append(name);
    return out;
}

std::string array_too_long_text(std::size_t size) {
    std::string out = "invalid length ";
    out.append(std::to_string(size));
    out.append(", expected fewer elements in array");
    return out;
}

namespace {
// Appends "`text`".
void append_ticked(std::string& out, std::string_view text) {
    out.push_back('`');
    out.append(text);
    out.push_back('`');
}
}  // namespace

std::string missing_field_text(std::string_view key) {
    std::string out = "missing field ";
    append_ticked(out, key);
    return out;
}

std::string duplicate_field_text(std::string_view key) {
    std::string out = "duplicate field ";
    append_ticked(out, key);
    return out;
}

std::string unknown_variant_text(std::string_view found, const std::string_view* names, std::size_t count) {
    std::string out = "unknown variant ";
    append_ticked(out, found);
    if (count == 0) {
        out.append(", there are no variants");
        return out;
    }
    out.append(", expected ");
    if (count > 1) out.append("one of ");
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) out.append(", ");
        append_ticked(out, names[i]);
    }
    return out;
}

std::string struct_length_text(std::size_t found, std::string_view name, std::size_t fields) {
    std::string out = "invalid length ";
    out.append(std::to_string(found));
    out.append(", expected struct ");
    out.append(name);
    out.append(" with ");
    out.append(std::to_string(fields));
    out.append(fields == 1 ? " element" : " elements");
    return out;
}

std::string describe_number(const Number& n) {
    switch (n.kind) {
        case NumberKind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
        case NumberKind::Signed: return "integer `" + std::to_string(n.i) + "`";
        case NumberKind::Float:
            // Only JSON5's Infinity and NaN give a typed reader a number that is not finite.
            if (std::isnan(n.d)) return "floating point `NaN`";
            if (std::isinf(n.d)) return n.d > 0 ? "floating point `inf`" : "floating point `-inf`";
            return "floating point `" + write_double(n.d) + "`";
    }
    return {};
}

Number number_of(const Json& v) {
    Number n;
    if (v.is_number_unsigned()) {
        n.kind = NumberKind::Unsigned;
        n.u = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i >= 0) {
            n.kind = NumberKind::Unsigned;
            n.u = static_cast<std::uint64_t>(i);
        } else {
            n.kind = NumberKind::Signed;
            n.i = i;
        }
    } else if (is_number_text(v)) {
        n.kind = NumberKind::Float;
        n.d = number_text_value(v);
    } else {
        n.kind = NumberKind::Float;
        n.d = v.get<double>();
    }
    return n;
}

// ---- the reader ----

void TextReader::fail(std::string text) const {
    throw ReadFault{std::move(text), static_cast<std::size_t>(p_ - begin_)};
}

void TextReader::fail_peek(std::string text) const {
    const auto consumed = static_cast<std::size_t>(p_ - begin_) + (p_ == end_ ? 0 : 1);
    throw ReadFault{std::move(text), consumed};
}

void TextReader::fail_value_start(int c) const {
    if (c < 0) fail("EOF while parsing a value");
    fail_peek("expected value");
}

std::string TextReader::fault_text(const ReadFault& fault) const {
    const std::size_t consumed = std::min(fault.consumed, static_cast<std::size_t>(end_ - begin_));
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < consumed; ++i) {
        if (begin_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fault.text + " at line " + std::to_string(line) + " column " + std::to_string(consumed - line_start);
}

void TextReader::begin_container() {
    if (++depth_ > kMaxDepth) fail_peek("recursion limit exceeded");
    ++p_;
}

bool TextReader::next_key(bool first, std::string_view& key) {
    int c = peek();
    if (c == '}') {
        ++p_;
        --depth_;
        return false;
    }
    if (!first) {
        if (c != ',') {
            if (c < 0) fail("EOF while parsing an object");
            fail_peek("expected `,` or `}`");
        }
        ++p_;
        c = peek();
        if (c == '}') {
            if (syntax_ != Syntax::Json5) fail_peek("trailing comma");
            ++p_;
            --depth_;
            return false;
        }
    }
    if (c != '"') {
        if (c < 0) fail("EOF while parsing an object");
        if (syntax_ != Syntax::Json5) fail_peek("key must be a string");
        key = c == '\'' ? parse_string(key_scratch_) : parse_identifier(key_scratch_);
        return true;
    }
    key = parse_string(key_scratch_);
    return true;
}

void TextReader::colon() {
    const int c = peek();
    if (c != ':') {
        if (c < 0) fail("EOF while parsing an object");
        fail_peek("expected `:`");
    }
    ++p_;
}

bool TextReader::array_next(bool first) {
    int c = peek();
    if (c == ']') return false;
    if (!first) {
        if (c != ',') {
            if (c < 0) fail("EOF while parsing a list");
            fail_peek("expected `,` or `]`");
        }
        ++p_;
        c = peek();
        if (c == ']') {
            if (syntax_ != Syntax::Json5) fail_peek("trailing comma");
            return false;
        }
    }
    if (c < 0) fail(first ? "EOF while parsing a list" : "EOF while parsing a value");
    return true;
}

void TextReader::array_end() {
    int c = peek();
    if (c == ']') {
        ++p_;
        --depth_;
        return;
    }
    if (c == ',') {
        ++p_;
        c = peek();
        if (c == ']' && syntax_ == Syntax::Json5) {
            ++p_;
            --depth_;
            return;
        }
        fail_peek(c == ']' ? "trailing comma" : "trailing characters");
    }
    if (c < 0) fail("EOF while parsing a list");
    fail_peek("trailing characters");
}

std::string_view TextReader::parse_string(std::string& scratch) {
    if (syntax_ == Syntax::Json5) return parse_string_json5(scratch);
    ++p_;  // the opening quote
    const char* start = p_;
    bool owned = false;  // true once an escape made the text differ from the source bytes
    for (;;) {
        const char* q = p_;
        while (q != end_ && !kStringStop[static_cast<unsigned char>(*q)]) ++q;
        if (owned) scratch.append(p_, q);
        p_ = q;
        if (p_ == end_) fail("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            ++p_;
            if (owned) return scratch;
            return std::string_view(start, static_cast<std::size_t>(p_ - 1 - start));
        }
        if (c >= 0x80) {
            const std::size_t len = utf8_length(p_, end_);
            if (len == 0) fail_peek("invalid UTF-8 in string");
            if (owned) scratch.append(p_, len);
            p_ += len;
            continue;
        }
        if (c < 0x20) fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
        // A backslash escape.
        if (!owned) {
            scratch.assign(start, p_);
            owned = true;
        }
        ++p_;
        if (p_ == end_) fail("EOF while parsing a string");
        const char e = *p_;
        switch (e) {
            case '"': scratch.push_back('"'); ++p_; continue;
            case '\\': scratch.push_back('\\'); ++p_; continue;
            case '/': scratch.push_back('/'); ++p_; continue;
            case 'b': scratch.push_back('\b'); ++p_; continue;
            case 'f': scratch.push_back('\f'); ++p_; continue;
            case 'n': scratch.push_back('\n'); ++p_; continue;
            case 'r': scratch.push_back('\r'); ++p_; continue;
            case 't': scratch.push_back('\t'); ++p_; continue;
            case 'u': break;
            default: fail_peek("invalid escape");
        }
        ++p_;  // the 'u'
        read_unicode_escape(scratch);
    }
}

void TextReader::read_unicode_escape(std::string& scratch) {
    auto read_hex4 = [&]() -> std::uint32_t {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (p_ == end_) fail("EOF while parsing a string");
            const int h = hex_value(*p_);
            if (h < 0) fail_peek("invalid escape");
            v = (v << 4) | static_cast<std::uint32_t>(h);
            ++p_;
        }
        return v;
    };
    std::uint32_t cp = read_hex4();
    if (lone_ == LoneSurrogates::Keep) {
        // A leading half takes the trailing half that follows it; a half without its partner
        // is kept on its own (append_utf8 gives it its generalized UTF-8 form), and whatever
        // follows it is read as usual.
        if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            std::uint32_t low = 0;
            for (int k = 2; k < 6 && low != UINT32_MAX; ++k) {
                const int h = hex_value(p_[k]);
                low = h < 0 ? UINT32_MAX : (low << 4) | static_cast<std::uint32_t>(h);
            }
            if (low >= 0xDC00 && low <= 0xDFFF) {
                p_ += 6;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
        }
        append_utf8(scratch, cp);
        return;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') fail("lone leading surrogate in hex escape");
        p_ += 2;
        const std::uint32_t low = read_hex4();
        if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(scratch, cp);
}

void TextReader::read_string(std::string& out) {
    const std::string_view v = parse_string(out);
    if (v.data() != out.data()) out.assign(v.data(), v.size());
}

Number TextReader::read_number(bool beyond_range) {
    if (syntax_ == Syntax::Json5) return read_number_json5(beyond_range);
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) fail("EOF while parsing a value");
    std::uint64_t mantissa = 0;
    bool overflow = false;
    long int_digits = 0;  // significant digits before the point
    if (*p_ == '0') {
        ++p_;
        if (p_ != end_ && is_digit(*p_)) fail_peek("invalid number");
    } else if (is_digit(*p_)) {
        while (p_ != end_ && is_digit(*p_)) {
            const auto d = static_cast<std::uint64_t>(*p_ - '0');
            if (mantissa > (UINT64_MAX - d) / 10) overflow = true;
            if (!overflow) mantissa = mantissa * 10 + d;
            ++int_digits;
            ++p_;
        }
    } else {
        fail_peek("invalid number");
    }
    bool is_float = false;
    long leading_frac_zeros = 0;
    bool nonzero_frac = false;
    if (p_ != end_ && *p_ == '.') {
        ++p_;
        if (p_ == end_) fail("EOF while parsing a value");
        if (!is_digit(*p_)) fail_peek("invalid number");
        while (p_ != end_ && is_digit(*p_)) {
            if (*p_ != '0') nonzero_frac = true;
            if (!nonzero_frac) ++leading_frac_zeros;
            ++p_;
        }
        is_float = true;
    }
    long exponent = 0;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        bool exp_negative = false;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
            exp_negative = *p_ == '-';
            ++p_;
        }
        if (p_ == end_) fail("EOF while parsing a value");
        if (!is_digit(*p_)) fail_peek("invalid number");
        while (p_ != end_ && is_digit(*p_)) {
            if (exponent < 100000) exponent = exponent * 10 + (*p_ - '0');
            ++p_;
        }
        if (exp_negative) exponent = -exponent;
        is_float = true;
    }
    Number n;
    if (!is_float && !overflow) {
        if (!negative) {
            n.kind = NumberKind::Unsigned;
            n.u = mantissa;
            return n;
        }
        if (mantissa <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
            n.kind = NumberKind::Signed;
            n.i = mantissa == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                         : -static_cast<std::int64_t>(mantissa);
            return n;
        }
    }
    n.kind = NumberKind::Float;
    const auto r = std::from_chars(start, p_, n.d);
    if (r.ec == std::errc::result_out_of_range) {
        // The decimal exponent of the first significant digit tells overflow from underflow.
        const long magnitude = int_digits > 0 ? exponent + int_digits - 1 : exponent - leading_frac_zeros - 1;
        if (magnitude > 0 && !beyond_range) fail("number out of range");
        const double size = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        n.d = negative ? -size : size;
    } else if (r.ec != std::errc() || r.ptr != p_) {
        fail("invalid number");
    }
    return n;
}

void TextReader::expect_literal(const char* rest) {
    for (const char* q = rest; *q != '\0'; ++q) {
        if (p_ == end_) fail("EOF while parsing a value");
        if (*p_ != *q) fail_peek("expected ident");
        ++p_;
    }
}

bool TextReader::read_bool() {
    if (*p_ == 't') {
        ++p_;
        expect_literal("rue");
        return true;
    }
    ++p_;
    expect_literal("alse");
    return false;
}

void TextReader::read_null() {
    ++p_;
    expect_literal("ull");
}

void TextReader::invalid_type(std::string_view expected, std::string_view name) {
    const int c = peek();
    std::string desc;
    switch (c) {
        case '"': {
            std::string s;
            read_string(s);
            desc = "string ";
            append_quoted(desc, s);
            break;
        }
        case '-': case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            desc = describe_number(read_number());
            break;
        case 't':
        case 'f':
            desc = read_bool() ? "boolean `true`" : "boolean `false`";
            break;
        case 'n':
            read_null();
            desc = "null";
            break;
        case '[': desc = "sequence"; break;
        case '{': desc = "map"; break;
        default:
            if (string_start(c)) {
                std::string s;
                read_string(s);
                desc = "string ";
                append_quoted(desc, s);
            } else if (number_start(c)) {
                desc = describe_number(read_number());
            } else {
                fail_value_start(c);
            }
    }
    fail(invalid_type_text(desc, expected, name));
}

void TextReader::skip_string() { (void)parse_string(key_scratch_); }

void TextReader::skip_value() {
    const int c = peek();
    switch (c) {
        case '"': skip_string(); return;
        case '-': case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            // A value read as a document keeps a number beyond the double range as its text, so
            // a value skipped accepts one too.
            (void)read_number(true);
            return;
        case 't':
        case 'f':
            (void)read_bool();
            return;
        case 'n': read_null(); return;
        case '[': {
            begin_container();
            bool first = true;
            while (array_next(first)) {
                first = false;
                skip_value();
            }
            array_end();
            return;
        }
        case '{': {
            begin_container();
            std::string_view key;
            bool first = true;
            while (next_key(first, key)) {
                first = false;
                colon();
                skip_value();
            }
            return;
        }
        default:
            if (string_start(c)) {
                skip_string();
            } else if (number_start(c)) {
                (void)read_number(true);
            } else {
                fail_value_start(c);
            }
    }
}

Json TextReader::read_json_number() {
    const char* start = p_;
    const Number n = read_number(true);
    switch (n.kind) {
        case NumberKind::Unsigned: return Json(n.u);
        case NumberKind::Signed: return Json(n.i);
        case NumberKind::Float: break;
    }
    if (syntax_ == Syntax::Json5) {
        if (number_text_.empty()) return Json(nullptr);  // NaN
        return detail::document_number(number_text_, n.d);
    }
    return detail::document_number(std::string_view(start, static_cast<std::size_t>(p_ - start)), n.d);
}

Json TextReader::read_json() {
    const int c = peek();
    switch (c) {
        case '"': {
            std::string s;
            read_string(s);
            return Json(std::move(s));
        }
        case '-': case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            return read_json_number();
        case 't':
        case 'f':
            return Json(read_bool());
        case 'n':
            read_null();
            return Json(nullptr);
        case '[': {
            begin_container();
            Json arr = Json::array();
            auto& items = arr.get_ref<Json::array_t&>();
            bool first = true;
            while (array_next(first)) {
                first = false;
                items.push_back(read_json());
            }
            array_end();
            return arr;
        }
        case '{': {
            begin_container();
            Json obj = Json::object();
            auto& members = obj.get_ref<Json::object_t&>();
            std::string_view key;
            bool first = true;
            while (next_key(first, key)) {
                first = false;
                std::string k(key);
                colon();
                members.insert_or_assign(std::move(k), read_json());  // a repeated key: the last wins
            }
            return obj;
        }
        default:
            if (string_start(c)) {
                std::string s;
                read_string(s);
                return Json(std::move(s));
            }
            if (number_start(c)) return read_json_number();
            fail_value_start(c);
    }
}

Result<Json> TextReader::read_json_or_skip() {
    (void)peek();
    const char* start = p_;
    const int depth = depth_;
    try {
        return read_json();
    } catch (const ReadFault& fault) {
        std::string text = fault_text(fault);
        p_ = start;
        depth_ = depth;
        skip_unread_value();
        return Error{std::move(text)};
    }
}

void TextReader::skip_unread_value() {
    const int c = peek();
    if (c != '[' && c != '{' && c != '"') {
        skip_value();  // a scalar: its fault again
        return;
    }
    std::size_t open = 0;
    do {
        if (p_ == end_) fail("EOF while parsing a value");
        const char ch = *p_++;
        if (ch == '"') {
            while (p_ != end_ && *p_ != '"') p_ += (*p_ == '\\' && end_ - p_ > 1) ? 2 : 1;
            if (p_ == end_) fail("EOF while parsing a string");
            ++p_;
        } else if (ch == '[' || ch == '{') {
            ++open;
        } else if (ch == ']' || ch == '}') {
            --open;
        }
    } while (open != 0);
}

// ---- JSON5 ----

namespace {

// Length of the Unicode white space (other than ASCII) that JSON5 skips at p, a byte >= 0x80:
// U+00A0, U+FEFF (the byte-order mark), the line and paragraph separators U+2028 and U+2029 and
// the other space separators (U+1680, U+2000..U+200A, U+202F, U+205F, U+3000); 0 for anything else.
std::size_t unicode_space_length(const char* p, const char* end) {
    const auto* s = reinterpret_cast<const unsigned char*>(p);
    const std::size_t left = static_cast<std::size_t>(end - p);
    if (left >= 2 && s[0] == 0xC2 && s[1] == 0xA0) return 2;
    if (left < 3) return 0;
    const unsigned a = s[0], b = s[1], c = s[2];
    if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;                             // U+1680
    if (a == 0xE2 && b == 0x80 && ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF)) return 3;
    if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;                             // U+205F
    if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;                             // U+3000
    if (a == 0xEF && b == 0xBB && c == 0xBF) return 3;                             // U+FEFF
    return 0;
}

// Whether the line or paragraph separator (U+2028, U+2029) starts at p.
bool is_unicode_line_end(const char* p, const char* end) {
    return end - p >= 3 && static_cast<unsigned char>(p[0]) == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
           (static_cast<unsigned char>(p[2]) == 0xA8 || static_cast<unsigned char>(p[2]) == 0xA9);
}

// The code point of the valid UTF-8 sequence of `len` bytes at p.
std::uint32_t decode_utf8(const char* p, std::size_t len) {
    const auto* s = reinterpret_cast<const unsigned char*>(p);
    if (len == 1) return s[0];
    std::uint32_t cp = s[0] & (0xFFu >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[k] & 0x3Fu);
    return cp;
}

// ECMAScript IdentifierName characters: the first may be a letter (Unicode categories L and Nl),
// '$' or '_'; later ones also a combining mark, a digit, a connector punctuation or a zero-width
// (non-)joiner.
bool is_identifier_char(std::uint32_t cp, bool first) {
    if (cp < 0x80) {
        const auto c = static_cast<char>(cp);
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_' ||
               (!first && c >= '0' && c <= '9');
    }
    switch (g_unichar_type(cp)) {
        case G_UNICODE_UPPERCASE_LETTER:
        case G_UNICODE_LOWERCASE_LETTER:
        case G_UNICODE_TITLECASE_LETTER:
        case G_UNICODE_MODIFIER_LETTER:
        case G_UNICODE_OTHER_LETTER:
        case G_UNICODE_LETTER_NUMBER:
            return true;
        case G_UNICODE_NON_SPACING_MARK:
        case G_UNICODE_SPACING_MARK:
        case G_UNICODE_DECIMAL_NUMBER:
        case G_UNICODE_CONNECT_PUNCTUATION:
            return !first;
        default:
            return !first && (cp == 0x200C || cp == 0x200D);
    }
}

}  // namespace

int TextReader::peek_json5() {
    for (;;) {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r' || *p_ == '\v' || *p_ == '\f')) ++p_;
        if (p_ == end_) return -1;
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '/' && end_ - p_ >= 2 && p_[1] == '/') {
            p_ += 2;
            while (p_ != end_ && *p_ != '\n' && *p_ != '\r' && !is_unicode_line_end(p_, end_)) ++p_;
            continue;
        }
        if (c == '/' && end_ - p_ >= 2 && p_[1] == '*') {
            const std::string_view rest(p_ + 2, static_cast<std::size_t>(end_ - p_ - 2));
            const std::size_t close = rest.find("*/");
            if (close == std::string_view::npos) {
                p_ = end_;
                fail("EOF while parsing a comment");
            }
            p_ += 2 + close + 2;
            continue;
        }
        if (c >= 0x80) {
            if (const std::size_t len = unicode_space_length(p_, end_)) {
                p_ += len;
                continue;
            }
        }
        return c;
    }
}

std::string_view TextReader::parse_string_json5(std::string& scratch) {
    const char quote = *p_++;
    scratch.clear();
    for (;;) {
        if (p_ == end_) fail("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(*p_);
        if (c == static_cast<unsigned char>(quote)) {
            ++p_;
            return scratch;
        }
        if (c >= 0x80) {
            const std::size_t len = utf8_length(p_, end_);
            if (len == 0) fail_peek("invalid UTF-8 in string");
            scratch.append(p_, len);
            p_ += len;
            continue;
        }
        // Other control characters may stand in a JSON5 string as they are; a line may not end
        // inside one unless a backslash continues it.
        if (c == '\n' || c == '\r') fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
        ++p_;
        if (c != '\\') {
            scratch.push_back(static_cast<char>(c));
            continue;
        }
        if (p_ == end_) fail("EOF while parsing a string");
        const char e = *p_;
        switch (e) {
            case 'b': scratch.push_back('\b'); ++p_; continue;
            case 'f': scratch.push_back('\f'); ++p_; continue;
            case 'n': scratch.push_back('\n'); ++p_; continue;
            case 'r': scratch.push_back('\r'); ++p_; continue;
            case 't': scratch.push_back('\t'); ++p_; continue;
            case 'v': scratch.push_back('\v'); ++p_; continue;
            case '0':
                // \0 is the NUL character unless a digit follows (an octal escape, which JSON5 has not).
                if (end_ - p_ >= 2 && is_digit(p_[1])) fail_peek("invalid escape");
                scratch.push_back('\0');
                ++p_;
                continue;
            case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
                fail_peek("invalid escape");
            case 'x': {
                ++p_;
                std::uint32_t v = 0;
                for (int k = 0; k < 2; ++k) {
                    if (p_ == end_) fail("EOF while parsing a string");
                    const int h = hex_value(*p_);
                    if (h < 0) fail_peek("invalid escape");
                    v = (v << 4) | static_cast<std::uint32_t>(h);
                    ++p_;
                }
                append_utf8(scratch, v);
                continue;
            }
            case 'u':
                ++p_;
                read_unicode_escape(scratch);
                continue;
            case '\n': ++p_; continue;  // a line continued: nothing
            case '\r':
                ++p_;
                if (p_ != end_ && *p_ == '\n') ++p_;
                continue;
            default: break;
        }
        // Any other character escaped stands for itself; an escaped line or paragraph separator
        // continues the line.
        if (static_cast<unsigned char>(e) < 0x80) {
            scratch.push_back(e);
            ++p_;
            continue;
        }
        const std::size_t len = utf8_length(p_, end_);
        if (len == 0) fail_peek("invalid UTF-8 in string");
        if (!is_unicode_line_end(p_, end_)) scratch.append(p_, len);
        p_ += len;
    }
}

std::string_view TextReader::parse_identifier(std::string& scratch) {
    scratch.clear();
    bool first = true;
    while (p_ != end_) {
        std::uint32_t cp = 0;
        if (*p_ == '\\') {
            // A \uXXXX escape, which must stand for an identifier character itself.
            if (end_ - p_ < 2 || p_[1] != 'u') fail_peek("invalid identifier escape");
            p_ += 2;
            for (int k = 0; k < 4; ++k) {
                if (p_ == end_) fail("EOF while parsing an object");
                const int h = hex_value(*p_);
                if (h < 0) fail_peek("invalid identifier escape");
                cp = (cp << 4) | static_cast<std::uint32_t>(h);
                ++p_;
            }
            if (!is_identifier_char(cp, first)) fail("invalid identifier escape");
            append_utf8(scratch, cp);
        } else {
            const std::size_t len = static_cast<unsigned char>(*p_) < 0x80 ? 1 : utf8_length(p_, end_);
            if (len == 0 || !is_identifier_char(decode_utf8(p_, len), first)) break;
            scratch.append(p_, len);
            p_ += len;
        }
        first = false;
    }
    if (first) fail_peek("key must be a string or an identifier");
    return scratch;
}

Number TextReader::read_number_json5(bool beyond_range) {
    bool negative = false;
    if (*p_ == '+' || *p_ == '-') {
        negative = *p_ == '-';
        ++p_;
    }
    if (p_ == end_) fail("EOF while parsing a value");
    Number n;
    if (*p_ == 'I' || *p_ == 'N') {
        // Infinity is kept as a number beyond the double range, which reads back as an infinity;
        // JSON has no NaN, so a document holds null for it.
        const bool infinity = *p_ == 'I';
        ++p_;
        expect_literal(infinity ? "nfinity" : "aN");
        n.kind = NumberKind::Float;
        if (infinity) {
            n.d = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
            number_text_ = negative ? "-1e400" : "1e400";
        } else {
            n.d = std::numeric_limits<double>::quiet_NaN();
            number_text_.clear();
        }
        return n;
    }
    if (*p_ == '0' && end_ - p_ >= 2 && (p_[1] == 'x' || p_[1] == 'X')) {
        p_ += 2;
        const char* digits = p_;
        while (p_ != end_ && hex_value(*p_) >= 0) ++p_;
        if (p_ == digits) {
            if (p_ == end_) fail("EOF while parsing a value");
            fail_peek("invalid number");
        }
        while (digits + 1 < p_ && *digits == '0') ++digits;
        if (p_ - digits <= 16) {
            std::uint64_t v = 0;
            for (const char* q = digits; q != p_; ++q) v = (v << 4) | static_cast<std::uint64_t>(hex_value(*q));
            if (!negative) {
                n.kind = NumberKind::Unsigned;
                n.u = v;
                return n;
            }
            if (v <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                n.kind = NumberKind::Signed;
                n.i = v == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(v);
                return n;
            }
        }
        // Beyond 64 bits: the nearest double, as the router reads it.
        n.kind = NumberKind::Float;
        const auto r = std::from_chars(digits, p_, n.d, std::chars_format::hex);
        if (r.ec == std::errc::result_out_of_range) {
            if (!beyond_range) fail("number out of range");
            n.d = std::numeric_limits<double>::infinity();
        }
        if (negative) n.d = -n.d;
        number_text_ = std::isinf(n.d) ? (negative ? "-1e400" : "1e400") : write_double(n.d);
        return n;
    }
    // A decimal number: its plain JSON form (no "+", a zero before a leading point, no trailing
    // point) is read as strict JSON reads it.
    number_text_.clear();
    if (negative) number_text_.push_back('-');
    const char* int_start = p_;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    const std::size_t int_digits = static_cast<std::size_t>(p_ - int_start);
    if (int_digits > 1 && *int_start == '0') {
        p_ = int_start + 1;
        fail_peek("invalid number");
    }
    if (int_digits == 0) {
        if (*p_ != '.') fail_peek("invalid number");
        number_text_.push_back('0');
    } else {
        number_text_.append(int_start, int_digits);
    }
    if (p_ != end_ && *p_ == '.') {
        ++p_;
        const char* frac = p_;
        while (p_ != end_ && is_digit(*p_)) ++p_;
        if (p_ == frac && int_digits == 0) {
            if (p_ == end_) fail("EOF while parsing a value");
            fail_peek("invalid number");
        }
        if (p_ != frac) {
            number_text_.push_back('.');
            number_text_.append(frac, p_);
        }
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        number_text_.push_back(*p_++);
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) number_text_.push_back(*p_++);
        const char* exp = p_;
        while (p_ != end_ && is_digit(*p_)) ++p_;
        if (p_ == exp) {
            if (p_ == end_) fail("EOF while parsing a value");
            fail_peek("invalid number");
        }
        number_text_.append(exp, p_);
    }
    TextReader plain(number_text_);
    try {
        return plain.read_number(beyond_range);
    } catch (ReadFault& fault) {
        fail(std::move(fault.text));  // "number out of range", at the end of the number as written
    }
}

void TextReader::finish() {
    if (peek() >= 0) fail_peek("trailing characters");
}

}  // namespace tw::json::detail
