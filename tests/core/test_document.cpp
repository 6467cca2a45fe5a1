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
