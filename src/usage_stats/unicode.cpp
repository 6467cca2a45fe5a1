/*
 * Trims Unicode white space from both ends of UTF-8 text and tests for blankness, one code point
 * at a time. The trimmed result is a view into the caller's buffer, which must outlive it.
 */
#include "usage_stats/unicode.hpp"

#include <cstddef>

namespace tw::usage_stats {

namespace {

// Decodes the code point at s[i] and advances i; invalid bytes decode as U+FFFD, one byte each.
char32_t decode_at(std::string_view s, std::size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    const int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A stray continuation byte or a sequence cut short by the end advances one byte, so callers'
    // loops still progress.
    if (len == 1 || i + static_cast<std::size_t>(len) > s.size()) {
        ++i;
        return 0xFFFD;
    }
    // For E3 80 80, cp goes 0x3, 0xC0, 0x3000, the ideographic space.
    char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    i += static_cast<std::size_t>(len);
    return cp;
}

// Start of the code point that ends at s[end - 1].
std::size_t start_of_last(std::string_view s, std::size_t end) {
    // Needs end > 0, or the subtraction wraps; the loop steps back over at most three continuation
    // bytes.
    std::size_t i = end - 1;
    while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

}  // namespace

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_unicode_space(decode_at(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t s = start_of_last(text, end);
        std::size_t probe = s;
        // The decoded code point must finish exactly at end: in "a", space, stray 0x80, the space
        // decodes but probe stops one byte short, so nothing is cut.
        if (!is_unicode_space(decode_at(text, probe)) || probe != end) break;
        end = s;
    }
    return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_unicode_space(decode_at(text, i))) return false;
    }
    return true;
}

}  // namespace tw::usage_stats
