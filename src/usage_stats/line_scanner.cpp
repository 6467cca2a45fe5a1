// The transcript line scanner (what it promises: line_scanner.hpp). Where each stage lives, in
// the order a line goes through them:
//
//   LineScanner::scan_line      takes the vector pass when the processor has AVX2, else the
//                               portable one.
//   Stage 1, one pass over the bytes: find the line feed that ends the line, check UTF-8 and the
//   escapes, refuse control characters inside strings, and list the structural positions (the
//   operators, the opening quote of each string, the first byte of each number or literal).
//     scan_portable             byte by byte; the reference the vector pass is tested against.
//     scan_avx2                 the general path, 64 bytes a block: masks of quotes, backslashes,
//                               operators, white space and control bytes; the escaped characters
//                               from the runs of backslashes (find_escaped), the inside of the
//                               strings from a prefix xor of the unescaped quotes (prefix_xor),
//                               the positions from the set bits of the structural mask.
//     string_blocks             blocks wholly inside one long string (message texts, tool output):
//                               string_blocks_quick (or string_blocks_careful, once a control
//                               byte was met) checks only the escapes and UTF-8 and hands back
//                               before the first block that holds a closing quote or any control
//                               byte, so that the general path is the one that finds the line's
//                               end.
//     escape_faults, bad_escapes, check_escape, escape_ok
//                               the escape checks, per block and one escape at a time;
//     utf8_errors, utf8_vector, utf8_error_at, hand_back_utf8
//                               the UTF-8 check, per 32 bytes, with the state carried between
//                               blocks and across a string loop.
//   Stage 2, LineScanner::walk with the Walker: follows the positions through the JSON grammar,
//   checks each number and literal, and picks out "timestamp" and the counters of
//   "message"."usage". Whatever it is unsure of goes to the typed reader (ScanVerdict::Unsure).
//
// Published techniques it uses:
//  - The vector classification of stage 1 (escaped characters from backslash runs, string
//    interiors from a carry-less multiplication of the quote mask, operator classes by shuffle
//    table lookup, bit masks flattened into a list of positions, and a walk over that list as the
//    second stage) is that of simdjson: G. Langdale and D. Lemire, "Parsing Gigabytes of JSON per
//    Second", The VLDB Journal 28(6), 2019; the subtraction that finds the escaped characters is
//    the form simdjson uses today.
//  - The UTF-8 check is the lookup algorithm of J. Keiser and D. Lemire, "Validating UTF-8 In Less
//    Than One Instruction Per Byte", Software: Practice and Experience 51(5), 2021.
#include "usage_stats/line_scanner.hpp"

#include <cstring>

#include "core/text.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TW_SCANNER_X86 1
#endif

namespace tw::usage_stats {

namespace {

// ---- byte classes ----

// 0: not a valid escape, 1: a one-character escape, 2: 'u' (four hex digits follow).
constexpr unsigned char escape_class(unsigned char c) {
    switch (c) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return 1;
        case 'u': return 2;
        default: return 0;
    }
}

constexpr int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr bool is_json_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
constexpr bool is_op(unsigned char c) {
    return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',';
}

struct Tables {
    unsigned char escape[256]{};
    unsigned char hex[256]{};  // the digit's value, or 0x10 for a byte that is not a hex digit
    constexpr Tables() {
        for (int c = 0; c < 256; ++c) {
            const auto u = static_cast<unsigned char>(c);
            escape[c] = escape_class(u);
            hex[c] = static_cast<unsigned char>(hex_digit(u) < 0 ? 0x10 : hex_digit(u));
        }
    }
};
constexpr Tables kTables;

// Checks the escape whose character (after the backslash) stands at p of a line of `size`
// bytes. Returns false when the escape is invalid or is a surrogate escape (left to the typed
// reader, which checks that surrogates pair up).
inline bool check_escape(const char* data, std::size_t size, std::size_t p) {
    const auto cls = kTables.escape[static_cast<unsigned char>(data[p])];
    if (cls == 1) return true;
    if (cls == 0) return false;
    if (p + 4 >= size) return false;
    unsigned v = 0;
    for (std::size_t k = 1; k <= 4; ++k) {
        const int h = hex_digit(static_cast<unsigned char>(data[p + k]));
        if (h < 0) return false;
        v = (v << 4) | static_cast<unsigned>(h);
    }
    return v < 0xD800 || v > 0xDFFF;
}

// check_escape without branches, for escapes whose place in the text is as unpredictable as the
// text: 1 when the escape is valid and not a surrogate. Needs p >= 4 (the four bytes before p
// stand in for the digits where those would lie past the data).
inline unsigned escape_ok(const char* data, std::size_t size, std::size_t p) {
    const unsigned cls = kTables.escape[static_cast<unsigned char>(data[p])];
    const bool digits_inside = p + 4 < size;
    const std::size_t q = digits_inside ? p : p - 4;
    const unsigned h1 = kTables.hex[static_cast<unsigned char>(data[q + 1])];
    const unsigned h2 = kTables.hex[static_cast<unsigned char>(data[q + 2])];
    const unsigned h3 = kTables.hex[static_cast<unsigned char>(data[q + 3])];
    const unsigned h4 = kTables.hex[static_cast<unsigned char>(data[q + 4])];
    const unsigned hex_ok = static_cast<unsigned>(((h1 | h2 | h3 | h4) & 0x10) == 0) & static_cast<unsigned>(digits_inside);
    const unsigned surrogate = static_cast<unsigned>(h1 == 0xD) & static_cast<unsigned>(h2 >= 8);
    return static_cast<unsigned>(cls == 1) | (static_cast<unsigned>(cls == 2) & hex_ok & (surrogate ^ 1u));
}

// ---- the walk over the structural positions ----

enum class Ctx : unsigned char { Other, Record, Message, Usage };

enum class Field : unsigned char {
    None, Type, Timestamp, Message, Usage, Input, Output, CacheCreation, CacheRead
};

// Whether the text holds a backslash: eight bytes at a time (the keys and timestamps it looks at
// are short, and a loop byte by byte costs a mispredicted exit at every one of them).
inline bool has_backslash(std::string_view text) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    const auto zero_byte_in = [](const char* at) {
        std::uint64_t w;
        std::memcpy(&w, at, 8);
        w ^= ones * '\\';  // a backslash becomes a zero byte
        return (w - ones) & ~w & (ones << 7);
    };
    const char* p = text.data();
    const std::size_t n = text.size();
    if (n < 8) {
        bool found = false;
        for (std::size_t k = 0; k < n; ++k) found |= p[k] == '\\';
        return found;
    }
    std::uint64_t found = 0;
    for (std::size_t k = 0; k + 8 < n; k += 8) found |= zero_byte_in(p + k);
    return (found | zero_byte_in(p + n - 8)) != 0;
}

