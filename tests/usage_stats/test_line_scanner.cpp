// Transcript lines: the fast reader must accept and refuse exactly the lines the typed reader
// accepts and refuses, with the same values and the same error texts.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "core/typed.hpp"
#include "support.hpp"
#include "usage_stats/jsonl_parser.hpp"
#include "usage_stats/line_scanner.hpp"
#include "usage_stats/unicode.hpp"

namespace tw::usage_stats {
namespace {

using testing::assistant_line;
using testing::summary_line;
using testing::user_line;
using testing::utc;

// The verdict of the typed reader alone, as the transcript rules define it.
LineResult reference(std::string_view line) {
    LineResult r;
    if (!text::is_valid_utf8(line)) {
        r.kind = LineResult::Kind::BadUtf8;
        return r;
    }
    if (is_blank(line)) return r;
    auto record = json::from_text<JsonlRecord>(line);
    if (!record.ok()) {
        r.kind = LineResult::Kind::BadJson;
        r.error = record.error();
        return r;
    }
    if (!record->timestamp || !record->message || !record->message->usage) return r;
    auto instant = time::parse_rfc3339(*record->timestamp);
    if (!instant) return r;
    const auto& u = *record->message->usage;
    r.kind = LineResult::Kind::Entry;
    r.entry.instant = *instant;
    r.entry.utc_offset_seconds = static_cast<std::int32_t>(time::to_local(*instant).utc_offset_seconds);
    r.entry.input_tokens = u.input_tokens.value_or(0);
    r.entry.output_tokens = u.output_tokens.value_or(0);
    r.entry.cache_creation_tokens = u.cache_creation_input_tokens.value_or(0);
    r.entry.cache_read_tokens = u.cache_read_input_tokens.value_or(0);
    return r;
}

void expect_same(const LineResult& got, const LineResult& want, std::string_view line) {
    ASSERT_EQ(static_cast<int>(got.kind), static_cast<int>(want.kind)) << "line: " << text::debug_quoted(line);
    if (want.kind == LineResult::Kind::BadJson) {
        EXPECT_EQ(got.error, want.error) << text::debug_quoted(line);
    }
    if (want.kind == LineResult::Kind::Entry) {
        EXPECT_EQ(got.entry, want.entry) << text::debug_quoted(line);
    }
}

const std::string kUsageLine = assistant_line(utc(2025, 1, 15, 10, 30, 45, 123), "01", {10, 20, 30, 40});

// Every line of a buffer as the transcript reader meets it: each scan starts where the line
// before ended and sees the rest of the buffer. Both passes must find the line ends a plain
// search for the line feed finds and agree on each line; a line they accept must be one the
// typed reader accepts with the same timestamp and counters. Returns the lines' verdicts.
std::vector<ScanVerdict> expect_buffer_matches(std::string_view data) {
    LineScanner vector_pass;
    LineScanner portable_pass;
    portable_pass.force_portable(true);
    std::vector<ScanVerdict> verdicts;
    std::size_t at = 0;
    while (at < data.size()) {
        const std::size_t lf = data.find('\n', at);
        const std::string_view line = data.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
        const LineScan a = vector_pass.scan_line(data.data() + at, data.size() - at, true);
        const LineScan b = portable_pass.scan_line(data.data() + at, data.size() - at, true);
        const std::string where = "line " + std::to_string(verdicts.size()) + " of " + text::debug_quoted(data);
        EXPECT_TRUE(a.complete && b.complete) << where;
        EXPECT_EQ(a.length, line.size()) << where;
        EXPECT_EQ(b.length, line.size()) << where;
        EXPECT_EQ(a.ends_with_line_feed, lf != std::string_view::npos) << where;
        EXPECT_EQ(b.ends_with_line_feed, lf != std::string_view::npos) << where;
        EXPECT_EQ(a.utf8, text::is_valid_utf8(line)) << where;
        EXPECT_EQ(b.utf8, a.utf8) << where;
        EXPECT_EQ(a.verdict, b.verdict) << where;
        if (::testing::Test::HasFailure()) return verdicts;
        if (a.verdict == ScanVerdict::Accepted && a.utf8) {
            const auto record = json::from_text<JsonlRecord>(line);
            EXPECT_TRUE(record.ok()) << where;
            if (!record.ok()) return verdicts;
            EXPECT_EQ(a.line.has_timestamp, record->timestamp.has_value()) << where;
            if (record->timestamp) {
                EXPECT_EQ(std::string(a.line.timestamp), *record->timestamp) << where;
            }
            const bool usage = record->message && record->message->usage;
            EXPECT_EQ(a.line.has_usage, usage) << where;
            if (usage) {
                const JsonlUsage& u = *record->message->usage;
                EXPECT_EQ(a.line.input_tokens, u.input_tokens.value_or(0)) << where;
                EXPECT_EQ(a.line.output_tokens, u.output_tokens.value_or(0)) << where;
                EXPECT_EQ(a.line.cache_creation_tokens, u.cache_creation_input_tokens.value_or(0)) << where;
                EXPECT_EQ(a.line.cache_read_tokens, u.cache_read_input_tokens.value_or(0)) << where;
            }
        }
        verdicts.push_back(a.verdict);
        at = lf == std::string_view::npos ? data.size() : lf + 1;
    }
    return verdicts;
}

TEST(TranscriptLine, RealisticLinesAndTheirVerdicts) {
    using K = LineResult::Kind;
    const struct {
        std::string line;
        K kind;
        std::uint64_t in = 0, out = 0, creation = 0, read = 0;
    } cases[] = {
        {kUsageLine, K::Entry, 10, 20, 30, 40},
        {user_line(utc(2025, 1, 15, 10)), K::Skip},
        {summary_line(), K::Skip},
        {"", K::Skip},
        {" \t\r", K::Skip},
        {"\u00a0\u3000 ", K::Skip},  // Unicode white space only
        {R"({"timestamp":"2025-01-15T10:30:45Z","message":{"usage":{"output_tokens":42}}})", K::Entry, 0, 42, 0, 0},
        {R"({"timestamp":"2025-01-15T10:30:45Z","message":{"content":"x"}})", K::Skip},
        {R"({"timestamp":"2025-01-15 10:30","message":{"usage":{}}})", K::Skip},  // not RFC 3339
        {R"({"timestamp":null,"message":{"usage":{}}})", K::Skip},
        {R"({"timestamp":"2025-01-15T10:30:45Z","message":{"usage":null}})", K::Skip},
        {R"({"timestamp":"2025-01-15T10:30:45Z","message":{"usage":{"input_tokens":null,"output_tokens":7}}})", K::Entry, 0, 7, 0, 0},
        // white space between the tokens (the quick pass leaves such lines to the typed reader)
        {"{ \"timestamp\" : \"2025-01-15T10:30:45Z\" ,\t\"message\" : { \"usage\" : { \"input_tokens\" : 5 , \"x\" : [ true , null ] } } }\r",
         K::Entry, 5, 0, 0, 0},
        // array forms of the three records
        {R"(["assistant","2025-01-15T10:30:45Z",[[1,2,3,4]]])", K::Entry, 1, 2, 3, 4},
        {R"({"timestamp":"2025-01-15T10:30:45Z","message":[{"input_tokens":5}]})", K::Entry, 5, 0, 0, 0},
        // escapes in keys and values the reader looks at
        {R"({"t\u0069mestamp":"2025-01-15T10:30:45\u005a","message":{"usage":{"input_\u0074okens":3}}})", K::Entry, 3, 0, 0, 0},
        {R"({"timestamp":"2025-01-15T10:30:45Z","message":{"usage":{"input_tokens":-0}}})", K::Entry, 0, 0, 0, 0},
        {R"({"timestamp":"2025-01-15T10:30:45Z","message":{"usage":{"input_tokens":18446744073709551615}}})", K::Entry,
         18446744073709551615ull, 0, 0, 0},
        // unknown keys are skipped with whatever they hold, also when given twice
        {R"({"x":1,"x":[1e300,-0.5,{"y":"\ud83d\ude00"}],"timestamp":"2025-01-15T10:30:45Z","message":{"usage":{"cache_read_input_tokens":9}}})",
         K::Entry, 0, 0, 0, 9},
        // a number beyond the double range in a skipped value, as a document keeps it
        {R"({"x":1e400,"timestamp":"2025-01-15T10:30:45Z","message":{"y":[-1E+999],"usage":{"input_tokens":2}}})",
         K::Entry, 2, 0, 0, 0},
        {R"({"x":1e400})", K::Skip},
        {"\xff{}", K::BadUtf8},
        {std::string(R"({"timestamp":"2025-01-15T10:30:45Z","text":")") + "\xe5\xae" + R"("})", K::BadUtf8},
        {"{\"a\":\"caf\xc3\xa9\"}", K::Skip},
    };
    for (const auto& c : cases) {
        const LineResult got = read_transcript_line(c.line);
        ASSERT_EQ(static_cast<int>(got.kind), static_cast<int>(c.kind)) << c.line << " " << got.error;
        expect_same(got, reference(c.line), c.line);
        if (c.kind == K::Entry) {
            EXPECT_EQ(got.entry.input_tokens, c.in) << c.line;
            EXPECT_EQ(got.entry.output_tokens, c.out) << c.line;
            EXPECT_EQ(got.entry.cache_creation_tokens, c.creation) << c.line;
            EXPECT_EQ(got.entry.cache_read_tokens, c.read) << c.line;
        }
    }
}

TEST(TranscriptLine, RefusedLinesCarryTheTypedReadersText) {
    const struct {
        std::string line;
        const char* error;
    } cases[] = {
        {"not json", "expected ident at line 1 column 2"},
        {R"({"timestamp":"2025-01-15T10:30:45Z"} x)", "trailing characters at line 1 column 38"},
        {R"({"timestamp":"2025-01-15T10:30:45Z","timestamp":"2025-01-15T10:30:45Z"})",
         "duplicate field `timestamp` at line 1 column 47"},
        {R"({"message":{"usage":{"input_tokens":1.5}}})", "invalid type: floating point `1.5`, expected u64 at line 1 column 39"},
        {R"({"message":{"usage":{"input_tokens":-1}}})", "invalid value: integer `-1`, expected u64 at line 1 column 38"},
        {R"({"message":{"usage":{"output_tokens":"12"}}})", "invalid type: string \"12\", expected u64 at line 1 column 41"},
        {R"({"message":"hello"})", "invalid type: string \"hello\", expected struct JsonlMessage at line 1 column 18"},
        {R"({"message":{"usage":[1,2,3]}})", "invalid length 3, expected struct JsonlUsage with 4 elements at line 1 column 27"},
        {R"({"timestamp":12})", "invalid type: integer `12`, expected a string at line 1 column 15"},
        {R"({"type":{"a":1}})", "invalid type: map, expected a string at line 1 column 8"},
        // field names written with escapes (the shortest such key has nine bytes)
        {R"({"type":"user","\u0074ype":"user"})", "duplicate field `type` at line 1 column 26"},
        {R"({"message":{"\u0075sage":1}})", "invalid type: integer `1`, expected struct JsonlUsage at line 1 column 26"},
        {"[1,2]", "invalid type: integer `1`, expected a string at line 1 column 2"},
        {"42", "invalid type: integer `42`, expected struct JsonlRecord at line 1 column 2"},
        {R"({"x":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 12"},
        {R"({"x":"a	b"})", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
        {R"({"message":{"usage":{"input_tokens":1e400}}})", "number out of range at line 1 column 41"},
        {R"({"x":01})", "invalid number at line 1 column 7"},
        {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
        {R"({"x":"abc)", "EOF while parsing a string at line 1 column 9"},
    };
    for (const auto& c : cases) {
        const LineResult got = read_transcript_line(c.line);
        ASSERT_EQ(got.kind, LineResult::Kind::BadJson) << c.line;
        EXPECT_EQ(got.error, c.error) << c.line;
        expect_same(got, reference(c.line), c.line);
    }
}

TEST(TranscriptLine, NestingAtTheReadersLimit) {
    auto nested = [](int depth) {
        return R"({"timestamp":"2025-01-15T10:30:45Z","message":{"usage":{"input_tokens":1},"content":)" +
               std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']') +
               "}}";
    };
    for (int depth : {90, 98, 99, 100, 125, 126, 127, 200}) {
        const std::string line = nested(depth);
        expect_same(read_transcript_line(line), reference(line), line);
    }
}

// The vector UTF-8 check against the reference, with sequences (valid, overlong, surrogate, too
// large, cut short) placed at every offset around the 16- and 32-byte lanes of a block.
TEST(TranscriptLine, Utf8CheckAtEveryOffset) {
    const std::vector<std::string> pieces = {
        "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xed\x9f\xbf", "\xee\x80\x80", "\xf4\x8f\xbf\xbf",
        "\xc0\x80", "\xc1\xbf", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80",
        "\xf5\x80\x80\x80", "\xff", "\x80", "\xbf", "\xc3", "\xe4\xb8", "\xf0\x9f\x98", "\xe4\xb8\xad\xad"};
    LineScanner vector_pass;
    LineScanner portable_pass;
    portable_pass.force_portable(true);
    std::mt19937 rng(7);
    for (std::size_t offset = 0; offset < 70; ++offset) {
        for (const auto& a : pieces) {
            for (int k = 0; k < 6; ++k) {
                const std::string& b = pieces[rng() % pieces.size()];
                std::string line = "{\"a\":\"" + std::string(offset, 'x') + a + std::string(rng() % 3, 'y') + b + "\"}";
                line.append(rng() % 80, 'z');
                const bool want = text::is_valid_utf8(line);
                ASSERT_EQ(vector_pass.scan(line).utf8, want) << text::debug_quoted(line);
                ASSERT_EQ(portable_pass.scan(line).utf8, want) << text::debug_quoted(line);
            }
        }
    }
}

// The same sequences inside a string long enough for the loop over whole in-string blocks: at
// every offset around the blocks where that loop takes over from the general pass and hands back.
TEST(TranscriptLine, Utf8CheckInsideLongStrings) {
    const std::vector<std::string> pieces = {
        "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\x80",
        "\xff", "\x80", "\xc3", "\xe4\xb8", "\xf0\x9f\x98", "\xe4\xb8\xad\xad"};
    LineScanner vector_pass;
    std::mt19937 rng(11);
    for (std::size_t offset = 50; offset < 270; ++offset) {
        for (const auto& a : pieces) {
            for (int k = 0; k < 3; ++k) {
                const std::string& b = pieces[rng() % pieces.size()];
                const std::string line = "{\"a\":\"" + std::string(offset, 'x') + a + std::string(rng() % 70, 'y') + b +
                                         std::string(rng() % 140, 'w') + "\"}";
                ASSERT_EQ(vector_pass.scan(line).utf8, text::is_valid_utf8(line)) << text::debug_quoted(line);
            }
        }
    }
}

// Escapes at every offset of a long string, also where their four hex digits straddle a block:
// the line's verdict must be the typed reader's, and the vector pass must agree with the
// portable one on whether it can decide the line itself.
TEST(TranscriptLine, EscapesAtEveryOffset) {
    const std::vector<std::string> escapes = {"\\u00e9", "\\u00E9", "\\uABCD", "\\ud7ff", "\\uE000", "\\uD800",
                                              "\\udbff", "\\uDC00", "\\ud83d\\ude00", "\\u00g9", "\\u12",
                                              "\\u", "\\uGGGG", "\\u/000", "\\u:000", "\\u@000", "\\u`000",
                                              "\\t", "\\/", "\\b", "\\x", "\\'", "\\\\", "\\U0041"};
    LineScanner vector_pass;
    LineScanner portable_pass;
    portable_pass.force_portable(true);
    for (std::size_t offset = 0; offset < 200; ++offset) {
        for (const auto& e : escapes) {
            for (const std::size_t after : {std::size_t(0), std::size_t(3), std::size_t(150)}) {
                const std::string line = R"({"timestamp":"2025-01-15T10:30:45Z","text":")" + std::string(offset, 'x') +
                                         e + std::string(after, 'y') + R"(","message":{"usage":{"input_tokens":1}}})";
                expect_same(read_transcript_line(line), reference(line), line);
                if (::testing::Test::HasFailure()) return;
                ASSERT_EQ(vector_pass.scan(line).verdict, portable_pass.scan(line).verdict) << text::debug_quoted(line);
            }
        }
    }
}

// Inside strings of several KiB the UTF-8 sequences and the rarer escapes are checked in groups
// of blocks after the blocks are taken: faults and valid pieces at every offset around the
// borders of those groups, within text that already needs such checks.
TEST(TranscriptLine, PiecesAroundTheGroupsOfLongStrings) {
    const std::vector<std::string> pieces = {
        "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xe4\xb8", "\xf0\x9f\x98", "\x80", "\xc3", "\xed\xa0\x80",
        "\\u00e9", "\\u001b", "\\uD800", "\\u12G4", "\\x", "\\/", "\\\\\\u0041", "\\\\x"};
    std::string filler;
    while (filler.size() < 5000) filler += "code(x) \\n\\t\\\"q\\\" \xe5\xae\x8c\xe6\x88\x90 \\u001b[0m ok \\/ ";
    const std::string head = R"({"timestamp":"2025-01-15T10:30:45Z","text":")";
    const std::string tail = R"(","message":{"usage":{"input_tokens":1}}})";
    LineScanner vector_pass;
    for (const std::size_t around : {std::size_t(2048), std::size_t(4096)}) {
        for (std::size_t offset = around - 80; offset < around + 80; ++offset) {
            for (const auto& piece : pieces) {
                const std::string line = head + filler.substr(0, offset) + piece + filler.substr(offset, 900) + tail;
                const LineResult want = reference(line);
                expect_same(read_transcript_line(line), want, line);
                if (::testing::Test::HasFailure()) return;
                ASSERT_EQ(vector_pass.scan(line).utf8, text::is_valid_utf8(line)) << offset;
            }
        }
    }
}

