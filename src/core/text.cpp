#include "core/text.hpp"

#include <cstdint>
#include <cstring>

namespace tw::text {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there do not start a
// valid sequence. When 0 is returned, *bad is set to the length of the maximal invalid subpart
// (the longest prefix of a valid sequence present), at least 1.
std::size_t sequence_length(const unsigned char* s, std::size_t n, std::size_t i, std::size_t* bad) {
    const unsigned char b = s[i];
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 3;
        if (b == 0xE0) lo = 0xA0;       // no overlong forms
        else if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 4;
        if (b == 0xF0) lo = 0x90;       // no overlong forms
        else if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        *bad = 1;
        return 0;
    }
    std::size_t k = 1;
    for (; k < need; ++k) {
        if (i + k >= n) break;
        const unsigned char c = s[i + k];
        const unsigned char l = (k == 1) ? lo : 0x80;
        const unsigned char h = (k == 1) ? hi : 0xBF;
        if (c < l || c > h) break;
    }
    if (k == need) return need;
    *bad = k;
    return 0;
}

// Advances over a run of ASCII bytes, eight at a time where possible.
std::size_t skip_ascii(const unsigned char* s, std::size_t n, std::size_t i) {
    while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, s + i, 8);
        if (w & 0x8080808080808080ULL) break;
        i += 8;
    }
    while (i < n && s[i] < 0x80) ++i;
    return i;
}

void append_hex(std::string& out, unsigned v, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char buf[8];
    int k = 0;
    do {
        buf[k++] = digits[v & 0xF];
        v >>= 4;
    } while (v != 0);
    while (k > 0) out.push_back(buf[--k]);
}

}  // namespace

bool is_valid_utf8(std::string_view sv) {
    const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
    const std::size_t n = sv.size();
    std::size_t i = 0;
    while (i < n) {
        i = skip_ascii(s, n, i);
        if (i >= n) break;
        std::size_t bad = 0;
        const std::size_t len = sequence_length(s, n, i, &bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view sv) {
    if (is_valid_utf8(sv)) return std::string(sv);
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
    const std::size_t n = sv.size();
    std::string out;
    out.reserve(n + 16);
    std::size_t i = 0;
    while (i < n) {
        const std::size_t start = i;
        i = skip_ascii(s, n, i);
        while (i < n) {
            std::size_t bad = 0;
            const std::size_t len = sequence_length(s, n, i, &bad);
            if (len == 0) break;
            i += len;
        }
        out.append(sv.data() + start, i - start);
        if (i < n) {
            std::size_t bad = 0;
            (void)sequence_length(s, n, i, &bad);
            out.append(kReplacement, 3);
            i += bad;
        }
    }
    return out;
}

std::string os_error(int errnum) {
    char buf[256];
    buf[0] = '\0';
    // Works with both the GNU (char*) and the XSI (int) form of strerror_r.
    struct Pick {
        static const char* from(char* result, const char*) { return result; }
        static const char* from(int, const char* b) { return b; }
    };
    const char* msg = Pick::from(strerror_r(errnum, buf, sizeof buf), buf);
    std::string out = (msg != nullptr && *msg != '\0') ? msg : "Unknown error " + std::to_string(errnum);
    out += " (os error ";
    out += std::to_string(errnum);
    out += ")";
    return out;
}

std::string debug_quoted(std::string_view sv) {
    const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
    const std::size_t n = sv.size();
    std::string out;
    out.reserve(n + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            switch (b) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (b < 0x20 || b == 0x7F) {
                        out += "\\u{";
                        append_hex(out, b, false);
                        out += "}";
                    } else {
                        out.push_back(static_cast<char>(b));
                    }
            }
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t len = sequence_length(s, n, i, &bad);
        if (len == 0) {
            // Bytes that are not UTF-8 are shown as hexadecimal escapes, one per byte.
            for (std::size_t k = 0; k < bad; ++k) {
                out += "\\x";
                if (s[i + k] < 0x10) out.push_back('0');
                append_hex(out, s[i + k], true);
            }
            i += bad;
            continue;
        }
        if (len == 2 && b == 0xC2 && s[i + 1] <= 0x9F) {
            // C1 control characters U+0080..U+009F.
            out += "\\u{";
            append_hex(out, s[i + 1], false);
            out += "}";
        } else {
            out.append(sv.data() + i, len);
        }
        i += len;
    }
    out.push_back('"');
    return out;
}

}  // namespace tw::text