// A field name written with escapes: its letters and '_' can only be escaped as \uXXXX, six
// bytes for one character, so such a key is at least five bytes longer than the shortest name.
constexpr std::size_t kShortestEscapedName = 4 + 5;

inline bool key_is(std::string_view key, std::string_view name) {
    return key.size() == name.size() && std::memcmp(key.data(), name.data(), name.size()) == 0;
}

inline Field classify(Ctx ctx, std::string_view key) {
    switch (ctx) {
        case Ctx::Record:
            if (key_is(key, "type")) return Field::Type;
            if (key_is(key, "timestamp")) return Field::Timestamp;
            if (key_is(key, "message")) return Field::Message;
            return Field::None;
        case Ctx::Message:
            return key_is(key, "usage") ? Field::Usage : Field::None;
        case Ctx::Usage:
            if (key_is(key, "input_tokens")) return Field::Input;
            if (key_is(key, "output_tokens")) return Field::Output;
            if (key_is(key, "cache_creation_input_tokens")) return Field::CacheCreation;
            if (key_is(key, "cache_read_input_tokens")) return Field::CacheRead;
            return Field::None;
        case Ctx::Other:
            break;
    }
    return Field::None;
}

// Nesting the walk follows itself; deeper lines go to the typed reader (whose limit is higher).
constexpr int kMaxDepth = 100;

struct Walker {
    const char* d;
    std::size_t size;
    const std::uint32_t* pos;
    std::size_t n;
    ScannedLine& out;
    std::size_t i = 0;
    int depth = 0;

    unsigned char at(std::size_t k) const { return static_cast<unsigned char>(d[pos[k]]); }

    // Validates the literal or number token at byte p, whose position the walk has just passed.
    // The token runs up to the next position (or the line's end): white space after a token
    // makes it invalid here, which leaves such lines to the typed reader. For a plain unsigned
    // integer, sets *plain and *value (overflow makes the token unsure). Numbers that could
    // overflow a double are unsure too.
    bool scalar_token(std::size_t p, bool* plain, std::uint64_t* value) const {
        const std::size_t e = i < n ? pos[i] : size;
        const char* s = d + p;
        const std::size_t len = e - p;
        if (plain) *plain = false;
        switch (s[0]) {
            case 't': return len == 4 && std::memcmp(s, "true", 4) == 0;
            case 'f': return len == 5 && std::memcmp(s, "false", 5) == 0;
            case 'n': return len == 4 && std::memcmp(s, "null", 4) == 0;
            default: break;
        }
        std::size_t k = 0;
        bool negative = false;
        if (s[k] == '-') {
            negative = true;
            ++k;
        }
        if (k >= len) return false;
        std::size_t int_start = k;
        if (s[k] == '0') {
            ++k;
        } else if (s[k] >= '1' && s[k] <= '9') {
            while (k < len && s[k] >= '0' && s[k] <= '9') ++k;
        } else {
            return false;
        }
        const std::size_t int_digits = k - int_start;
        if (int_digits >= 200) return false;
        bool is_float = false;
        if (k < len && s[k] == '.') {
            ++k;
            const std::size_t f = k;
            while (k < len && s[k] >= '0' && s[k] <= '9') ++k;
            if (k == f) return false;
            is_float = true;
        }
        if (k < len && (s[k] == 'e' || s[k] == 'E')) {
            ++k;
            if (k < len && (s[k] == '+' || s[k] == '-')) ++k;
            const std::size_t f = k;
            while (k < len && s[k] >= '0' && s[k] <= '9') ++k;
            if (k == f || k - f > 2) return false;
            is_float = true;
        }
        if (k != len) return false;
        if (plain && !negative && !is_float) {
            if (int_digits > 20) return false;
            std::uint64_t v = 0;
            for (std::size_t q = int_start; q < k; ++q) {
                const auto digit = static_cast<std::uint64_t>(s[q] - '0');
                if (v > (UINT64_MAX - digit) / 10) return false;
                v = v * 10 + digit;
            }
            *plain = true;
            *value = v;
        }
        return true;
    }

    // A string value at pos[i] (an opening quote). Closing quotes are not listed: the first
    // position after the string lies outside it, so the string closes just before that position
    // unless white space stands between them (left to the typed reader, as transcripts are
    // written without it).
    bool string_at(std::string_view* content) {
        if (i + 1 >= n) return false;
        const std::size_t open = pos[i];
        const std::size_t close = pos[i + 1] - 1;
        if (close <= open || d[close] != '"') return false;
        i += 1;
        if (content) *content = std::string_view(d + open + 1, close - open - 1);
        return true;
    }

    bool is_null_token() const { return i < n && at(i) == 'n'; }