// A string that never closes, followed by megabytes of control characters without a line feed
// (a transcript whose end was lost and reads as zeros, or binary garbage): the line is refused as
// the typed reader refuses it, in one pass over it (the string loop must not run ahead over the
// rest of the line again from every block, which would take hours here).
TEST(TranscriptLine, AnUnclosedStringBeforeMegabytesOfControlCharacters) {
    for (const char filler : {'\0', '\x01'}) {
        const std::string line = R"({"timestamp":"2025-01-15T10:30:45Z","text":"abc)" + std::string(32u << 20, filler);
        const LineResult got = read_transcript_line(line);
        expect_same(got, reference(line), std::string_view(line).substr(0, 80));
    }
}

// A raw control character inside a long string is a fault, and a line feed there ends the line:
// at every offset, also deep inside the loop over whole in-string blocks.
TEST(TranscriptLine, ControlCharactersInsideLongStrings) {
    const std::string head = R"({"timestamp":"2025-01-15T10:30:45Z","text":")";
    const std::string tail = std::string(200, 'y') + R"(","message":{"usage":{"input_tokens":1}}})";
    const std::string next = R"({"timestamp":"2025-01-15T10:30:45Z","text":")" + std::string(300, 'z') + R"("})";
    LineScanner vector_pass;
    LineScanner portable_pass;
    portable_pass.force_portable(true);
    for (std::size_t offset = 0; offset < 260; ++offset) {
        for (const char c : {'\x01', '\t', '\r', '\x1f', '\n'}) {
            const std::string text = head + std::string(offset, 'x') + c + tail;
            if (c != '\n') {
                expect_same(read_transcript_line(text), reference(text), text);
                if (::testing::Test::HasFailure()) return;
                continue;
            }
            // Two lines in one buffer: the first ends at the line feed inside its string.
            const std::string data = text + "\n" + next;
            for (LineScanner* pass : {&vector_pass, &portable_pass}) {
                const LineScan scan = pass->scan_line(data.data(), data.size(), true);
                ASSERT_TRUE(scan.complete);
                ASSERT_TRUE(scan.ends_with_line_feed);
                ASSERT_EQ(scan.length, head.size() + offset) << offset;
                ASSERT_EQ(scan.verdict, ScanVerdict::Unsure);
            }
        }
    }
}

