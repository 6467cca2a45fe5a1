// The float form, string escaping and the document layout.
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>
#include <random>

#include "core/json.hpp"

using tw::json::Json;

namespace {

// Checks the text the JSON writer produces, from single doubles and quoted strings up to whole
// documents in pretty and compact layout, and the short value descriptions. The table tests loop
// over rows, run each input through the code under test and compare the result with the literal
// text beside it. The document tests that start from JSON text run parse_document first, so they
// depend on the reader as well as the writer. No state is shared between tests, so they can run in
// any order.
TEST(FloatForm, Table) {
    struct Case {
        double value;
        const char* text;
    };
    // The rows sit on both sides of each switch between plain and exponent form:
    // 9999999999999998.0 is still plain while 1e16 is not, and 1e-5 is still 0.00001 while 9.99e-6
    // is not. Negative zero keeps its sign. JSON has no spelling for infinities or NaN, so they
    // become null.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {12.0, "12.0"},
        {-3.0, "-3.0"},
        {0.25, "0.25"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456789.125, "123456789.125"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {-2.5e20, "-2.5e20"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {1e-5, "0.00001"},
        {1.5e-5, "0.000015"},
        {9.99e-6, "9.99e-6"},
        {1.5e-7, "1.5e-7"},
        {-1e-100, "-1e-100"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tw::json::write_double(c.value), c.text) << c.text;
    }
}

// Every finite double must read back exactly and always carry a fraction or an exponent.
TEST(FloatForm, RoundTripsRandomDoubles) {
    // The fixed seed gives the same sequence on every run, so a failure can be reproduced.
    std::mt19937_64 rng(42);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = rng();
        double d;
        // Random bit patterns, unlike values drawn from a range, reach both signs, every exponent
        // and the subnormals.
        std::memcpy(&d, &bits, sizeof d);
        // Infinities and NaN are written as null, which could not be read back as a number.
        if (!std::isfinite(d)) continue;
        const std::string s = tw::json::write_double(d);
        // With neither mark the text would read back as an integer, as 12 would in place of 12.0.
        ASSERT_TRUE(s.find('.') != std::string::npos || s.find('e') != std::string::npos) << s;
        ASSERT_EQ(s.find('+'), std::string::npos) << s;
        double back = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), back);
        ASSERT_EQ(r.ec, std::errc()) << s;
        // from_chars also reports success when it stops early, so the end pointer has to show that
        // the whole text was used.
        ASSERT_EQ(r.ptr, s.data() + s.size()) << s;
        // Comparing bytes tells -0.0 from 0.0, which == would treat as equal.
        ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << s;
        // the document reader agrees
        auto parsed = tw::json::parse_document(s);
        ASSERT_TRUE(parsed.ok()) << s;
        ASSERT_EQ(parsed->get<double>(), d) << s;
    }
}