    bool value_generic() {
        if (i >= n) return false;
        const unsigned char c = at(i);
        if (c == '{') {
            ++i;
            return object(Ctx::Other);
        }
        if (c == '[') {
            ++i;
            return array();
        }
        if (c == '"') return string_at(nullptr);
        if (is_op(c)) return false;
        const std::size_t p = pos[i++];
        return scalar_token(p, nullptr, nullptr);
    }

    bool array() {
        if (++depth > kMaxDepth) return false;
        if (i < n && at(i) == ']') {
            ++i;
            --depth;
            return true;
        }
        for (;;) {
            if (!value_generic()) return false;
            if (i >= n) return false;
            const unsigned char c = at(i++);
            if (c == ']') break;
            if (c != ',') return false;
        }
        --depth;
        return true;
    }

    // A null, or the value handed to on_value; anything else is left to the typed reader.
    bool null_token() {
        const std::size_t p = pos[i++];
        return scalar_token(p, nullptr, nullptr) && d[p] == 'n';
    }

    bool object(Ctx ctx) {
        if (++depth > kMaxDepth) return false;
        if (i < n && at(i) == '}') {
            ++i;
            --depth;
            return true;
        }
        unsigned seen = 0;
        for (;;) {
            if (i >= n || at(i) != '"') return false;
            std::string_view key;
            if (!string_at(&key)) return false;
            if (i >= n || at(i) != ':') return false;
            ++i;
            Field f = Field::None;
            if (ctx != Ctx::Other) {
                f = classify(ctx, key);
                // A key written with escapes could name a field: let the typed reader compare.
                if (f == Field::None && key.size() >= kShortestEscapedName && has_backslash(key)) return false;
            }
            if (f != Field::None) {
                const unsigned bit = 1u << static_cast<unsigned>(f);
                if (seen & bit) return false;  // a field given twice
                seen |= bit;
            }
            if (i >= n) return false;
            const unsigned char c = at(i);
            switch (f) {
                case Field::None:
                    // Most values are strings: taken here, without the call.
                    if (c == '"' ? !string_at(nullptr) : !value_generic()) return false;
                    break;
                case Field::Type:
                    if (c == '"') {
                        if (!string_at(nullptr)) return false;
                    } else if (c != 'n' || !null_token()) {
                        return false;
                    }
                    break;
                case Field::Timestamp:
                    if (c == '"') {
                        std::string_view ts;
                        if (!string_at(&ts)) return false;
                        if (has_backslash(ts)) return false;
                        out.has_timestamp = true;
                        out.timestamp = ts;
                    } else if (c != 'n' || !null_token()) {
                        return false;
                    }
                    break;
                case Field::Message:
                case Field::Usage:
                    if (c == '{') {
                        ++i;
                        if (!object(f == Field::Message ? Ctx::Message : Ctx::Usage)) return false;
                        if (f == Field::Usage) out.has_usage = true;
                    } else if (c != 'n' || !null_token()) {
                        return false;
                    }
                    break;
                case Field::Input:
                case Field::Output:
                case Field::CacheCreation:
                case Field::CacheRead: {
                    if (c == 'n') {
                        if (!null_token()) return false;
                        break;
                    }
                    if (c == '"' || is_op(c)) return false;
                    bool plain = false;
                    std::uint64_t v = 0;
                    if (!scalar_token(pos[i++], &plain, &v) || !plain) return false;
                    if (f == Field::Input) out.input_tokens = v;
                    else if (f == Field::Output) out.output_tokens = v;
                    else if (f == Field::CacheCreation) out.cache_creation_tokens = v;
                    else out.cache_read_tokens = v;
                    break;
                }
            }
            if (i >= n) return false;
            const unsigned char sep = at(i++);
            if (sep == '}') break;
            if (sep != ',') return false;
        }
        --depth;
        return true;
    }
};

#if TW_SCANNER_X86
bool cpu_has_avx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul") &&
               __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt");
    }();
    return has;
}
#endif

}  // namespace

LineScanner::LineScanner() { positions_.resize(4096); }

LineScan LineScanner::scan_line(const char* data, std::size_t size, bool at_end) {
#if TW_SCANNER_X86
    if (!portable_ && cpu_has_avx2()) return scan_avx2(data, size, at_end);
#endif
    return scan_portable(data, size, at_end);
}

void LineScanner::walk(const char* data, LineScan& scan) {
    scan.verdict = ScanVerdict::Unsure;
    if (count_ == 0 || data[positions_[0]] != '{') return;
    ScannedLine out;
    Walker w{data, scan.length, positions_.data(), count_, out};
    w.i = 1;
    if (!w.object(Ctx::Record) || w.i != count_) return;
    scan.line = out;
    scan.verdict = ScanVerdict::Accepted;
}

// The plain byte-by-byte version: the reference for the vector one, and the path for machines
// without AVX2.
LineScan LineScanner::scan_portable(const char* data, std::size_t size, bool at_end) {
    LineScan scan;
    const void* nl = std::memchr(data, '\n', size);
    if (nl == nullptr && !at_end) return scan;
    scan.complete = true;
    scan.ends_with_line_feed = nl != nullptr;
    const std::size_t len = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) : size;
    scan.length = len;
    if (positions_.size() < len + 1) positions_.resize(len + 1);
    std::uint32_t* out = positions_.data();
    std::size_t count = 0;
    bool in_string = false;
    bool prev_scalar = false;
    bool ok = true;
    for (std::size_t k = 0; k < len && ok; ++k) {
        const auto c = static_cast<unsigned char>(data[k]);
        if (in_string) {
            if (c == '"') {
                in_string = false;
            } else if (c == '\\') {
                if (k + 1 >= len) {
                    ok = false;
                } else {
                    ++k;
                    ok = check_escape(data, len, k);
                }
            } else if (c < 0x20) {
                ok = false;
            }
            continue;
        }
        if (c == '"') {
            out[count++] = static_cast<std::uint32_t>(k);
            in_string = true;
            prev_scalar = false;
        } else if (is_op(c)) {
            out[count++] = static_cast<std::uint32_t>(k);
            prev_scalar = false;
        } else if (is_json_ws(c)) {
            prev_scalar = false;
        } else {
            if (c < 0x20 || c == '\\') ok = false;
            if (!prev_scalar) out[count++] = static_cast<std::uint32_t>(k);
            prev_scalar = true;
        }
    }
    scan.utf8 = text::is_valid_utf8(std::string_view(data, len));
    count_ = count;
    if (ok && !in_string) walk(data, scan);
    return scan;
}

