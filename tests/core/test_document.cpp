// The untyped reader: strict syntax, UTF-8, lone surrogates, depth limit, fault positions.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include "core/json.hpp"
#include "core/typed.hpp"

using tw::json::Json;
using tw::json::parse_document;

namespace {

TEST(ParseDocument, Accepts) {
    struct Case {
        std::string text;
        Json value;
    };
    const Case cases[] = {
        {" \t\r\n0 \n", Json(0u)},
        {"-1", Json(-1)},
        {"-9223372036854775808", Json(std::numeric_limits<std::int64_t>::min())},
        {"18446744073709551615", Json(std::numeric_limits<std::uint64_t>::max())},
        {"2.5E+3", Json(2500.0)},
        {"0.1", Json(0.1)},
        {"1.50", Json(1.5)},
        {R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00")", Json("\"\\/\b\f\n\r\tAé€😀")},
        {R"("\u0000")", Json(std::string(1, '\0'))},
        {"\"ünïcødé ✓\"", Json("ünïcødé ✓")},
        {"[]", Json::array()},
        {"{}", Json::object()},
        {R"({"a":1,"a":2})", Json::object({{"a", 2}})},  // a repeated key: the last one wins
        {R"([true,false,null,{"k":[]}])", Json::array({true, false, nullptr, Json::object({{"k", Json::array()}})})},
    };
    for (const auto& c : cases) {
        auto r = parse_document(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
        EXPECT_EQ(*r, c.value) << c.text;
        EXPECT_EQ(r->type(), c.value.type()) << c.text;
    }
}

// Numbers whose value a double or a 64-bit integer cannot carry keep their text; they read as the
// double nearest to them.
TEST(ParseDocument, KeepsTheTextOfNumbersNoDoubleCarries) {
    struct Case {
        const char* text;
        double value;
    };
    const Case cases[] = {
        {"18446744073709551616", 18446744073709551616.0},
        {"-9223372036854775809", -9223372036854775809.0},
        {"100000000000000000000", 1e20},  // an integer, even though a double holds it exactly
        {"1e400", std::numeric_limits<double>::infinity()},
        {"-1E+400", -std::numeric_limits<double>::infinity()},
        {"1e-400", 0.0},
        {"-0.1e-330", -0.0},
        {"0.1000000000000000055511151231257827", 0.1},
        {"9007199254740993.0", 9007199254740992.0},
    };
    for (const auto& c : cases) {
        auto r = parse_document(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
        ASSERT_TRUE(tw::json::is_number_text(*r)) << c.text;
        EXPECT_EQ(tw::json::number_text_of(*r), c.text);
        EXPECT_EQ(tw::json::number_text_value(*r), c.value) << c.text;
        EXPECT_EQ(std::signbit(tw::json::number_text_value(*r)), std::signbit(c.value)) << c.text;
    }
}

TEST(ParseDocument, RefusesWithPosition) {
    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{\n  \"a\": 1,\n}", "trailing comma at line 3 column 1"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{a:1}", "key must be a string at line 1 column 2"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"nul!", "expected ident at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"NaN", "expected value at line 1 column 1"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        // a lone surrogate is kept (see below), but what follows it is read as usual
        {"\"\\ud800\\u12G4\"", "invalid escape at line 1 column 12"},
        {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
        {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
        {"\"\xc0\xaf\"", "invalid UTF-8 in string at line 1 column 2"},         // overlong '/'
        {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2"},     // encoded surrogate
        {"\"\xf4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"}, // above U+10FFFF
        {"\"\xe2\x82\"", "invalid UTF-8 in string at line 1 column 2"},         // truncated
        {"[1]\n\n  ]", "trailing characters at line 3 column 3"},
    };
    for (const auto& c : cases) {
        auto r = parse_document(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

// A \u escape of a surrogate without its partner, which JavaScript writes for a string holding
// one, is kept (in its generalized UTF-8 form) and written back as that escape; pairs are still
// one character.
// JSON5, as the router reads its file: each form reads as the value it stands for, and the
// writer gives that value back as plain JSON.
TEST(ParseDocumentJson5, ReadsEachFormAsItsPlainValue) {
    struct Case {
        std::string text;
        const char* written;  // write_compact of the value read
    };
    const Case cases[] = {
        // white space: the byte-order mark anywhere, vertical tab, form feed, Unicode spaces
        {"\xEF\xBB\xBF{}", "{}"},
        {"\v\f\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80"
         "[1,\xEF\xBB\xBF" "2]\xEF\xBB\xBF",
         "[1,2]"},
        // comments, trailing commas
        {"// first\n{ /* a\n * b */ \"a\": [1, 2,], // after\r\"b\": {\"c\": 3,}, } // end", R"({"a":[1,2],"b":{"c":3}})"},
        {"[1 /**/, 2 /***/]", "[1,2]"},
        {"//\xE2\x80\xA8" "5", "5"},  // a line separator ends a line comment
        // keys: identifiers (with escapes and Unicode letters) and single-quoted strings
        {"{$a_1: 1, _: 2, \\u0061b\\u0063: 3, \xC3\xA9" "cole: 4, 'x \"y': 5, a\xCC\x81\xE2\x80\x8C: 6}",
         "{\"$a_1\":1,\"_\":2,\"abc\":3,\"a\xCC\x81\xE2\x80\x8C\":6,\"x \\\"y\":5,\"\xC3\xA9" "cole\":4}"},
        {"{a: 1, a: 2}", R"({"a":2})"},  // a repeated key: the last one wins, as in strict JSON
        // strings: quotes, escapes, continuations, characters allowed as they are
        {R"('it\'s "q"')", R"("it's \"q\"")"},
        {R"("\'\"\\\/\b\f\n\r\t\v\0\x41\xe9\u00e9\ud83d\ude00\q\ ")", R"("'\"\\/\b\f\n\r\t\u000b\u0000Aéé😀q ")"},
        {"'a\\\nb\\\r\nc\\\rd\\\xE2\x80\xA8" "e\\\xE2\x80\xA9" "f'", R"("abcdef")"},
        {"'\xE2\x80\xA8\t\xC3\xA9'", "\"\xE2\x80\xA8\\t\xC3\xA9\""},
        {R"('\ud800x')", R"("\ud800x")"},  // a lone surrogate kept, as documents keep it
        // numbers: hexadecimal, signs, points, Infinity and NaN
        {"[0x1F, 0XfF, -0x10, +0x0, 0x00000000000000001]", "[31,255,-16,0,1]"},
        {"[0xFFFFFFFFFFFFFFFF, 0x10000000000000000, -0x8000000000000000, -0x8000000000000001]",
         "[18446744073709551615,1.8446744073709552e19,-9223372036854775808,-9.223372036854776e18]"},
        {"[+1, .5, 5., -.5, +5.e2, 5.0, 1e3, +.25e1]", "[1,0.5,5,-0.5,500.0,5.0,1000.0,2.5]"},
        {"[Infinity, -Infinity, +Infinity, NaN, -NaN, +NaN]", "[1e400,-1e400,1e400,null,null,null]"},
        {"[1e400, -1E+400, 18446744073709551616, 0.1]", "[1e400,-1E+400,18446744073709551616,0.1]"},
    };
    for (const auto& c : cases) {
        auto r = parse_document(c.text, tw::json::Syntax::Json5);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
        EXPECT_EQ(tw::json::write_compact(*r), c.written) << c.text;
        // what the writer gave is plain JSON with the same values
        auto again = parse_document(tw::json::write_compact(*r));
        ASSERT_TRUE(again.ok()) << c.text << ": " << again.error();
        EXPECT_EQ(tw::json::write_compact(*again), c.written) << c.text;
    }
    // "5." is the integer 5, and Infinity a number the typed readers read as an infinity
    auto r = parse_document("[5., -Infinity]", tw::json::Syntax::Json5);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE((*r)[0].is_number_unsigned());
    EXPECT_EQ(tw::json::number_text_value((*r)[1]), -std::numeric_limits<double>::infinity());
}

TEST(ParseDocumentJson5, RefusesWithPosition) {
    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"{a: 1 /* open", "EOF while parsing a comment at line 1 column 13"},
        {"[1, /* open */ 2, /* again", "EOF while parsing a comment at line 1 column 26"},
        {"'\\1'", "invalid escape at line 1 column 3"},
        {"'\\09'", "invalid escape at line 1 column 3"},
        {"'\\x4'", "invalid escape at line 1 column 5"},
        {"'\\u12'", "invalid escape at line 1 column 6"},
        {"{\n'a': 'b\nc'}", "control character (\\u0000-\\u001F) found while parsing a string at line 3 column 0"},
        {"'a\rb'", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"'abc\"", "EOF while parsing a string at line 1 column 5"},
        {"01", "invalid number at line 1 column 2"},
        {"-00.5", "invalid number at line 1 column 3"},
        {"+", "EOF while parsing a value at line 1 column 1"},
        {".", "EOF while parsing a value at line 1 column 1"},
        {".e1", "invalid number at line 1 column 2"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"0x", "EOF while parsing a value at line 1 column 2"},
        {"0xg", "invalid number at line 1 column 3"},
        {"Infinit", "EOF while parsing a value at line 1 column 7"},
        {"+NaX", "expected ident at line 1 column 4"},
        {"1e400e", "trailing characters at line 1 column 6"},
        {"[,]", "expected value at line 1 column 2"},
        {"[1,,]", "expected value at line 1 column 4"},
        {"{,}", "key must be a string or an identifier at line 1 column 2"},
        {"{a: 1,,}", "key must be a string or an identifier at line 1 column 7"},
        {"{1a: 1}", "key must be a string or an identifier at line 1 column 2"},
        {"{a b: 1}", "expected `:` at line 1 column 4"},
        {"{\\u0031: 1}", "invalid identifier escape at line 1 column 7"},
        {"{a: 1} x", "trailing characters at line 1 column 8"},
        {"{a: undefined}", "expected value at line 1 column 5"},
        {"/ 1", "expected value at line 1 column 1"},
        {"[1] /", "trailing characters at line 1 column 5"},
        {"'\xC3'", "invalid UTF-8 in string at line 1 column 2"},
    };
    for (const auto& c : cases) {
        auto r = parse_document(c.text, tw::json::Syntax::Json5);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

// Strict JSON reads none of the forms only JSON5 has.
TEST(ParseDocumentJson5, StrictJsonRefusesEveryJson5Form) {
    const char* const texts[] = {
        "\xEF\xBB\xBF{}", "\v1", "\xC2\xA0" "1", "// c\n1", "/* c */1", "[1,]", "{\"a\":1,}", "{a:1}",
        "{'a':1}", "'a'", R"("\'")", R"("\v")", R"("\x41")", R"("\0")", "\"a\\\nb\"", "\"a\tb\"", "0x10",
        "+1", ".5", "5.", "Infinity", "-Infinity", "NaN",
    };
    for (const char* text : texts) {
        EXPECT_FALSE(parse_document(text).ok()) << text;
        EXPECT_TRUE(parse_document(text, tw::json::Syntax::Json5).ok()) << text;
    }
}

TEST(ParseDocument, KeepsLoneSurrogatesAndWritesThemBack) {
    struct Case {
        const char* text;     // a JSON string literal
        std::string bytes;    // the string read
        const char* written;  // the string written back
    };
    const Case cases[] = {
        {R"("\ud800")", "\xED\xA0\x80", R"("\ud800")"},
        {R"("\udc00")", "\xED\xB0\x80", R"("\udc00")"},
        {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},  // a pair: U+10FFFF
        {R"("a\ud800b")", "a\xED\xA0\x80" "b", R"("a\ud800b")"},
        {R"("\ud800\ud800")", "\xED\xA0\x80\xED\xA0\x80", R"("\ud800\ud800")"},         // leading twice
        {R"("\udc00\ud800")", "\xED\xB0\x80\xED\xA0\x80", R"("\udc00\ud800")"},         // in the wrong order
        {R"("\ud800\ud83d\ude00")", "\xED\xA0\x80\xF0\x9F\x98\x80", "\"\\ud800\xF0\x9F\x98\x80\""},
        {R"("\ud83d\ude00\udE00x")", "\xF0\x9F\x98\x80\xED\xB8\x80x", "\"\xF0\x9F\x98\x80\\ude00x\""},
        {R"("\uD83D\u0041\n")", "\xED\xA0\xBD" "A\n", R"("\ud83dA\n")"},  // written in lower case
        {R"("\ud800\/")", "\xED\xA0\x80/", R"("\ud800/")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_document(c.text);
        ASSERT_TRUE(r.ok()) << r.error();
        ASSERT_TRUE(r->is_string());
        EXPECT_EQ(r->get<std::string>(), c.bytes);
        EXPECT_EQ(tw::json::write_compact(*r), c.written);
        auto again = parse_document(tw::json::write_compact(*r));
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(*again, *r);
    }
    // In keys and deep inside a document too.
    const char* doc = R"({"k\udc00":[{"\ud800":"\ud800x"}]})";
    auto r = parse_document(doc);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(tw::json::write_compact(*r), doc);
    EXPECT_EQ(tw::json::write_pretty(*r),
              "{\n  \"k\\udc00\": [\n    {\n      \"\\ud800\": \"\\ud800x\"\n    }\n  ]\n}");
    EXPECT_TRUE(tw::json::has_lone_surrogate((*r)["k\xED\xB0\x80"][0]["\xED\xA0\x80"].get<std::string>()));
}

TEST(ParseMembers, AMemberThatCannotBeReadLeavesTheOthersReadable) {
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // Skipped by its brackets and quotes: the brackets inside the string do not count.
    const std::string deep_string = std::string(200, '[') + R"("\"]]}[")" + std::string(200, ']');
    const std::string text =
        R"({"a":1,"deep":)" + deep_string + R"(,"s":"x","deep":{"k":)" + deep + R"(},"z":[2]})";
    auto members = tw::json::parse_members(text);
    ASSERT_TRUE(members.ok()) << members.error();
    ASSERT_EQ(members->size(), 5u);
    const std::vector<std::string> keys = {"a", "deep", "s", "deep", "z"};
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ((*members)[i].key, keys[i]);
    EXPECT_EQ(*(*members)[0].value, Json(1u));
    ASSERT_FALSE((*members)[1].value.ok());
    EXPECT_EQ((*members)[1].value.error(), "recursion limit exceeded at line 1 column 142");
    EXPECT_EQ(*(*members)[2].value, Json("x"));
    ASSERT_FALSE((*members)[3].value.ok());
    EXPECT_EQ(*(*members)[4].value, Json::array({2u}));

    struct Bad {
        std::string text;
        const char* error;
    };
    const Bad bad[] = {
        {"[1]", "invalid type: sequence, expected a map at line 1 column 0"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {R"({"a":1} x)", "trailing characters at line 1 column 9"},
        {R"({"a":tru})", "expected ident at line 1 column 9"},         // a scalar is not skipped
        {R"({"a":)" + deep.substr(0, 150) + "\"]}", "EOF while parsing a string at line 1 column 158"},
        {R"({"a":)" + deep.substr(0, 150), "EOF while parsing a value at line 1 column 155"},
    };
    for (const Bad& b : bad) {
        auto r = tw::json::parse_members(b.text);
        ASSERT_FALSE(r.ok()) << b.text;
        EXPECT_EQ(r.error(), b.error) << b.text;
    }
}

TEST(ParseDocument, DepthLimit) {
    const std::string ok = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(parse_document(ok).ok());
    const std::string deep_obj = [] {
        std::string s;
        for (int i = 0; i < 129; ++i) s += "{\"a\":";
        s += "1";
        s += std::string(129, '}');
        return s;
    }();
    auto r = parse_document(deep_obj);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column " + std::to_string(128 * 5 + 1));
    // hostile input far beyond the limit fails cleanly instead of exhausting the stack
    const std::string hostile(1 << 20, '[');
    auto h = parse_document(hostile);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error(), "recursion limit exceeded at line 1 column 129");
}

// The reader accepts and refuses the same texts as nlohmann's strict parser on mutated inputs
// (nlohmann skips a leading byte-order mark and has no depth limit; neither occurs here).
TEST(ParseDocument, AgreesWithNlohmannOnMutations) {
    const std::string seeds[] = {
        R"({"a":[1,-2.5e3,true,false,null],"b":{"c":"d\u00e9\n"},"e":""})",
        R"([0,-0,1.0e+2,"\ud83d\ude00",{}])",
        "\"caf\xc3\xa9 \xe2\x82\xac\"",
    };
    const char alphabet[] = "{}[]:,\"\\u0123456789.eE+-tfnlrsa \n\t\xc3\xa9\xff";
    std::mt19937 rng(7);
    int checked = 0;
    for (const auto& seed : seeds) {
        for (int i = 0; i < 4000; ++i) {
            std::string s = seed;
            const int edits = 1 + static_cast<int>(rng() % 3);
            for (int k = 0; k < edits && !s.empty(); ++k) {
                const std::size_t pos = rng() % s.size();
                const char ch = alphabet[rng() % (sizeof alphabet - 1)];
                switch (rng() % 3) {
                    case 0: s[pos] = ch; break;
                    case 1: s.insert(pos, 1, ch); break;
                    default: s.erase(pos, 1); break;
                }
            }
            // The typed reader refuses lone surrogate escapes as nlohmann does; the document reader
            // differs from it only where it keeps one.
            const auto strict = tw::json::from_text<Json>(s);
            const bool theirs = Json::accept(s);
            ASSERT_EQ(strict.ok(), theirs) << s;
            const auto document = parse_document(s);
            if (strict.ok()) {
                ASSERT_EQ(*strict, Json::parse(s)) << s;
                ASSERT_TRUE(document.ok()) << s;
                ASSERT_EQ(*document, *strict) << s;
            } else if (strict.error().find("surrogate") == std::string::npos) {
                ASSERT_FALSE(document.ok()) << s;
                ASSERT_EQ(document.error(), strict.error()) << s;
            }
            ++checked;
        }
    }
    EXPECT_EQ(checked, 12000);
}

}  // namespace
