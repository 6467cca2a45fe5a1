// The document writer, the float form and the untyped reader.
#include "core/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include "core/typed.hpp"

namespace tw::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i] (lead byte >= 0x80), or 0 when the bytes
// there do not form one (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    // Bytes are read as unsigned, because with a signed char the comparisons against 0xC2 and
    // above could never hold.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
    const std::size_t left = s.size() - i;
    const unsigned char c = p[0];
    // The bound is tested before the byte is read, so a sequence cut off by the end of the text
    // gives 0 instead of a read past it.
    auto cont = [&](std::size_t k) { return k < left && (p[k] & 0xC0) == 0x80; };
    // C0 and C1 are left out because they could only lead overlong forms of values below U+0080.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
        if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
        if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    // Stray continuation bytes (80 to BF), C0, C1 and F5 to FF end up here, since none of them can
    // lead a sequence.
    return 0;
}

// Whether s[i] starts a surrogate in its generalized UTF-8 form: ED A0..BF 80..BF.
bool lone_surrogate_at(std::string_view s, std::size_t i) {
    return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xED &&
           static_cast<unsigned char>(s[i + 1]) >= 0xA0 && static_cast<unsigned char>(s[i + 1]) <= 0xBF &&
           (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80;
}

// The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters, so
// the buffer always suffices and the error code needs no check.
void append_integer(std::string& out, auto value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// The binary subtype that marks a number held as its text ('N').
constexpr std::uint8_t kNumberTextSubtype = 0x4e;

// The exact decimal value a JSON number text stands for: digits × 10^exponent, the digits
// without leading or trailing zeros (none for zero).
struct Decimal {
    // The sign counts in the comparison even for zero, so -0.0 and 0.0 are different values here.
    bool negative = false;
    std::string digits;
    long long exponent = 0;
    friend bool operator==(const Decimal&, const Decimal&) = default;
};

// nullopt when the exponent is too large to be worth comparing (such a number is never kept as
// a double anyway).
std::optional<Decimal> decimal_of(std::string_view text) {
    // The text must already be a well-formed JSON number: characters are taken as digits without a
    // check, and at least one is expected after the e. For example, 1.50 gives digits 150 with two
    // fraction digits, which ends as digits 15 and exponent -1.
    Decimal d;
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') {
        d.negative = true;
        ++i;
    }
    long long fraction_digits = 0;
    bool in_fraction = false;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        if (text[i] == '.') {
            in_fraction = true;
            continue;
        }
        d.digits.push_back(text[i]);
        if (in_fraction) ++fraction_digits;
    }
    long long exponent = 0;
    if (i < text.size()) {
        ++i;
        bool exponent_negative = false;
        if (text[i] == '+' || text[i] == '-') exponent_negative = text[i++] == '-';
        for (; i < text.size(); ++i) {
            exponent = exponent * 10 + (text[i] - '0');
            // Testing after each digit keeps the accumulator near 10^10 at most, so it cannot
            // overflow however many digits the exponent has.
            if (exponent > 1'000'000'000) return std::nullopt;
        }
        if (exponent_negative) exponent = -exponent;
    }
    // Dropping the decimal point multiplies the digits by ten for each fraction digit, which the
    // exponent has to make up for: 12.5e3 becomes 125 with exponent 3 - 1 = 2.
    d.exponent = exponent - fraction_digits;
    const std::size_t first = d.digits.find_first_not_of('0');
    // Zero gets exponent 0 whatever was written, so that 0, 0.00 and 0e5 compare equal.
    if (first == std::string::npos) return Decimal{d.negative, {}, 0};
    d.digits.erase(0, first);
    const std::size_t last = d.digits.find_last_not_of('0');
    // Each trailing zero removed raises the exponent by one. This must come before the erase,
    // because it uses the old length: 100 has length 3 and last 0, so the exponent grows by 2.
    d.exponent += static_cast<long long>(d.digits.size() - 1 - last);
    d.digits.erase(last + 1);
    return d;
}

}  // namespace