#if TW_SCANNER_X86
#define TW_AVX2 __attribute__((target("avx2,bmi,pclmul,popcnt")))

namespace {

TW_AVX2 inline std::uint64_t prefix_xor(std::uint64_t x) {
    const __m128i r = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)),
                                           _mm_set1_epi8(static_cast<char>(0xFF)), 0);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(r));
}

// Characters preceded by an odd run of backslashes (the carry says whether the first character
// of this block is escaped by the previous block's tail). Shifting the backslashes by one and
// subtracting them turns every run into alternating bits that start on the run's own parity; an
// xor with the odd positions then leaves the escaped characters (and stray bits inside the runs,
// which the xor with the backslashes clears).
inline std::uint64_t find_escaped(std::uint64_t backslash, std::uint64_t& prev_escaped) {
    constexpr std::uint64_t odd_bits = 0xAAAAAAAAAAAAAAAAULL;
    const std::uint64_t potential = backslash & ~prev_escaped;  // a backslash that is itself escaped escapes nothing
    const std::uint64_t code = (((potential << 1) | odd_bits) - potential) ^ odd_bits;
    const std::uint64_t escaped = code ^ (backslash | prev_escaped);
    prev_escaped = (code & backslash) >> 63;
    return escaped;
}

TW_AVX2 inline std::uint64_t mask64(__m256i lo, __m256i hi) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(lo)) |
           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))) << 32);
}

TW_AVX2 inline __m256i table16(const unsigned char (&t)[16]) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
    return _mm256_broadcastsi128_si256(x);
}

TW_AVX2 inline std::uint64_t byte_mask(__m256i a, __m256i b, char c) {
    const __m256i v = _mm256_set1_epi8(c);
    return mask64(_mm256_cmpeq_epi8(a, v), _mm256_cmpeq_epi8(b, v));
}

// The UTF-8 check of 32 bytes after the 32 bytes in prev (lookup tables on the high and low
// nibbles of each byte and its predecessor; see Keiser and Lemire, "Validating UTF-8 in less
// than one instruction per byte").
constexpr unsigned char kTooShort = 1 << 0, kTooLong = 1 << 1, kOverlong3 = 1 << 2, kTooLarge = 1 << 3,
                        kSurrogate = 1 << 4, kOverlong2 = 1 << 5, kTooLarge1000 = 1 << 6, kOverlong4 = 1 << 6,
                        kTwoConts = 1 << 7;
constexpr unsigned char kCarry = kTooShort | kTooLong | kTwoConts;
constexpr unsigned char kByte1High[16] = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
    kTwoConts, kTwoConts, kTwoConts, kTwoConts,
    kTooShort | kOverlong2,
    kTooShort,
    kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
constexpr unsigned char kByte1Low[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4,
    kCarry | kOverlong2,
    kCarry,
    kCarry,
    kCarry | kTooLarge,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000};
constexpr unsigned char kByte2High[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooShort, kTooShort, kTooShort, kTooShort};
// The highest byte values that do not leave a sequence open at the end of a vector.
constexpr unsigned char kIncompleteMax[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0 - 1, 0xE0 - 1, 0xC0 - 1};

// Escape characters allowed after a backslash: " \ / b f n r t u, as a lookup on the low and the
// high nibble (each class bit stands for one high nibble: 2, 5, 6, 7).
constexpr unsigned char kEscapeLow[16] = {0, 0, 1 | 4 | 8, 0, 8, 8, 4, 0, 0, 0, 0, 0, 2, 0, 4, 1};
constexpr unsigned char kEscapeHigh[16] = {0, 0, 1, 0, 0, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0};
// The characters most often escaped, '"' '\\' 'n' 't', by low nibble (theirs differ); a byte is one
// of them when the entry for its low nibble equals it. Bytes from 0x80 look up 0 and never match;
// the unused entries hold a value with another low nibble.
constexpr unsigned char kCommonEscapes[16] = {0xFF, 0xFF, '"',  0xFF, 't',  0xFF, 0xFF, 0xFF,
                                              0xFF, 0xFF, 0xFF, 0xFF, '\\', 0xFF, 'n',  0x00};
// Operators by low nibble, compared with the byte | 0x20 (which folds '[' ']' onto '{' '}').
constexpr unsigned char kOperators[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ':', '{', ',', '}', 0, 0};

template <int N>
TW_AVX2 inline __m256i prev_bytes(__m256i input, __m256i prev) {
    return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev, input, 0x21), 16 - N);
}

struct Utf8State {
    __m256i prev;
    __m256i incomplete;
    __m256i error;
};

// The UTF-8 faults of the 32 bytes `input`, given the same bytes shifted by one, two and three
// (each shifted vector starts with the bytes before the input).
TW_AVX2 inline __m256i utf8_errors(__m256i input, __m256i prev1, __m256i prev2, __m256i prev3, __m256i t1h,
                                   __m256i t1l, __m256i t2h) {
    const __m256i low4 = _mm256_set1_epi8(0x0F);
    const __m256i b1h = _mm256_shuffle_epi8(t1h, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low4));
    const __m256i b1l = _mm256_shuffle_epi8(t1l, _mm256_and_si256(prev1, low4));
    const __m256i b2h = _mm256_shuffle_epi8(t2h, _mm256_and_si256(_mm256_srli_epi16(input, 4), low4));
    const __m256i special = _mm256_and_si256(_mm256_and_si256(b1h, b1l), b2h);
    const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m256i must23 = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    return _mm256_xor_si256(must23, special);
}