TEST(Quoting, Table) {
    struct Case {
        std::string in;
        const char* out;
    };
    // Only the quote, the backslash and control characters below 0x20 are escaped; 0x7f and the
    // slash pass through. The NUL row gives its length because a plain literal would end there,
    // and "a\xff" is split from "b" because b would be taken as another hex digit. A truncated
    // \xed\xa0 yields two replacement characters, one per byte.
    const Case cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"/path/to", R"("/path/to")"},
        {"été 😀 ✓", "\"été 😀 ✓\""},
        // bytes that are not UTF-8 are written as U+FFFD so that the output stays valid JSON
        {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
        {"\xc3", "\"\xEF\xBF\xBD\""},
        {"\xed\xa0", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xed\xa0\x41", "\"\xEF\xBF\xBD\xEF\xBF\xBD\x41\""},
        // a lone surrogate as the document reader keeps it: written back as its escape
        {"\xed\xa0\x80", R"("\ud800")"},
        {"a\xed\xbf\xbf\x01", R"("a\udfff\u0001")"},
        {"\xed\xaf\xbf\xed\xb0\x80", R"("\udbff\udc00")"},
    };
    for (const auto& c : cases) {
        // append_quoted adds to the string it is given, so each row starts with a fresh one.
        std::string out;
        tw::json::append_quoted(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(DocumentWriter, PrettyLayoutAndKeyOrder) {
    Json doc = Json::object();
    // Keys go in out of order, here and in the nested object, to show that output follows byte
    // order: K sorts before the underscore, so APIKEY precedes API_TIMEOUT_MS, and R before r, so
    // PROXY_URL precedes Providers.
    doc["Providers"] = Json::array({Json::object({{"name", "openrouter"}, {"models", Json::array()}})});
    doc["PROXY_URL"] = "";
    doc["API_TIMEOUT_MS"] = 600000;
    doc["APIKEY"] = "k";
    doc["LOG"] = false;
    doc["Router"] = Json::object();
    doc["neg"] = -7;
    doc["ratio"] = 0.5;
    doc["whole"] = 2.0;
    doc["nothing"] = nullptr;
    doc["é"] = "non-ASCII key sorts last";
    const char* expected =
        "{\n"
        "  \"APIKEY\": \"k\",\n"
        "  \"API_TIMEOUT_MS\": 600000,\n"
        "  \"LOG\": false,\n"
        "  \"PROXY_URL\": \"\",\n"
        "  \"Providers\": [\n"
        "    {\n"
        "      \"models\": [],\n"
        "      \"name\": \"openrouter\"\n"
        "    }\n"
        "  ],\n"
        "  \"Router\": {},\n"
        "  \"neg\": -7,\n"
        "  \"nothing\": null,\n"
        "  \"ratio\": 0.5,\n"
        "  \"whole\": 2.0,\n"
        "  \"é\": \"non-ASCII key sorts last\"\n"
        "}";
    EXPECT_EQ(tw::json::write_pretty(doc), expected);
    EXPECT_EQ(tw::json::write_compact(doc),
              R"({"APIKEY":"k","API_TIMEOUT_MS":600000,"LOG":false,"PROXY_URL":"","Providers":[{"models":[],)"
              R"("name":"openrouter"}],"Router":{},"neg":-7,"nothing":null,"ratio":0.5,"whole":2.0,)"
              "\"é\":\"non-ASCII key sorts last\"}");
}

TEST(DocumentWriter, Scalars) {
    struct Case {
        Json value;
        const char* pretty;
    };
    // The two integer limits would be damaged by a detour through double: 18446744073709551615
    // would round up to 18446744073709551616. An empty container stays on one line even inside an
    // array that is broken over several.
    const Case cases[] = {
        {Json(), "null"},
        {Json(true), "true"},
        {Json("x\ny"), R"("x\ny")"},
        {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Json(std::numeric_limits<double>::infinity()), "null"},
        {Json::array(), "[]"},
        {Json::object(), "{}"},
        {Json::array({Json::array()}), "[\n  []\n]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tw::json::write_pretty(c.value), c.pretty);
    }
}

// A document read and written back keeps integers as written and other numbers in the float form,
// whatever the input layout was.
TEST(DocumentWriter, ReadAndWriteBack) {
    // The -0 has no fraction or exponent, so it counts as an integer and loses its sign, while 1e2
    // becomes 100.0. 123456789012345678901 is too large for 64 bits and still keeps its digits.
    // The escaped surrogate pair comes back as one character.
    const char* input =
        "{\r\n    \"z\": [1, 1.0, -0, 1e2, 12345678901234567890, 123456789012345678901, -1.5E-7],\n"
        "\t\"a\": {\"s\": \"\\u00e9\\/\\ud83d\\ude00\"}}";
    auto doc = tw::json::parse_document(input);
    // Must stop the test on failure, since the next step dereferences the result.
    ASSERT_TRUE(doc.ok()) << doc.error();
    EXPECT_EQ(tw::json::write_pretty(*doc),
              "{\n"
              "  \"a\": {\n"
              "    \"s\": \"é/😀\"\n"
              "  },\n"
              "  \"z\": [\n"
              "    1,\n"
              "    1.0,\n"
              "    0,\n"
              "    100.0,\n"
              "    12345678901234567890,\n"
              "    123456789012345678901,\n"
              "    -1.5e-7\n"
              "  ]\n"
              "}");
}

// Written back, a number keeps its value: integers as written, whatever their size; other numbers
// in the float form where that form stands for the same value, otherwise as written.
TEST(DocumentWriter, NumbersKeepTheirValue) {
    struct Case {
        const char* in;
        const char* out;
    };
    // 9007199254740993.0 is 2^53 + 1, whose nearest double is 9007199254740992, so the float form
    // would change it and the input text stays. 1e-400 would collapse to zero and is kept too, but
    // 0e-400 really is zero and becomes 0.0.
    const Case cases[] = {
        {"42", "42"},
        {"-0", "0"},
        {"12345678901234567890", "12345678901234567890"},
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {"-123456789012345678901234567890", "-123456789012345678901234567890"},
        {"100000000000000000000", "100000000000000000000"},
        {"1.0", "1.0"},
        {"1.50", "1.5"},
        {"1E2", "100.0"},
        {"2.5e+3", "2500.0"},
        {"-1.5E-7", "-1.5e-7"},
        {"0.1", "0.1"},
        {"5e-324", "5e-324"},
        {"1.7976931348623157e308", "1.7976931348623157e308"},
        {"0.1000000000000000055511151231257827", "0.1000000000000000055511151231257827"},
        {"3.14159265358979323846264338327950288", "3.14159265358979323846264338327950288"},
        {"9007199254740993.0", "9007199254740993.0"},
        {"1e400", "1e400"},
        {"-1E+400", "-1E+400"},
        {"1e-400", "1e-400"},
        {"0e-400", "0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto doc = tw::json::parse_document(std::string("{\"n\": [") + c.in + "]}");
        ASSERT_TRUE(doc.ok()) << doc.error();
        EXPECT_EQ(tw::json::write_compact(*doc), std::string("{\"n\":[") + c.out + "]}");
        EXPECT_EQ(tw::json::write_pretty(*doc), std::string("{\n  \"n\": [\n    ") + c.out + "\n  ]\n}");
        // Read again, the written text stays as it is.
        auto again = tw::json::parse_document(tw::json::write_compact(*doc));
        ASSERT_TRUE(again.ok()) << again.error();
        // Compares parsed values, so 1E2 and its rewritten form 100.0 must count as equal.
        EXPECT_EQ(*again, *doc);
    }
}

TEST(Describe, Table) {
    struct Case {
        Json value;
        const char* text;
    };
    // A double keeps its fraction, so 3.0 cannot be mistaken for the integer 3. Strings are
    // escaped as in JSON output, and containers give only their kind, not their contents.
    const Case cases[] = {
        {Json(5), "integer `5`"},
        {Json(-5), "integer `-5`"},
        {Json(std::uint64_t{18446744073709551615u}), "integer `18446744073709551615`"},
        {Json(1.5), "floating point `1.5`"},
        {Json(3.0), "floating point `3.0`"},
        // numbers held as their text: as the double they read as, infinities as written
        {tw::json::number_text("123456789012345678901234567890"), "floating point `1.2345678901234568e29`"},
        {tw::json::number_text("-1e400"), "floating point `-1e400`"},
        {Json("abc"), "string \"abc\""},
        {Json("a\"b"), "string \"a\\\"b\""},
        {Json("\xED\xA0\x80"), "string \"\\ud800\""},
        {Json(true), "boolean `true`"},
        {Json(false), "boolean `false`"},
        {Json(), "null"},
        {Json::array({1}), "sequence"},
        {Json::object(), "map"},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::json::describe(c.value), c.text);
}

}  // namespace