// Holds the characters unparsed in a binary value, where the subtype tells them from any other
// binary. The text is not checked, and append_document later writes it out as it stands, so it
// must be a valid JSON number.
Json number_text(std::string_view text) {
    return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), kNumberTextSubtype);
}

bool is_number_text(const Json& value) {
    if (!value.is_binary()) return false;
    const auto& bin = value.get_binary();
    return bin.has_subtype() && bin.subtype() == kNumberTextSubtype;
}

// The view points into the value's own bytes, so it lasts only as long as the value lives
// unchanged. Any value that is not a number text gives an empty view.
std::string_view number_text_of(const Json& value) {
    if (!is_number_text(value)) return {};
    const auto& bin = value.get_binary();
    return {reinterpret_cast<const char*>(bin.data()), bin.size()};
}

// Returns 0.0 for a value that is not a number text: the view is then empty, from_chars fails, and
// d keeps its initial value.
double number_text_value(const Json& value) {
    const std::string_view text = number_text_of(value);
    double d = 0.0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    // from_chars leaves d untouched when the result is out of range and reports overflow and
    // underflow with the same code, so the direction has to be worked out from the text.
    if (r.ec == std::errc::result_out_of_range) {
        // Beyond the range either way: the sign and whether the digits are all zeros or the
        // exponent is negative tell an overflow from an underflow.
        const std::optional<Decimal> dec = decimal_of(text);
        // The number equals 0.DIGITS times ten to the power of exponent plus digit count, so a sum
        // of zero or less means it is below 1. For 1e-400 the sum is -400 + 1 = -399, giving zero;
        // for 1e400 it is 401, giving infinity.
        const bool tiny = dec && (dec->digits.empty() ||
                                  dec->exponent + static_cast<long long>(dec->digits.size()) <= 0);
        const double magnitude = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        // Negating also applies to zero, so a tiny negative number becomes -0.0 and keeps its
        // sign.
        return text.starts_with('-') ? -magnitude : magnitude;
    }
    return d;
}

bool has_lone_surrogate(std::string_view s) {
    // The byte ED also leads the ordinary characters U+D000 to U+D7FF, so a hit that is no
    // surrogate only moves the search on by one byte.
    for (std::size_t i = s.find('\xED'); i != std::string_view::npos; i = s.find('\xED', i + 1)) {
        if (lone_surrogate_at(s, i)) return true;
    }
    return false;
}

// Searches depth first in iteration order, testing each key before its value, and stops at the
// first hit. The result points into the given value, so it must not outlive or survive a change of
// it; nullptr means there is none. The recursion goes as deep as the value is nested.
const std::string* find_lone_surrogate(const Json& value) {
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        return has_lone_surrogate(s) ? &s : nullptr;
    }
    if (value.is_array()) {
        for (const auto& el : value.get_ref<const Json::array_t&>()) {
            if (const std::string* found = find_lone_surrogate(el)) return found;
        }
    } else if (value.is_object()) {
        for (const auto& [k, v] : value.get_ref<const Json::object_t&>()) {
            if (has_lone_surrogate(k)) return &k;
            if (const std::string* found = find_lone_surrogate(v)) return found;
        }
    }
    return nullptr;
}

namespace detail {

// Decides whether a number can be held as a double without changing its value when written. 1e2
// can: it is written as 100.0, and both reduce to digit 1 with exponent 2. 0.1000000000000000055
// cannot: its double is written as 0.1, so the text is kept. So is 1e400, whose double is not
// finite.
Json document_number(std::string_view text, double value) {
    const bool integer = text.find_first_of(".eE") == std::string_view::npos;
    // An integer is written as it was read, whatever its size; another number in the float form
    // only when that form stands for the same decimal value.
    if (integer || !std::isfinite(value)) return number_text(text);
    const std::optional<Decimal> written = decimal_of(text);
    if (written && written == decimal_of(write_double(value))) return Json(value);
    return number_text(text);
}

}  // namespace detail