TW_AVX2 inline void utf8_vector(Utf8State& st, __m256i input, __m256i t1h, __m256i t1l, __m256i t2h) {
    st.error = _mm256_or_si256(st.error, utf8_errors(input, prev_bytes<1>(input, st.prev), prev_bytes<2>(input, st.prev),
                                                     prev_bytes<3>(input, st.prev), t1h, t1l, t2h));
    st.incomplete =
        _mm256_subs_epu8(input, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kIncompleteMax)));
    st.prev = input;
}

// The UTF-8 check of the 32 bytes at p, whose three predecessors are readable: the shifted
// inputs come straight from memory, which avoids the slow cross-lane shuffles.
TW_AVX2 inline __m256i utf8_error_at(const char* p, __m256i input, __m256i t1h, __m256i t1l, __m256i t2h) {
    return utf8_errors(input, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1)),
                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 2)),
                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 3)), t1h, t1l, t2h);
}

// Escape characters that are not allowed after a backslash, among the escaped positions.
TW_AVX2 inline std::uint64_t bad_escapes(__m256i a, __m256i b, __m256i esc_low, __m256i esc_high) {
    const __m256i low4 = _mm256_set1_epi8(0x0F);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i va = _mm256_and_si256(_mm256_shuffle_epi8(esc_low, _mm256_and_si256(a, low4)),
                                        _mm256_shuffle_epi8(esc_high, _mm256_and_si256(_mm256_srli_epi16(a, 4), low4)));
    const __m256i vb = _mm256_and_si256(_mm256_shuffle_epi8(esc_low, _mm256_and_si256(b, low4)),
                                        _mm256_shuffle_epi8(esc_high, _mm256_and_si256(_mm256_srli_epi16(b, 4), low4)));
    return mask64(_mm256_cmpeq_epi8(va, zero), _mm256_cmpeq_epi8(vb, zero));
}

// Bytes whose value minus `low` is at most `span` (an unsigned range test).
TW_AVX2 inline __m256i in_range(__m256i x, char low, char span) {
    const __m256i d = _mm256_sub_epi8(x, _mm256_set1_epi8(low));
    return _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(span)), d);
}

// Faults among the escapes of a block (escaped: the characters that follow a backslash): a
// character that may not be escaped, a \u not followed by four hex digits, or a surrogate
// escape (left to the typed reader, which pairs them up). `limit` bounds the bytes readable
// from data (the line's end, or the end of the data while it is not known).
TW_AVX2 inline std::uint64_t escape_faults(const char* data, std::size_t limit, std::size_t base, __m256i a,
                                           __m256i b, std::uint64_t escaped, __m256i esc_low, __m256i esc_high) {
    std::uint64_t fault = escaped & bad_escapes(a, b, esc_low, esc_high);
    std::uint64_t u = escaped & byte_mask(a, b, 'u');
    if (u == 0) return fault;
    // Escapes whose four digits reach past the block are checked one by one.
    std::uint64_t near_end = u & (0xFULL << 60);
    while (near_end != 0) {
        const std::size_t p = base + static_cast<std::size_t>(__builtin_ctzll(near_end));
        near_end &= near_end - 1;
        if (!check_escape(data, limit, p)) fault |= 1;
    }
    u &= ~(0xFULL << 60);
    const __m256i lower_a = _mm256_or_si256(a, _mm256_set1_epi8(0x20));
    const __m256i lower_b = _mm256_or_si256(b, _mm256_set1_epi8(0x20));
    const __m256i letter_a = in_range(lower_a, 'a', 5);
    const __m256i letter_b = in_range(lower_b, 'a', 5);
    const std::uint64_t hex = mask64(_mm256_or_si256(in_range(a, '0', 9), letter_a),
                                     _mm256_or_si256(in_range(b, '0', 9), letter_b));
    // Surrogates: D800..DFFF, a 'd' then one of 8..9, a..f.
    const std::uint64_t d = mask64(_mm256_cmpeq_epi8(lower_a, _mm256_set1_epi8('d')),
                                   _mm256_cmpeq_epi8(lower_b, _mm256_set1_epi8('d')));
    const std::uint64_t high_digit = mask64(_mm256_or_si256(in_range(a, '8', 1), letter_a),
                                            _mm256_or_si256(in_range(b, '8', 1), letter_b));
    const std::uint64_t digits = (u << 1) | (u << 2) | (u << 3) | (u << 4);
    fault |= digits & ~hex;
    fault |= (((u << 1) & d) << 1) & high_digit;
    return fault;
}

// Blocks that lie wholly inside one string which goes on past them: no quote that ends the
// string, no control character. Such blocks make up most of a transcript (message texts, tool
// output), so they get loops of their own with little state: escapes and UTF-8 are checked,
// nothing else can happen. Both return the offset of the first block they did not take (the
// general path starts over there), with the escape carry, the fault flag and the UTF-8 state
// updated. Called after at least one block of the line (base >= 64), so the three bytes before
// any block taken are readable.
//
// Control characters can only stand in a string as a fault or as the line feed that ends the
// line, so the quick loop only notes whether it met one and may run past the line's end; the
// caller then starts over with the careful loop, which stops at every one of them, escaped or
// not (a line feed after a backslash still ends the line).