// State the vector pass carries from one 64-byte block to the next (a backslash that escapes
// the first byte of the next block, a string left open, a UTF-8 sequence cut by the border)
// meeting the line feed that ends the line, with the line feed at every offset of the blocks of
// a long string, where the loops over whole in-string blocks run. A line feed ends the line
// whatever stands before it: the usage line after it is read in full. (A backslash before the
// line feed, with the next quote in a later block, once made the vector pass run on into the
// next line, whose usage was then lost.)
TEST(TranscriptLine, ALineFeedEndsTheLineWhateverTheBlockBeforeCarries) {
    const std::string usage = R"({"timestamp":"2025-01-15T10:30:45Z","message":{"usage":{"input_tokens":1}}})";
    const std::vector<std::string> before_line_feed = {
        "\\", "\\\\\\", "\\\\", "\\\r", "\\u00", "\\u", "\xe4\xb8", "\xf0\x9f", "\\\xe4", "", "\r"};
    // Offsets around the first blocks of the string and around the first group of whole blocks.
    std::vector<std::size_t> lengths;
    for (std::size_t x = 100; x < 330; ++x) lengths.push_back(x);
    for (std::size_t x = 2000; x < 2140; ++x) lengths.push_back(x);
    for (const auto& piece : before_line_feed) {
        for (const std::size_t x : lengths) {
            const std::string data = R"({"a":")" + std::string(x, 'x') + piece + "\n" + usage + "\n" + usage;
            const std::vector<ScanVerdict> verdicts = expect_buffer_matches(data);
            if (::testing::Test::HasFailure()) return;
            ASSERT_EQ(verdicts.size(), 3u) << text::debug_quoted(data);
            EXPECT_EQ(verdicts[0], ScanVerdict::Unsure);
            EXPECT_EQ(verdicts[1], ScanVerdict::Accepted) << text::debug_quoted(data);
            EXPECT_EQ(verdicts[2], ScanVerdict::Accepted) << text::debug_quoted(data);
        }
    }
    // Other control characters after a backslash do not end the line; the line is refused.
    for (const char* piece : {"\\\x01", "\\\t", "\\\x1f", "\\\x00"}) {
        for (const std::size_t x : lengths) {
            std::string data = R"({"a":")" + std::string(x, 'x');
            data.append(piece, piece[1] == '\0' ? 2 : std::strlen(piece));
            data += std::string(200, 'y') + "\"}\n" + usage;
            const std::vector<ScanVerdict> verdicts = expect_buffer_matches(data);
            if (::testing::Test::HasFailure()) return;
            ASSERT_EQ(verdicts.size(), 2u) << text::debug_quoted(data);
            EXPECT_EQ(verdicts[1], ScanVerdict::Accepted) << text::debug_quoted(data);
            const LineResult got = read_transcript_line(data.substr(0, data.find('\n')));
            EXPECT_EQ(got.kind, LineResult::Kind::BadJson);
        }
    }
}