// Bytes that need no change are not copied one by one: they gather in the range from run to i,
// which is appended in one go before each replacement and at the end. After every replacement run
// must equal i, or the replaced bytes would be copied as well.
void append_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t run = 0;  // start of the pending run of bytes copied unchanged
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t len = utf8_sequence_length(s, i);
            if (len != 0) {
                // A valid multi-byte character joins the pending run and is written as raw UTF-8,
                // not as an escape.
                i += len;
                continue;
            }
            out.append(s.data() + run, i - run);
            if (lone_surrogate_at(s, i)) {
                // A lone surrogate the reader kept: written back as the escape it was read from.
                const unsigned unit = 0xD000u | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                                      (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
                const char esc[6] = {'\\', 'u', 'd', kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
                out.append(esc, 6);
                i += 3;
            } else {
                // Any other byte that is not valid UTF-8 would make the output unreadable as
                // JSON: it is written as U+FFFD instead.
                out.append("\xEF\xBF\xBD");
                // Only one byte is skipped, so each byte of a broken sequence is judged anew: a
                // cut-off E2 82 becomes two replacement characters, and valid text right after a
                // bad byte is kept.
                ++i;
            }
            run = i;
            continue;
        }
        out.append(s.data() + run, i - run);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default: {
                const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(esc, 6);
            }
        }
        ++i;
        run = i;
    }
    out.append(s.data() + run, n - run);
    out.push_back('"');
}