// After a string loop that took the blocks up to `base`: the UTF-8 state the general path goes
// on from, the faults found and the last vector taken with what it leaves open. (A sequence the
// general path had left open before the loop was checked against its continuation by the first
// block's check, which reads the bytes before it.)
TW_AVX2 inline void hand_back_utf8(const char* data, std::size_t base, __m256i utf8_error, Utf8State& utf8) {
    const __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + base - 32));
    utf8.error = _mm256_or_si256(utf8.error, utf8_error);
    utf8.incomplete = _mm256_subs_epu8(last, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kIncompleteMax)));
    utf8.prev = last;
}

// The careful loop: everything per block, branch-free except the exit and the rare escapes.
TW_AVX2 __attribute__((noinline)) std::size_t string_blocks_careful(const char* data, std::size_t size, std::size_t base,
                                                                    std::uint64_t& prev_escaped_io, std::uint64_t& error_io,
                                                                    Utf8State& utf8_io) {
    const __m256i t1h = table16(kByte1High);
    const __m256i t1l = table16(kByte1Low);
    const __m256i t2h = table16(kByte2High);
    const __m256i esc_low = table16(kEscapeLow);
    const __m256i esc_high = table16(kEscapeHigh);
    const __m256i v_1f = _mm256_set1_epi8(0x1F);
    const __m256i v_quote = _mm256_set1_epi8('"');
    const __m256i v_backslash = _mm256_set1_epi8('\\');
    const __m256i common_escapes = table16(kCommonEscapes);
    std::uint64_t prev_escaped = prev_escaped_io;
    std::uint64_t error = 0;
    __m256i utf8_error = _mm256_setzero_si256();
    const std::size_t start = base;
    while (size - base >= 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + base));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + base + 32));
        // An unescaped quote ends the loop, and so does every control character (bytes up to
        // 0x1F), escaped or not: a line feed ends the line whatever stands before it, and the
        // general path, which finds the line's end, must take the block that holds it.
        const std::uint64_t quote = mask64(_mm256_cmpeq_epi8(a, v_quote), _mm256_cmpeq_epi8(b, v_quote));
        const std::uint64_t control = mask64(_mm256_cmpeq_epi8(_mm256_min_epu8(a, v_1f), a),
                                             _mm256_cmpeq_epi8(_mm256_min_epu8(b, v_1f), b));
        const std::uint64_t backslash =
            mask64(_mm256_cmpeq_epi8(a, v_backslash), _mm256_cmpeq_epi8(b, v_backslash));
        std::uint64_t next_escaped = prev_escaped;
        const std::uint64_t escaped = find_escaped(backslash, next_escaped);
        if (((quote & ~escaped) | control) != 0) break;  // the string ends in this block (or a fault)
        // Most escapes are \n, \t, \" and \\; only blocks with other escapes need the full check.
        const std::uint64_t common = mask64(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(common_escapes, a), a),
                                            _mm256_cmpeq_epi8(_mm256_shuffle_epi8(common_escapes, b), b));
        if ((escaped & ~common) != 0) error |= escape_faults(data, size, base, a, b, escaped, esc_low, esc_high);
        utf8_error = _mm256_or_si256(utf8_error, utf8_error_at(data + base, a, t1h, t1l, t2h));
        utf8_error = _mm256_or_si256(utf8_error, utf8_error_at(data + base + 32, b, t1h, t1l, t2h));
        prev_escaped = next_escaped;
        base += 64;
    }
    if (base != start) hand_back_utf8(data, base, utf8_error, utf8_io);
    prev_escaped_io = prev_escaped;
    error_io |= error;
    return base;
}

