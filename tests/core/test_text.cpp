/*
 * Checks UTF-8 validation and repair, the quoting of strings for messages and the wording of
 * system errors, from inputs paired with exact outputs. Each UTF-8 input goes through both the
 * validity check and the lossy decoder, so the two must agree: valid text comes back unchanged and
 * invalid text gains replacement characters.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/text.hpp"

namespace {

using tw::text::debug_quoted;
using tw::text::is_valid_utf8;
using tw::text::lossy_utf8;

struct Utf8Case {
    std::string input;
    bool valid;
    std::string lossy;  // expected lossy decoding
};

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, ValidityAndLossyDecoding) {
    // One R stands for each longest run of bytes that could still begin a character. E2 82 is such
    // a run and gives one R, while ED A0 80 gives three, because A0 can't follow ED. Literals such
    // as "\x9F" "e" are split because a hex escape would otherwise take the e as another digit.
    const Utf8Case cases[] = {
        {"", true, ""},
        {"plain ascii", true, "plain ascii"},
        {"gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80", true, "gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},                    // U+10FFFF
        {"\xED\x9F\xBF", true, "\xED\x9F\xBF"},                            // U+D7FF
        {std::string("a\0b", 3), true, std::string("a\0b", 3)},
        {"\x80", false, R},                                                // lone continuation
        {"a\xFF" "b", false, "a" + R + "b"},
        {"\xC0\xAF", false, R + R},                                        // overlong '/'
        {"\xE0\x80\xAF", false, R + R + R},                                // overlong, 3 bytes
        {"\xF0\x80\x80\xAF", false, R + R + R + R},                        // overlong, 4 bytes
        {"\xED\xA0\x80", false, R + R + R},                                // surrogate U+D800
        {"\xF4\x90\x80\x80", false, R + R + R + R},                        // above U+10FFFF
        {"\xF5\x80", false, R + R},
        {"\xE2\x82", false, R},                                            // truncated at end
        {"\xE2\x82" "x", false, R + "x"},                                  // truncated in middle
        {"\xF0\x9F\x98", false, R},                                        // one maximal subpart
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", false, R + "\xF0\x9F\x98\x80"},
        {"\xC3", false, R},
        {"abcdefgh\xC3\xA9ijklmnop\xFE", false, "abcdefgh\xC3\xA9ijklmnop" + R},
    };
    for (const auto& c : cases) {
        // The input may hold invalid bytes or a NUL, so the trace shows it in escaped form.
        SCOPED_TRACE(debug_quoted(c.input));
        EXPECT_EQ(is_valid_utf8(c.input), c.valid);
        EXPECT_EQ(lossy_utf8(c.input), c.lossy);
    }
}

TEST(Utf8, ValidityAtEveryAlignment) {
    // The ASCII fast path reads eight bytes at a time: put a bad byte at every offset.
    for (std::size_t pos = 0; pos < 24; ++pos) {
        // 24 bytes make three groups of eight, so the bad byte visits each position of a first, a
        // middle and a last group.
        std::string s(24, 'a');
        EXPECT_TRUE(is_valid_utf8(s));
        s[pos] = '\x80';
        EXPECT_FALSE(is_valid_utf8(s)) << pos;
        // With pos 5 this expects 5 letters, R, then 18 letters.
        EXPECT_EQ(lossy_utf8(s), std::string(pos, 'a') + R + std::string(23 - pos, 'a'));
    }
}

TEST(OsError, TextWithNumber) {
    // The expected words and numbers are those Linux gives for these errno values.
    EXPECT_EQ(tw::text::os_error(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(tw::text::os_error(EACCES), "Permission denied (os error 13)");
    EXPECT_EQ(tw::text::os_error(EISDIR), "Is a directory (os error 21)");
}

TEST(DebugQuoted, Escapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"/home/user/a b.jsonl", "\"/home/user/a b.jsonl\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"it's", "\"it's\""},
        {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
        {"esc\x1b[0m", "\"esc\\u{1b}[0m\""},
        {"del\x7f", "\"del\\u{7f}\""},
        {"\x01", "\"\\u{1}\""},
        {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\""},
        {"c1 \xC2\x85", "\"c1 \\u{85}\""},
        {"bad\xFF\xC3", "\"bad\\xFF\\xC3\""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(debug_quoted(in), want);
}

}  // namespace
