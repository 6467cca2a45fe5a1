#include "usage_stats/line_scanner.hpp"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TW_SCANNER_X86 1
#endif

namespace tw::usage {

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
    bool delimiter[256]{};  // ends a scalar token: white space, an operator or a quote
    constexpr Tables() {
        for (int c = 0; c < 256; ++c) {
            const auto u = static_cast<unsigned char>(c);
            escape[c] = escape_class(u);
            delimiter[c] = is_json_ws(u) || is_op(u) || u == '"';
        }
    }
};
constexpr Tables kTables;

// Checks the escape whose character (after the backslash) stands at p. Returns false when the
// escape is invalid or is a surrogate escape (left to the typed reader, which checks pairs).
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

// ---- the walk over the structural positions ----

enum class Ctx : unsigned char { Other, Record, Message, Usage };

enum class Field : unsigned char {
    None, Type, Timestamp, Message, Usage, Input, Output, CacheCreation, CacheRead
};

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

    // The scalar token starting at byte p: [p, end).
    std::size_t token_end(std::size_t p) const {
        std::size_t e = p;
        while (e < size && !kTables.delimiter[static_cast<unsigned char>(d[e])]) ++e;
        return e;
    }

    // Validates a literal or number token. For a plain unsigned integer, sets *plain and *value
    // (overflow makes the token unsure). Numbers that could overflow a double are unsure too.
    bool scalar_token(std::size_t p, bool* plain, std::uint64_t* value) const {
        const std::size_t e = token_end(p);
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

    // A string value at pos[i] (an opening quote) and its closing quote at pos[i + 1].
    bool string_at(std::string_view* content) {
        if (i + 1 >= n) return false;
        const std::size_t open = pos[i];
        const std::size_t close = pos[i + 1];
        i += 2;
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
                // A key written with escapes could name a field: let the typed reader compare.
                if (std::memchr(key.data(), '\\', key.size()) != nullptr) return false;
                f = classify(ctx, key);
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
                    if (!value_generic()) return false;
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
                        if (std::memchr(ts.data(), '\\', ts.size()) != nullptr) return false;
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
               __builtin_cpu_supports("bmi");
    }();
    return has;
}
#endif

}  // namespace

LineScanner::LineScanner() { positions_.resize(4096); }

bool LineScanner::index_structure(const char* data, std::size_t size, bool& non_ascii) {
    if (positions_.size() < size + 1) positions_.resize(size + 1 + size / 2);
    count_ = 0;
    unsure_ = false;
#if TW_SCANNER_X86
    if (!portable_ && cpu_has_avx2()) return index_structure_avx2(data, size, non_ascii);
#endif
    return index_structure_portable(data, size, non_ascii);
}

// The plain byte-by-byte lexer: the reference for the vector version.
bool LineScanner::index_structure_portable(const char* data, std::size_t size, bool& non_ascii) {
    std::uint32_t* out = positions_.data();
    std::size_t count = 0;
    bool in_string = false;
    bool prev_scalar = false;
    bool high = false;
    for (std::size_t k = 0; k < size; ++k) {
        const auto c = static_cast<unsigned char>(data[k]);
        if (c >= 0x80) high = true;
        if (in_string) {
            if (c == '"') {
                out[count++] = static_cast<std::uint32_t>(k);
                in_string = false;
            } else if (c == '\\') {
                if (k + 1 >= size) return false;
                ++k;
                if (static_cast<unsigned char>(data[k]) >= 0x80) high = true;
                if (!check_escape(data, size, k)) return false;
            } else if (c < 0x20) {
                return false;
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
            if (c < 0x20 || c == '\\') return false;
            if (!prev_scalar) out[count++] = static_cast<std::uint32_t>(k);
            prev_scalar = true;
        }
    }
    non_ascii = high;
    count_ = count;
    return !in_string;
}

#if TW_SCANNER_X86
namespace {

__attribute__((target("avx2,bmi,pclmul"))) inline std::uint64_t prefix_xor(std::uint64_t x) {
    const __m128i r = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)),
                                           _mm_set1_epi8(static_cast<char>(0xFF)), 0);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(r));
}

// Characters preceded by an odd run of backslashes (the carry says whether the first character
// of this block is escaped by the previous block's tail).
inline std::uint64_t find_escaped(std::uint64_t backslash, std::uint64_t& prev_escaped) {
    backslash &= ~prev_escaped;
    const std::uint64_t follows_escape = backslash << 1 | prev_escaped;
    constexpr std::uint64_t even_bits = 0x5555555555555555ULL;
    const std::uint64_t odd_sequence_starts = backslash & ~even_bits & ~follows_escape;
    std::uint64_t sequences_starting_on_even_bits = 0;
    prev_escaped = __builtin_add_overflow(odd_sequence_starts, backslash, &sequences_starting_on_even_bits) ? 1 : 0;
    const std::uint64_t invert_mask = sequences_starting_on_even_bits << 1;
    return (even_bits ^ invert_mask) & follows_escape;
}

__attribute__((target("avx2,bmi,pclmul"))) inline std::uint64_t mask64(__m256i lo, __m256i hi) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(lo)) |
           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))) << 32);
}

}  // namespace