// The quick loop takes blocks in groups of up to 32 and checks UTF-8 and the rarer escapes after
// each group, from lists the loop writes without branches: the 32-byte vectors that need the
// UTF-8 check, and the blocks with escapes other than the common ones. Text mixes ASCII and other
// characters, and common and rare escapes, too irregularly for a branch per block to be
// predicted; the lists cost a mispredicted exit per group.
TW_AVX2 __attribute__((noinline)) std::size_t string_blocks_quick(const char* data, std::size_t size, std::size_t base,
                                                                  std::uint64_t& prev_escaped_io, std::uint64_t& error_io,
                                                                  Utf8State& utf8_io, bool& met_control) {
    constexpr std::size_t kGroup = 32;  // blocks
    const __m256i t1h = table16(kByte1High);
    const __m256i t1l = table16(kByte1Low);
    const __m256i t2h = table16(kByte2High);
    const __m256i v_quote = _mm256_set1_epi8('"');
    const __m256i v_backslash = _mm256_set1_epi8('\\');
    const __m256i common_escapes = table16(kCommonEscapes);
    std::uint64_t prev_escaped = prev_escaped_io;
    unsigned ok = 1;  // no rare escape was invalid
    __m256i utf8_error = _mm256_setzero_si256();
    std::uint32_t ends_high = 0;  // the last vector taken ends in a byte from 0x80
    __m256i lowest = _mm256_set1_epi8(static_cast<char>(0xFF));  // the smallest byte taken
    const std::size_t start = base;
    // Offsets from the group's start: of the vectors to check (the run's first vector always:
    // it meets what the general path left open before it), and of the blocks with rare escapes,
    // with those escapes, one position each.
    std::uint32_t vectors[2 * kGroup + 1];
    std::uint32_t rare_blocks[kGroup];
    std::uint64_t rare_of[kGroup];
    std::uint32_t rare_positions[kGroup * 32 + 4];  // at most every second byte is escaped
    bool ended = false;
    while (!ended && size - base >= 64) {
        const std::size_t group = base;
        const std::size_t blocks = std::min<std::size_t>(kGroup, (size - base) / 64);
        const std::size_t group_end = base + 64 * blocks;
        std::uint32_t n_vectors = 0;
        std::uint32_t n_rare = 0;
        if (group == start) vectors[n_vectors++] = 0;
        const char* const gp = data + group;
        const auto group_bytes = static_cast<std::uint32_t>(group_end - group);
        std::uint32_t at = 0;
        for (; at < group_bytes; at += 64) {
            // Ask for the text 4 KiB ahead: the checks after each group leave the memory idle.
            _mm_prefetch(gp + at + 4096, _MM_HINT_T0);
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gp + at));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gp + at + 32));
            const std::uint64_t stop = mask64(_mm256_cmpeq_epi8(a, v_quote), _mm256_cmpeq_epi8(b, v_quote));
            const std::uint64_t backslash =
                mask64(_mm256_cmpeq_epi8(a, v_backslash), _mm256_cmpeq_epi8(b, v_backslash));
            std::uint64_t next_escaped = prev_escaped;
            const std::uint64_t escaped = find_escaped(backslash, next_escaped);
            if ((stop & ~escaped) != 0) {  // the string ends in this block: the general path takes it
                ended = true;
                break;
            }
            prev_escaped = next_escaped;
            lowest = _mm256_min_epu8(lowest, _mm256_min_epu8(a, b));
            // Most escapes are \n, \t, \" and \\; the others are listed for the full check.
            const std::uint64_t common = mask64(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(common_escapes, a), a),
                                                _mm256_cmpeq_epi8(_mm256_shuffle_epi8(common_escapes, b), b));
            const std::uint64_t rare = escaped & ~common;
            rare_blocks[n_rare] = at;
            rare_of[n_rare] = rare;
            n_rare += rare != 0 ? 1 : 0;
            // A vector is checked when it holds a byte from 0x80, or when the vector before it
            // ends in one: only then can a sequence be left open across the border, and the
            // check of the following vector finds it cut short.
            const auto high_a = static_cast<std::uint32_t>(_mm256_movemask_epi8(a));
            const auto high_b = static_cast<std::uint32_t>(_mm256_movemask_epi8(b));
            vectors[n_vectors] = at;
            n_vectors += (high_a | ends_high) != 0 ? 1 : 0;
            vectors[n_vectors] = at + 32;
            n_vectors += (high_b | (high_a >> 31)) != 0 ? 1 : 0;
            ends_high = high_b >> 31;
        }
        base = group + at;
        for (std::uint32_t k = 0; k < n_vectors; ++k) {
            const char* p = data + group + vectors[k];
            utf8_error = _mm256_or_si256(
                utf8_error, utf8_error_at(p, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), t1h, t1l, t2h));
        }
        // Rare escapes come one or two to a block: their positions are listed (four written at a
        // time whatever the count, so that the count needs no branch) and checked one by one.
        std::uint32_t listed = 0;
        for (std::uint32_t k = 0; k < n_rare; ++k) {
            std::uint64_t rare = rare_of[k];
            const std::uint32_t at = rare_blocks[k];
            const auto count = static_cast<std::uint32_t>(__builtin_popcountll(rare));
            std::uint32_t* out = rare_positions + listed;
            for (int j = 0; j < 4; ++j) {
                out[j] = at + static_cast<std::uint32_t>(__builtin_ctzll(rare | (1ULL << 63)));
                rare &= rare - 1;
            }
            for (std::uint32_t j = 4; j < count; ++j) {
                out[j] = at + static_cast<std::uint32_t>(__builtin_ctzll(rare));
                rare &= rare - 1;
            }
            listed += count;
        }
        for (std::uint32_t k = 0; k < listed; ++k) ok &= escape_ok(data, size, group + rare_positions[k]);
    }
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(lowest, _mm256_set1_epi8(0x1F)), lowest)) != 0) {
        met_control = true;
        return start;  // nothing taken: the careful loop starts over
    }
    if (base != start) hand_back_utf8(data, base, utf8_error, utf8_io);
    prev_escaped_io = prev_escaped;
    error_io |= ok ^ 1u;
    return base;
}

// The quick loop first; once it has met a control character in a line, only the careful one
// for the rest of that line: the quick one would otherwise run ahead over the same bytes from
// every later string of the line (a line cut short by zeros or binary garbage has a string that
// never closes at every block), which makes such a line quadratic.
TW_AVX2 inline std::size_t string_blocks(const char* data, std::size_t size, std::size_t base,
                                         std::uint64_t& prev_escaped, std::uint64_t& error, Utf8State& utf8,
                                         bool& met_control) {
    if (!met_control) {
        const std::size_t next = string_blocks_quick(data, size, base, prev_escaped, error, utf8, met_control);
        if (!met_control) return next;
    }
    return string_blocks_careful(data, size, base, prev_escaped, error, utf8);
}

}  // namespace