void append_double(std::string& out, double value) {
    // JSON has no spelling for infinity or NaN.
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    char buf[64];
    const double mag = std::fabs(value);
    // Zero is excluded because it would otherwise count as smaller than 1e-5 and be written in
    // scientific form. At the upper edge, 1e15 is written as 1000000000000000.0 and 1e16 as 1e16.
    if (mag != 0.0 && (mag >= 1e16 || mag < 1e-5)) {
        // Shortest digits in scientific notation, e.g. "1.5e-07", rewritten as "1.5e-7".
        auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
        const char* end = r.ptr;
        const char* e = static_cast<const char*>(std::memchr(buf, 'e', static_cast<std::size_t>(end - buf)));
        out.append(buf, static_cast<std::size_t>(e - buf));
        out.push_back('e');
        const char* q = e + 1;
        // The plus sign that to_chars writes is dropped, so 1e+16 becomes 1e16.
        if (*q == '+') {
            ++q;
        } else if (*q == '-') {
            out.push_back('-');
            ++q;
        }
        while (q + 1 < end && *q == '0') ++q;
        out.append(q, static_cast<std::size_t>(end - q));
        return;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
    // Without a fraction the text would be taken for an integer when read back, as document_number
    // tells the two apart by the characters . e and E; 3 is therefore written as 3.0.
    if (std::memchr(buf, '.', static_cast<std::size_t>(r.ptr - buf)) == nullptr) out.append(".0");
}

std::string write_double(double value) {
    std::string out;
    append_double(out, value);
    return out;
}

namespace detail {

void append_newline_indent(std::string& out, int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// A level of zero or more means indented output and is the depth of the value itself; a negative
// level means compact output and is passed down as -1. The opening bracket goes wherever out ends,
// so the caller writes the indentation before the value, and no newline follows it.
void append_document(std::string& out, const Json& value, int level) {
    const bool pretty = level >= 0;
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out.append("null");
            return;
        case Json::value_t::boolean:
            out.append(value.get<bool>() ? "true" : "false");
            return;
        case Json::value_t::number_integer:
            append_integer(out, value.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            append_integer(out, value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            append_double(out, value.get<double>());
            return;
        case Json::value_t::string:
            append_quoted(out, value.get_ref<const std::string&>());
            return;
        case Json::value_t::array: {
            const auto& arr = value.get_ref<const Json::array_t&>();
            // An empty container stays on one line in both forms; the general path would put a
            // line break between the brackets when indenting.
            if (arr.empty()) {
                out.append("[]");
                return;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& el : arr) {
                if (!first) out.push_back(',');
                first = false;
                if (pretty) append_newline_indent(out, level + 1);
                append_document(out, el, pretty ? level + 1 : -1);
            }
            // The closing bracket lines up with the line that opened the container, one level less
            // than its elements.
            if (pretty) append_newline_indent(out, level);
            out.push_back(']');
            return;
        }
        case Json::value_t::object: {
            const auto& obj = value.get_ref<const Json::object_t&>();
            if (obj.empty()) {
                out.append("{}");
                return;
            }
            out.push_back('{');
            bool first = true;
            for (const auto& [k, v] : obj) {
                if (!first) out.push_back(',');
                first = false;
                if (pretty) append_newline_indent(out, level + 1);
                append_quoted(out, k);
                out.append(pretty ? ": " : ":");
                append_document(out, v, pretty ? level + 1 : -1);
            }
            if (pretty) append_newline_indent(out, level);
            out.push_back('}');
            return;
        }
        case Json::value_t::binary: {
            // The kept characters go out unquoted and unchanged, so an integer too large for 64
            // bits keeps every digit.
            if (is_number_text(value)) {
                out.append(number_text_of(value));
                return;
            }
            // Not produced by any reader; written as the array of its byte values.
            const auto& bin = value.get_binary();
            Json arr = Json::array();
            for (auto b : bin) arr.push_back(static_cast<std::uint64_t>(b));
            // Passing the same level on makes the array indent as if it had stood here itself.
            append_document(out, arr, level);
            return;
        }
    }
}

}  // namespace detail

std::string write_pretty(const Json& value) {
    std::string out;
    detail::append_document(out, value, 0);
    return out;
}

std::string write_compact(const Json& value) {
    std::string out;
    detail::append_document(out, value, -1);
    return out;
}

// Names the kind of a value, with the value itself for booleans, numbers and strings; containers
// give only their kind, so the text does not grow with their content.
std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return "null";
        case Json::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float:
            return "floating point `" + write_double(value.get<double>()) + "`";
        case Json::value_t::string: {
            std::string out = "string ";
            append_quoted(out, value.get_ref<const std::string&>());
            return out;
        }
        case Json::value_t::binary:
            if (is_number_text(value)) {
                // A number text is described by its double when that is finite, so
                // 100000000000000000000 reads as 1e20; one beyond the range, such as 1e400, is
                // shown as written.
                const double d = number_text_value(value);
                if (std::isfinite(d)) return "floating point `" + write_double(d) + "`";
                return "floating point `" + std::string(number_text_of(value)) + "`";
            }
            // Agrees with append_document, which writes such a binary as an array.
            return "sequence";
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
    }
    return "null";
}

Result<Json> parse_document(std::string_view text, Syntax syntax) {
    // Declared outside the try block because the handler needs the reader to turn the fault into
    // its text.
    detail::TextReader reader(text, LoneSurrogates::Keep, syntax);
    try {
        Json value = reader.read_json();
        // Runs before the value is returned, so a fault raised here discards the value and the
        // caller gets the error.
        reader.finish();
        return value;
    } catch (const detail::ReadFault& fault) {
        return Error{reader.fault_text(fault)};
    }
}

// Reads only the top level of an object into a list, in the order of the text. Nothing here merges
// members by key, unlike a lookup table would.
Result<std::vector<Member>> parse_members(std::string_view text) {
    detail::TextReader reader(text, LoneSurrogates::Keep);
    try {
        if (reader.peek() != '{') reader.invalid_type("a map");
        reader.begin_container();
        std::vector<Member> members;
        std::string_view key;
        bool first = true;
        while (reader.next_key(first, key)) {
            first = false;
            // The key is only a view handed out by the reader, so it is copied before the reader
            // moves on to the value.
            std::string k(key);
            reader.colon();
            members.push_back(Member{std::move(k), reader.read_json_or_skip()});
        }
        reader.finish();
        return members;
    } catch (const detail::ReadFault& fault) {
        return Error{reader.fault_text(fault)};
    }
}

}  // namespace tw::json