__attribute__((target("avx2,bmi,pclmul"))) bool LineScanner::index_structure_avx2(const char* data,
                                                                                  std::size_t size,
                                                                                  bool& non_ascii) {
    std::uint32_t* out = positions_.data();
    std::size_t count = 0;
    std::uint64_t prev_escaped = 0;
    std::uint64_t prev_in_string = 0;
    std::uint64_t prev_scalar = 0;
    std::uint64_t error = 0;
    std::uint64_t high_seen = 0;

    const __m256i v_quote = _mm256_set1_epi8('"');
    const __m256i v_backslash = _mm256_set1_epi8('\\');
    const __m256i v_1f = _mm256_set1_epi8(0x1F);
    const __m256i v_space = _mm256_set1_epi8(' ');
    const __m256i v_tab = _mm256_set1_epi8('\t');
    const __m256i v_cr = _mm256_set1_epi8('\r');
    const __m256i v_lf = _mm256_set1_epi8('\n');
    const __m256i v_20 = _mm256_set1_epi8(0x20);
    const __m256i v_lbrace = _mm256_set1_epi8('{');  // with 0x20 or-ed in: '{' and '['
    const __m256i v_rbrace = _mm256_set1_epi8('}');  // with 0x20 or-ed in: '}' and ']'
    const __m256i v_colon = _mm256_set1_epi8(':');
    const __m256i v_comma = _mm256_set1_epi8(',');

    for (std::size_t base = 0; base < size; base += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + base));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + base + 32));
        const std::uint64_t valid = size - base >= 64 ? ~0ULL : (1ULL << (size - base)) - 1;

        const std::uint64_t quote = mask64(_mm256_cmpeq_epi8(a, v_quote), _mm256_cmpeq_epi8(b, v_quote)) & valid;
        const std::uint64_t backslash =
            mask64(_mm256_cmpeq_epi8(a, v_backslash), _mm256_cmpeq_epi8(b, v_backslash)) & valid;
        const std::uint64_t ctrl = mask64(_mm256_cmpeq_epi8(_mm256_min_epu8(a, v_1f), a),
                                          _mm256_cmpeq_epi8(_mm256_min_epu8(b, v_1f), b)) &
                                   valid;
        const __m256i ws_a = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(a, v_space), _mm256_cmpeq_epi8(a, v_tab)),
            _mm256_or_si256(_mm256_cmpeq_epi8(a, v_cr), _mm256_cmpeq_epi8(a, v_lf)));
        const __m256i ws_b = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(b, v_space), _mm256_cmpeq_epi8(b, v_tab)),
            _mm256_or_si256(_mm256_cmpeq_epi8(b, v_cr), _mm256_cmpeq_epi8(b, v_lf)));
        const std::uint64_t ws = (mask64(ws_a, ws_b) & valid) | ~valid;
        const __m256i a20 = _mm256_or_si256(a, v_20);
        const __m256i b20 = _mm256_or_si256(b, v_20);
        const __m256i op_a = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(a20, v_lbrace), _mm256_cmpeq_epi8(a20, v_rbrace)),
            _mm256_or_si256(_mm256_cmpeq_epi8(a, v_colon), _mm256_cmpeq_epi8(a, v_comma)));
        const __m256i op_b = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(b20, v_lbrace), _mm256_cmpeq_epi8(b20, v_rbrace)),
            _mm256_or_si256(_mm256_cmpeq_epi8(b, v_colon), _mm256_cmpeq_epi8(b, v_comma)));
        const std::uint64_t op = mask64(op_a, op_b) & valid;
        high_seen |= mask64(a, b) & valid;

        const std::uint64_t escaped = find_escaped(backslash, prev_escaped) & valid;
        const std::uint64_t real_quote = quote & ~escaped;
        const std::uint64_t in_string = prefix_xor(real_quote) ^ prev_in_string;
        prev_in_string = static_cast<std::uint64_t>(static_cast<std::int64_t>(in_string) >> 63);

        // Control characters inside strings, or outside strings where they are not white space;
        // backslashes outside strings.
        error |= (ctrl & (in_string | ~ws)) | (backslash & ~in_string);

        std::uint64_t esc = escaped & in_string;
        while (esc != 0) {
            const std::size_t p = base + static_cast<std::size_t>(__builtin_ctzll(esc));
            esc &= esc - 1;
            if (!check_escape(data, size, p)) return false;
        }

        const std::uint64_t scalar = ~(ws | op | real_quote | in_string);
        const std::uint64_t scalar_start = scalar & ~((scalar << 1) | prev_scalar);
        prev_scalar = scalar >> 63;
        std::uint64_t structural = (op & ~in_string) | real_quote | scalar_start;
        while (structural != 0) {
            out[count++] = static_cast<std::uint32_t>(base + static_cast<std::size_t>(__builtin_ctzll(structural)));
            structural &= structural - 1;
        }
    }
    non_ascii = high_seen != 0;
    count_ = count;
    return error == 0 && prev_in_string == 0;
}
#else
bool LineScanner::index_structure_avx2(const char* data, std::size_t size, bool& non_ascii) {
    return index_structure_portable(data, size, non_ascii);
}
#endif

ScanVerdict LineScanner::scan_padded(const char* data, std::size_t size, ScannedLine& out) {
    out = ScannedLine{};
    bool non_ascii = false;
    const bool ok = index_structure(data, size, non_ascii);
    out.non_ascii = non_ascii;
    if (!ok || count_ == 0 || data[positions_[0]] != '{') return ScanVerdict::Unsure;
    Walker w{data, size, positions_.data(), count_, out};
    w.i = 1;
    if (!w.object(Ctx::Record) || w.i != count_) {
        const bool keep = out.non_ascii;
        out = ScannedLine{};
        out.non_ascii = keep;
        return ScanVerdict::Unsure;
    }
    return ScanVerdict::Accepted;
}

ScanVerdict LineScanner::scan(std::string_view line, ScannedLine& out) {
    padded_.assign(line.data(), line.size());
    padded_.append(kScanPadding, '\0');
    const ScanVerdict v = scan_padded(padded_.data(), line.size(), out);
    return v;
}

}  // namespace tw::usage