TW_AVX2 LineScan LineScanner::scan_avx2(const char* data, std::size_t size, bool at_end) {
    LineScan scan;
    std::size_t count = 0;
    std::uint64_t prev_escaped = 0;
    std::uint64_t prev_in_string = 0;
    std::uint64_t prev_scalar = 0;
    std::uint64_t error = 0;
    Utf8State utf8{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    bool met_control = false;  // the quick string loop has met a control character in this line
    // The block before lay wholly inside a string: only then do the string loops take over. A
    // string that merely crosses into the next block (ids, paths, short texts) mostly ends there,
    // and the general path takes that block for less than entering and leaving a string loop.
    bool long_string = false;

    const __m256i t1h = table16(kByte1High);
    const __m256i t1l = table16(kByte1Low);
    const __m256i t2h = table16(kByte2High);
    const __m256i esc_low = table16(kEscapeLow);
    const __m256i esc_high = table16(kEscapeHigh);
    const __m256i operators = table16(kOperators);
    const __m256i v_20 = _mm256_set1_epi8(0x20);

    alignas(32) unsigned char tail[64];
    std::size_t end = 0;  // the line's length, once known
    for (std::size_t base = 0;; base += 64) {
        if (long_string && size - base >= 64) {
            base = string_blocks(data, size, base, prev_escaped, error, utf8, met_control);
            prev_scalar = 0;
        }
        __m256i a, b;
        std::uint64_t valid = ~0ULL;
        bool last = false;
        std::size_t len = 64;
        // Bytes below 0x20 and bytes from 0x80 (a signed comparison), and the latter alone.
        std::uint64_t low_or_high, high;
        if (size - base >= 64) {
            a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + base));
            b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + base + 32));
            low_or_high = mask64(_mm256_cmpgt_epi8(v_20, a), _mm256_cmpgt_epi8(v_20, b));
            high = mask64(a, b);
            if ((low_or_high & ~high) != 0) {
                const std::uint64_t lf = byte_mask(a, b, '\n');
                if (lf != 0) {
                    len = static_cast<std::size_t>(__builtin_ctzll(lf));
                    last = true;
                    scan.ends_with_line_feed = true;
                }
            }
        } else {
            const std::size_t rem = size - base;
            std::memset(tail, 0, sizeof tail);
            std::memcpy(tail, data + base, rem);
            a = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
            b = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail + 32));
            const std::uint64_t lf = byte_mask(a, b, '\n') & ((1ULL << rem) - 1);
            if (lf != 0) {
                len = static_cast<std::size_t>(__builtin_ctzll(lf));
                scan.ends_with_line_feed = true;
            } else if (!at_end) {
                return scan;  // incomplete: the caller brings more data
            } else {
                len = rem;
            }
            last = true;
        }
        if (last) {
            // The final block: only the line's own bytes, zeros after them (ASCII for the UTF-8
            // check, outside `valid` for everything else).
            std::memset(tail, 0, sizeof tail);
            std::memcpy(tail, data + base, len);
            a = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
            b = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail + 32));
            valid = len == 64 ? ~0ULL : (1ULL << len) - 1;
            low_or_high = mask64(_mm256_cmpgt_epi8(v_20, a), _mm256_cmpgt_epi8(v_20, b)) & valid;
            high = mask64(a, b);
            end = base + len;
        }
        const std::uint64_t ctrl = low_or_high & ~high;

        const std::uint64_t quote = byte_mask(a, b, '"') & valid;
        const std::uint64_t backslash = byte_mask(a, b, '\\') & valid;
        std::uint64_t escaped = 0;
        if ((backslash | prev_escaped) != 0) escaped = find_escaped(backslash, prev_escaped) & valid;
        const std::uint64_t real_quote = quote & ~escaped;

        if (escaped != 0) {
            error |= escape_faults(data, last ? end : size, base, a, b, escaped, esc_low, esc_high);
        }
        if (high != 0) {
            utf8_vector(utf8, a, t1h, t1l, t2h);
            utf8_vector(utf8, b, t1h, t1l, t2h);
        } else {
            utf8.error = _mm256_or_si256(utf8.error, utf8.incomplete);
            utf8.incomplete = _mm256_setzero_si256();
            utf8.prev = b;
        }

        if ((prev_in_string & ~(real_quote | ctrl)) == ~0ULL) {
            // The whole block lies inside one string that goes on: no structure, and its
            // backslashes are escapes (checked above).
            prev_scalar = 0;
            long_string = true;
            if (last) break;
            continue;
        }

        long_string = false;
        if (positions_.size() < count + 64) positions_.resize(positions_.size() * 2 + 64);
        std::uint64_t ws = byte_mask(a, b, ' ') | ~valid;
        const std::uint64_t op =
            mask64(_mm256_cmpeq_epi8(_mm256_or_si256(a, v_20), _mm256_shuffle_epi8(operators, a)),
                   _mm256_cmpeq_epi8(_mm256_or_si256(b, v_20), _mm256_shuffle_epi8(operators, b))) &
            valid & ~ctrl;
        if (ctrl != 0) {
            // Tab and carriage return are white space between values; every other control
            // character, and any of them inside a string, is a fault.
            const std::uint64_t tab_cr = (byte_mask(a, b, '\t') | byte_mask(a, b, '\r')) & valid;
            ws |= tab_cr;
            error |= ctrl & ~tab_cr;
        }
        const std::uint64_t in_string = prefix_xor(real_quote) ^ prev_in_string;
        prev_in_string = static_cast<std::uint64_t>(static_cast<std::int64_t>(in_string) >> 63);
        error |= (backslash & ~in_string) | (ctrl & in_string);

        const std::uint64_t scalar = ~(ws | op | real_quote | in_string);
        const std::uint64_t scalar_start = scalar & ~((scalar << 1) | prev_scalar);
        prev_scalar = scalar >> 63;
        // Operators and the starts of strings and scalars (a quote that opens a string lies
        // inside it, one that closes it does not).
        std::uint64_t structural = (op & ~in_string) | (real_quote & in_string) | scalar_start;
        std::uint32_t* out = positions_.data() + count;
        const auto base32 = static_cast<std::uint32_t>(base);
        while (structural != 0) {
            *out++ = base32 + static_cast<std::uint32_t>(__builtin_ctzll(structural));
            structural &= structural - 1;
        }
        count = static_cast<std::size_t>(out - positions_.data());
        if (last) break;
    }
    utf8.error = _mm256_or_si256(utf8.error, utf8.incomplete);

    scan.complete = true;
    scan.length = end;
    scan.utf8 = _mm256_testz_si256(utf8.error, utf8.error) != 0;
    count_ = count;
    if (error == 0 && prev_in_string == 0) walk(data, scan);
    return scan;
}
#else
LineScan LineScanner::scan_avx2(const char* data, std::size_t size, bool at_end) {
    return scan_portable(data, size, at_end);
}
#endif

}  // namespace tw::usage_stats