// Random edits of realistic lines: every verdict of the fast reader must be the typed reader's,
// and the vector and portable structure passes must agree.
TEST(TranscriptLine, MutatedLinesMatchTheTypedReader) {
    std::vector<std::string> bases = {
        kUsageLine,
        user_line(utc(2025, 1, 15, 9)),
        summary_line(),
        R"(["assistant","2025-01-15T10:30:45Z",[{"input_tokens":1,"output_tokens":2}]])",
        R"({"timestamp":"2025-01-15T10:30:45+08:00","message":{"usage":{"input_tokens":1,"output_tokens":null,"cache_creation_input_tokens":0,"cache_read_input_tokens":5}},"n":[-0.5e-3,1E+2,true,false,null]})",
        // long strings whose backslash runs and quotes straddle the 64-byte blocks
        R"({"timestamp":"2025-01-15T10:30:45Z","message":{"content":")" + std::string(61, 'a') +
            R"(\\\"\\\\\"\n\t\u00e9\ud83d\ude00)" + std::string(50, 'b') + R"(\\\\\\\\\\\\\\\\\"x","usage":{"input_tokens":3}}})",
        R"({"type":"assistant","timestamp":"2025-01-15T10:30:45Z","message":{"usage":{"input_tokens":7}},"text":"完成 ✓ é – ok"})",
        // a long string that spans several blocks, with every kind of escape and some non-ASCII
        R"({"timestamp":"2025-01-15T10:30:45Z","message":{"usage":{"output_tokens":9},"content":[{"type":"text","text":")" +
            std::string(40, 'c') + R"(\n\tpath = \"C:\\\\Users\\\\dev\"; re = /\\d+\\.\\d+/;\r\n\u001b[32mPASS\u001b[0m 完成 ✓ \ud83d\ude00 \/ \b\f)" +
            std::string(70, 'd') + R"(\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\"end"}]}})",
        // a message text of several KiB (the loops over whole in-string blocks, in groups)
        R"({"timestamp":"2025-01-15T10:30:45Z","message":{"usage":{"input_tokens":4},"content":")" +
            [] {
                std::string t;
                while (t.size() < 3000) t += R"(fn main() {\n\tprintln!(\"ok\\n\"); // 完成 ✓ \u001b[0m\n})";
                return t;
            }() + R"("}})",
    };
    std::mt19937 rng(20250115);
    const std::vector<std::string> snippets = {
        "\"", "\\", "{", "}", "[", "]", ":", ",", "0", "1", "9", "-", ".", "e", "E", "+", "u", "n", "t", "f",
        " ", "\t", "\r", "\x01", "\x7f", "\xc3", "\xa9", "\xe5\xae\x8c", "\xff", "\\u", "\\ud800", "\\udc00",
        "\\ud83d\\ude00", "-0", "1e400", "null", "true", "\"usage\":{}", "\"input_tokens\":5,", ",\"type\":1",
        "\"timestamp\":\"2025-01-15T10:30:45Z\",", "\"message\":{\"usage\":{\"output_tokens\":1}},", "\\\"",
        "\\\\", "\xc2\xa0", "18446744073709551616", "\"\\u0074imestamp\"", "[[[", "]]]",
        // line feeds and other control characters, raw and after backslashes: a line feed splits
        // the text into lines whatever stands before it
        "\n", "\\\n", "\\\r\n", "\\\\\n", "\\\\\\\n", "\\u0\n", "\xe4\n", "\\\x01", "\\\t", std::string(1, '\0'),
        std::string("\\") + '\0'};
    LineScanner vector_pass;
    LineScanner portable_pass;
    portable_pass.force_portable(true);
    int accepted = 0;
    for (int iteration = 0; iteration < 30000; ++iteration) {
        std::string line = bases[rng() % bases.size()];
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits && !line.empty(); ++e) {
            const std::size_t at = rng() % (line.size() + 1);
            switch (rng() % 5) {
                case 0: line.insert(at, snippets[rng() % snippets.size()]); break;
                case 1: line.erase(std::min(at, line.size() - 1), 1 + rng() % 3); break;
                case 2: line[std::min(at, line.size() - 1)] = snippets[rng() % snippets.size()][0]; break;
                case 3: {
                    // The snippet's last byte within three bytes of the edge of a 64-byte block.
                    const std::string& snippet = snippets[rng() % snippets.size()];
                    const std::size_t edge = 64 * (1 + rng() % (line.size() / 64 + 1));
                    const std::size_t end = edge - 3 + rng() % 7;
                    line.insert(std::min(line.size(), end > snippet.size() ? end - snippet.size() : 0), snippet);
                    break;
                }
                default: line.resize(at); break;
            }
        }
        if (line.find('\n') != std::string::npos) {
            // Several lines in one buffer: where each ends, and each one's verdict.
            expect_buffer_matches(line);
            for (std::size_t start = 0; start <= line.size();) {
                const std::size_t lf = std::min(line.find('\n', start), line.size());
                const std::string part = line.substr(start, lf - start);
                expect_same(read_transcript_line(part), reference(part), part);
                start = lf + 1;
            }
            if (::testing::Test::HasFailure()) return;
            continue;
        }
        const LineResult want = reference(line);
        const LineResult got = read_transcript_line(line);
        expect_same(got, want, line);
        if (::testing::Test::HasFailure()) return;

        const LineScan a = vector_pass.scan(line);
        const LineScan b = portable_pass.scan(line);
        ASSERT_EQ(a.verdict, b.verdict) << text::debug_quoted(line);
        ASSERT_EQ(a.utf8, b.utf8) << text::debug_quoted(line);
        ASSERT_EQ(a.utf8, text::is_valid_utf8(line)) << text::debug_quoted(line);
        ASSERT_EQ(a.length, line.size());
        if (a.verdict == ScanVerdict::Accepted) {
            ++accepted;
            EXPECT_EQ(std::string(a.line.timestamp), std::string(b.line.timestamp));
            EXPECT_EQ(a.line.has_usage, b.line.has_usage);
            EXPECT_EQ(a.line.input_tokens, b.line.input_tokens);
            EXPECT_EQ(a.line.output_tokens, b.line.output_tokens);
            EXPECT_EQ(a.line.cache_creation_tokens, b.line.cache_creation_tokens);
            EXPECT_EQ(a.line.cache_read_tokens, b.line.cache_read_tokens);
            // Whatever the fast pass accepts, the typed reader accepts (UTF-8 is checked apart).
            if (a.utf8) {
                EXPECT_TRUE(json::from_text<JsonlRecord>(line).ok()) << text::debug_quoted(line);
            }
        }
    }
    EXPECT_GT(accepted, 1000);  // the edits leave plenty of valid lines to compare
}

}  // namespace
}  // namespace tw::usage_stats
