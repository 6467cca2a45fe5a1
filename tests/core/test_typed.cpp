// Typed reading and writing: the accepted forms and the exact fault texts.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "test_records.hpp"

using tw::json::Json;
using tw::json::from_text;
using tw::json::from_value;
using tw::json::to_compact;
using tw::json::to_pretty;

namespace {

// The variants are listed by their written names, in the order in which the unknown variant fault
// gives them.
const char* const kRanges = "expected one of `last5hours`, `today`, `last7days`";
const char* const kGrains = "expected one of `30min`, `hourly`, `daily`, `segments`";

// Gives the fault of reading text as T, or "accepted" when there is none, so a test can compare
// one string in both cases and an unexpected success shows as a plain mismatch.
template <class T>
std::string text_error(std::string_view text) {
    auto r = from_text<T>(text);
    return r.ok() ? std::string("accepted") : r.error();
}

// The same for the reader that takes a parsed value. The text has to be valid JSON here, and the
// faults carry no position, since a value no longer knows where it stood.
template <class T>
std::string value_error(std::string_view text) {
    auto r = from_value<T>(Json::parse(text));
    return r.ok() ? std::string("accepted") : r.error();
}

TEST(TypedRead, ObjectForm) {
    // keys in another order, unknown keys of every kind skipped, nested records and lists
    auto r = from_text<jt::Report>(R"({
        "extra": {"deep": [1, {"x": null}], "s": "\u00e9"},
        "totals": ["total", 3, 4, 0.5],
        "dataPoints": [
            {"totalCost": 3, "timestamp": "10:00", "unknown": [], "outputTokens": 2, "inputTokens": 1},
            ["10:30", 18446744073709551615, 0, 1e-7]
        ],
        "granularity": "hourly",
        "range": {"last7days": null}
    })");
    ASSERT_TRUE(r.ok()) << r.error();
    // One expected value covers several accepted forms: the range written as a map with a null, a
    // point and the totals written as arrays in field order, and the integer 3 read into a
    // floating-point field. The largest 64-bit number has to arrive exactly, so it can't pass
    // through a double.
    const jt::Report expected{jt::Range::Last7Days, jt::Grain::Hourly,
                              {{"10:00", 1, 2, 3.0}, {"10:30", std::numeric_limits<std::uint64_t>::max(), 0, 1e-7}},
                              {"total", 3, 4, 0.5}};
    EXPECT_EQ(*r, expected);
    // the same from a parsed value
    auto v = from_value<jt::Report>(Json::parse(R"({"range":"today","granularity":"daily","dataPoints":[],)"
                                                R"("totals":{"timestamp":"","inputTokens":0,"outputTokens":0,)"
                                                R"("totalCost":0,"x":1}})"));
    ASSERT_TRUE(v.ok()) << v.error();
    // The totals held an unknown key x, which reading from a parsed value skips as well.
    EXPECT_EQ(*v, (jt::Report{jt::Range::Today, jt::Grain::Daily, {}, {"", 0, 0, 0.0}}));
}

TEST(TypedRead, OptionalFields) {
    struct Case {
        const char* text;
        jt::Query query;
    };
    // In the object form an optional field may be missing or null, and both give an empty
    // optional. In the array form its place has to be filled, so null stands for empty there.
    const Case cases[] = {
        {R"({"range":"today"})", {jt::Range::Today, std::nullopt}},
        {R"({"range":"today","granularity":null})", {jt::Range::Today, std::nullopt}},
        {R"({"granularity":"30min","range":"last5hours"})", {jt::Range::Last5Hours, jt::Grain::HalfHour}},
        {R"(["today",null])", {jt::Range::Today, std::nullopt}},
        {R"(["today","segments"])", {jt::Range::Today, jt::Grain::Segments}},
        {R"(["today",{"daily":null}])", {jt::Range::Today, jt::Grain::Daily}},
    };
    for (const auto& c : cases) {
        // Each row is read twice, from the text and from a parsed value, and both have to give the
        // same record.
        auto t = from_text<jt::Query>(c.text);
        ASSERT_TRUE(t.ok()) << c.text << ": " << t.error();
        EXPECT_EQ(*t, c.query) << c.text;
        auto v = from_value<jt::Query>(Json::parse(c.text));
        ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
        EXPECT_EQ(*v, c.query) << c.text;
    }
}

TEST(TypedRead, TextFaults) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The column is that of the last character read. For `{"timestamp":5}` that is the 5 in column
    // 14, and for a missing field it is the closing brace, since only then is it known that the
    // key won't come. A wrong list is reported before its bracket is taken: `[5]` opens in column
    // 32 and the fault says 31. An array that is too short gives a length fault, while one that is
    // too long fails at the first extra element as trailing characters.
    const Case cases[] = {
        // records
        {R"({"timestamp":"a","outputTokens":1})", "missing field `inputTokens` at line 1 column 34"},
        {"{}", "missing field `timestamp` at line 1 column 2"},
        {"{\"timestamp\":\"a\",\n \"timestamp\":\"b\"}", "duplicate field `timestamp` at line 2 column 12"},
        {R"(["a",1,2])", "invalid length 3, expected struct Point with 4 elements at line 1 column 9"},
        {R"([])", "invalid length 0, expected struct Point with 4 elements at line 1 column 2"},
        {R"(["a",1,2,3,4])", "trailing characters at line 1 column 12"},
        {R"(["a",1,2,3,])", "trailing comma at line 1 column 12"},
        {R"("a")", "invalid type: string \"a\", expected struct Point at line 1 column 3"},
        {R"(null)", "invalid type: null, expected struct Point at line 1 column 4"},
        {R"(7)", "invalid type: integer `7`, expected struct Point at line 1 column 1"},
        // fields
        {R"({"timestamp":5})", "invalid type: integer `5`, expected a string at line 1 column 14"},
        {R"({"timestamp":null})", "invalid type: null, expected a string at line 1 column 17"},
        {R"({"timestamp":"a","inputTokens":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 33"},
        {R"({"timestamp":"a","inputTokens":1.5})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 34"},
        {R"({"timestamp":"a","inputTokens":1e3})",
         "invalid type: floating point `1000.0`, expected u64 at line 1 column 34"},
        {R"({"timestamp":"a","inputTokens":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 51"},
        {R"({"timestamp":"a","inputTokens":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 34"},
        {R"({"timestamp":"a","inputTokens":[5]})", "invalid type: sequence, expected u64 at line 1 column 31"},
        {R"({"timestamp":"a","inputTokens":1,"outputTokens":2,"totalCost":null})",
         "invalid type: null, expected f64 at line 1 column 66"},
        {R"({"timestamp":"a","inputTokens":1,"outputTokens":2,"totalCost":"1"})",
         "invalid type: string \"1\", expected f64 at line 1 column 65"},
        {R"({"timestamp":"a","inputTokens":1,"outputTokens":2,"totalCost":1} x)",
         "trailing characters at line 1 column 66"},
        // a syntax fault inside a skipped value is still a fault
        {R"({"skipped":[1,}],"timestamp":"a"})", "expected value at line 1 column 15"},
        // a surrogate escape without its partner, in a field or a skipped value
        {R"({"timestamp":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 20"},
        {R"({"timestamp":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 26"},
        {R"({"skipped":"\udc00","timestamp":"a"})", "lone trailing surrogate in hex escape at line 1 column 18"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<jt::Point>(c.text), c.error) << c.text;
}

TEST(TypedRead, EnumFaults) {
    struct Case {
        const char* text;
        std::string from_text;   // reading the text
        std::string from_value;  // reading the parsed value
    };
    // Both readers tell the same fault for an unknown name, but word a wrong type differently: the
    // text reader names the enum and the value reader says "string or map". The map form needs
    // exactly one key with null as its value. For a second key the fault comes once that key has
    // been read, in column 25. Nothing has been taken from `["today"]` when it is refused, hence
    // column 0.
    const Case cases[] = {
        {R"("Today")", std::string("unknown variant `Today`, ") + kRanges + " at line 1 column 7",
         std::string("unknown variant `Today`, ") + kRanges},
        {R"(" today")", std::string("unknown variant ` today`, ") + kRanges + " at line 1 column 8",
         std::string("unknown variant ` today`, ") + kRanges},
        {R"({"Today":null})", std::string("unknown variant `Today`, ") + kRanges + " at line 1 column 8",
         std::string("unknown variant `Today`, ") + kRanges},
        {R"({"today":1})", "invalid type: integer `1`, expected unit at line 1 column 10",
         "invalid type: integer `1`, expected unit"},
        {R"({"today":null,"last7days":null})", "invalid value: map, expected map with a single key at line 1 column 25",
         "invalid value: map, expected map with a single key"},
        {R"({})", "invalid value: map, expected map with a single key at line 1 column 2",
         "invalid value: map, expected map with a single key"},
        {R"(3)", "invalid type: integer `3`, expected enum Range at line 1 column 1",
         "invalid type: integer `3`, expected string or map"},
        {R"(["today"])", "invalid type: sequence, expected enum Range at line 1 column 0",
         "invalid type: sequence, expected string or map"},
        {R"(null)", "invalid type: null, expected enum Range at line 1 column 4",
         "invalid type: null, expected string or map"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_error<jt::Range>(c.text), c.from_text) << c.text;
        EXPECT_EQ(value_error<jt::Range>(c.text), c.from_value) << c.text;
    }
    // With a single variant the text drops "one of".
    EXPECT_EQ(value_error<jt::Single>(R"("x")"), "unknown variant `x`, expected `only`");
    // A fault inside a field passes through the record unchanged, without the name of the field.
    EXPECT_EQ(value_error<jt::Query>(R"({"range":"today","granularity":"weekly"})"),
              std::string("unknown variant `weekly`, ") + kGrains);
}

TEST(TypedRead, ValueFaults) {
    struct Case {
        const char* text;
        const char* error;
    };
    // A null is fine for the optional granularity but not for range. An array that is too long is
    // told apart from one that is too short: the first says "fewer elements" and the second gives
    // the number needed.
    const Case cases[] = {
        {R"({"granularity":"daily"})", "missing field `range`"},
        {R"(["today"])", "invalid length 1, expected struct Query with 2 elements"},
        {R"([])", "invalid length 0, expected struct Query with 2 elements"},
        {R"(["today",null,null])", "invalid length 3, expected fewer elements in array"},
        {R"("today")", "invalid type: string \"today\", expected struct Query"},
        {R"(true)", "invalid type: boolean `true`, expected struct Query"},
        {R"({"range":null})", "invalid type: null, expected string or map"},
        {R"({"range":"today","granularity":5.5})", "invalid type: floating point `5.5`, expected string or map"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error<jt::Query>(c.text), c.error) << c.text;

    // A whole number outside the range is an invalid value, while a number written with a decimal
    // point is an invalid type, even when it is whole, as 1.0 is.
    const Case points[] = {
        {R"({"timestamp":"a","inputTokens":-1,"outputTokens":0,"totalCost":0})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"timestamp":"a","inputTokens":1.0,"outputTokens":0,"totalCost":0})",
         "invalid type: floating point `1.0`, expected u64"},
        {R"({"timestamp":"a","inputTokens":1,"outputTokens":0,"totalCost":"0"})",
         "invalid type: string \"0\", expected f64"},
        {R"({"timestamp":["a"],"inputTokens":1,"outputTokens":0,"totalCost":0})",
         "invalid type: sequence, expected a string"},
    };
    for (const auto& c : points) EXPECT_EQ(value_error<jt::Point>(c.text), c.error) << c.text;
}

// A document's numbers held as their text read as the double nearest to them, with the faults
// the same number gives when read from text.
TEST(TypedRead, NumbersHeldAsTextInADocument) {
    // The cost has more digits than a double can tell apart, so the document has to keep its text
    // and the conversion happens when the field is read.
    auto doc = tw::json::parse_document(
        R"({"timestamp":"a","inputTokens":1,"outputTokens":2,"totalCost":0.1000000000000000055511151231257827})");
    ASSERT_TRUE(doc.ok()) << doc.error();
    auto point = from_value<jt::Point>(*doc);
    ASSERT_TRUE(point.ok()) << point.error();
    // Compared exactly: the nearest double to the long text is the one the literal 0.1 gives.
    EXPECT_EQ(point->total_cost, 0.1);

    // 2 to the power of 64, one more than the largest value the field can hold.
    const std::string big = R"({"timestamp":"a","inputTokens":18446744073709551616,"outputTokens":2,"totalCost":0})";
    doc = tw::json::parse_document(big);
    ASSERT_TRUE(doc.ok()) << doc.error();
    auto refused = from_value<jt::Point>(*doc);
    ASSERT_FALSE(refused.ok());
    // The value reader gives no position, so it is added by hand. The number fills columns 32 to
    // 51, and its last digit is where the text reader stops.
    EXPECT_EQ(refused.error() + " at line 1 column 51", text_error<jt::Point>(big));
}

TEST(TypedRead, IntegerRanges) {
    struct Case {
        const char* text;
        std::string error;  // from a parsed value; "accepted" when read
    };
    // Fields are checked in order, so a fault about the next field shows that the one before was
    // taken. 65535 fits port and the fault moves on to delta, and 65536 is refused at port itself.
    // In the same way the lowest 64-bit number is taken for delta, one more than the highest is
    // not, and -129 and 128 lie just outside small.
    const Case cases[] = {
        {R"({"port":65535})", "missing field `delta`"},
        {R"({"port":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"port":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"port":1,"delta":-9223372036854775808})", "missing field `small`"},
        {R"({"port":1,"delta":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"port":1,"delta":0,"small":-129})", "invalid value: integer `-129`, expected i8"},
        {R"({"port":1,"delta":0,"small":128})", "invalid value: integer `128`, expected i8"},
        {R"({"port":1,"delta":0,"small":true})", "invalid type: boolean `true`, expected i8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(value_error<jt::Mixed>(c.text), c.error) << c.text;
        // the text reader gives the same text plus a position
        EXPECT_EQ(text_error<jt::Mixed>(c.text).rfind(c.error, 0), 0u) << c.text;
    }
}

TEST(TypedRead, OtherFieldTypes) {
    const char* text =
        R"({"port":8080,"delta":-3,"small":-128,"note":"n","extra":{"b":[1,2.5,"\ud83d\ude00"],"a":null},)"
        R"("counts":{"z":1,"a":2},"flags":[[true,false],[]],"single":{"only":null}})";
    auto t = from_text<jt::Mixed>(text);
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->port, 8080);
    EXPECT_EQ(t->delta, -3);
    // The lowest value of a signed 8-bit integer, the neighbour of the -129 refused above.
    EXPECT_EQ(t->small, -128);
    EXPECT_EQ(t->note, "n");
    EXPECT_EQ(t->extra, Json::parse(R"({"a":null,"b":[1,2.5,"😀"]})"));
    EXPECT_EQ(t->counts, (std::map<std::string, std::uint32_t>{{"a", 2}, {"z", 1}}));
    EXPECT_EQ(t->flags, (std::vector<std::vector<bool>>{{true, false}, {}}));
    auto v = from_value<jt::Mixed>(Json::parse(text));
    ASSERT_TRUE(v.ok()) << v.error();
    // Reading the text directly and reading it through a parsed value must not differ for any of
    // these field types.
    EXPECT_EQ(*v, *t);
    // written in field order; Json values in the document form; maps in key order
    EXPECT_EQ(to_compact(*t),
              R"({"port":8080,"delta":-3,"small":-128,"note":"n","extra":{"a":null,"b":[1,2.5,"😀"]},)"
              R"("counts":{"a":2,"z":1},"flags":[[true,false],[]],"single":"only"})");
}

// A value skipped (an unknown key's) or read as a Json value keeps a number beyond the double
// range, as a document does; a number field still refuses it.
TEST(TypedRead, NumbersBeyondTheDoubleRangeOutsideNumberFields) {
    auto p = from_text<jt::Point>(
        R"({"x":1e400,"y":[-1E+999,{"z":1e400}],"timestamp":"a","inputTokens":1,"outputTokens":2,"totalCost":0})");
    ASSERT_TRUE(p.ok()) << p.error();
    // Reading went on past the two oversized numbers and filled the known fields after them.
    EXPECT_EQ(p->input_tokens, 1u);
    auto m = from_text<jt::Mixed>(R"({"port":1,"delta":0,"small":0,"extra":[1e400],"counts":{},"flags":[],"single":"only"})");
    ASSERT_TRUE(m.ok()) << m.error();
    // A double can't hold 1e400, so the value keeps the text and writes it back as it was.
    EXPECT_EQ(tw::json::write_compact(m->extra), "[1e400]");
    // The same number in an integer field is refused as out of range, not as a wrong type, and so
    // it is in a floating-point field below.
    EXPECT_EQ(text_error<jt::Point>(R"({"timestamp":"a","inputTokens":1e400})"), "number out of range at line 1 column 36");
    EXPECT_EQ(text_error<jt::Point>(R"({"timestamp":"a","inputTokens":1,"outputTokens":2,"totalCost":1e400})"),
              "number out of range at line 1 column 67");
}

template <class T>
tw::Result<T> from_json5(std::string_view text) {
    // The surrogate setting comes before the syntax in the argument list, so it has to be given to
    // reach the syntax.
    return from_text<T>(text, tw::json::LoneSurrogates::Refuse, tw::json::Syntax::Json5);
}

template <class T>
std::string json5_error(std::string_view text) {
    auto r = from_json5<T>(text);
    return r.ok() ? std::string("accepted") : r.error();
}

// Typed records read from JSON5 see each number form as the number it stands for.
TEST(TypedReadJson5, ReadsTheFormsAsTheirValues) {
    // Puts the JSON5 forms into one record: a byte-order mark, both kinds of comment, keys without
    // quotes, single quotes, signs, hex, bare decimal points and trailing commas. The unknown key
    // holds a hex number of more than 64 bits, which is no fault as long as the value is skipped.
    const char* text = "\xEF\xBB\xBF// a record\n{\n  port: 0x50, delta: -0x10, small: +5,\n"
                       "  note: 'it\\'s', /* a comment */ extra: [Infinity, NaN, .5, 5., 0xA,],\n"
                       "  'counts': {a: 0x1, \"b\": +2,}, flags: [[true,],], single: 'only',\n"
                       "  unknown: {deep: [1e400, -Infinity, 0x10000000000000000, 'x',],},\n}\n";
    auto m = from_json5<jt::Mixed>(text);
    ASSERT_TRUE(m.ok()) << m.error();
    // 0x50 is 5 * 16, and the sign applies to hex as well: -0x10 is -16.
    EXPECT_EQ(m->port, 80);
    EXPECT_EQ(m->delta, -16);
    EXPECT_EQ(m->small, 5);
    EXPECT_EQ(m->note, "it's");
    // JSON has no infinity and no NaN. Infinity is written as 1e400, a number beyond the double
    // range, and NaN as null. The other forms come out as plain numbers: .5 as 0.5, 5. as 5 and
    // 0xA as 10.
    EXPECT_EQ(tw::json::write_compact(m->extra), "[1e400,null,0.5,5,10]");
    EXPECT_EQ(m->counts, (std::map<std::string, std::uint32_t>{{"a", 1}, {"b", 2}}));
    // A trailing comma adds no element, so the outer list has one entry and so has the inner one.
    EXPECT_EQ(m->flags, (std::vector<std::vector<bool>>{{true}}));

    struct Case {
        const char* text;
        double cost;
    };
    // A floating-point field takes hex, a bare decimal point and both infinities. Two rows use the
    // array form, where a trailing comma after the fourth element is allowed too.
    const Case costs[] = {
        {"{timestamp: 'a', inputTokens: 0x0, outputTokens: +0, totalCost: .25}", 0.25},
        {"{timestamp: 'a', inputTokens: 0, outputTokens: 0, totalCost: -5.}", -5.0},
        {"{timestamp: 'a', inputTokens: 0, outputTokens: 0, totalCost: 0x1F}", 31.0},
        {"['a', 0, 0, +Infinity,]", std::numeric_limits<double>::infinity()},
        {"['a', 0, 0, -Infinity]", -std::numeric_limits<double>::infinity()},
    };
    for (const auto& c : costs) {
        auto p = from_json5<jt::Point>(c.text);
        ASSERT_TRUE(p.ok()) << c.text << ": " << p.error();
        EXPECT_EQ(p->total_cost, c.cost) << c.text;
    }
    // Kept out of the table, because NaN isn't equal to itself and a comparison would fail.
    auto nan = from_json5<jt::Point>("['a', 0, 0, NaN]");
    ASSERT_TRUE(nan.ok()) << nan.error();
    EXPECT_TRUE(std::isnan(nan->total_cost));
}

TEST(TypedReadJson5, Faults) {
    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"{port: 0x10000}", "invalid value: integer `65536`, expected u16 at line 1 column 14"},
        {"{port: -0x1}", "invalid value: integer `-1`, expected u16 at line 1 column 11"},
        {"{port: Infinity}", "invalid type: floating point `inf`, expected u16 at line 1 column 15"},
        {"{port: -Infinity}", "invalid type: floating point `-inf`, expected u16 at line 1 column 16"},
        {"{port: NaN}", "invalid type: floating point `NaN`, expected u16 at line 1 column 10"},
        {"{port: 5.5}", "invalid type: floating point `5.5`, expected u16 at line 1 column 10"},
        {"{port: 1e400}", "number out of range at line 1 column 12"},
        {"{port: 1, delta: 0, small: 0, note: 5}", "invalid type: integer `5`, expected a string at line 1 column 37"},
        {"{port: '80'}", "invalid type: string \"80\", expected u16 at line 1 column 11"},
        {"{port: 1, port: 2}", "duplicate field `port` at line 1 column 14"},
        {"{port: 1, /* open", "EOF while parsing a comment at line 1 column 17"},
        {"{port: 1, x: '\\1'}", "invalid escape at line 1 column 16"},
        {"{port: 1, x: 'a\nb'}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"{port: 01}", "invalid number at line 1 column 9"},
        {"{port: 1,,}", "key must be a string or an identifier at line 1 column 10"},
        {"{port: 1, x: [,]}", "expected value at line 1 column 15"},
        {"{port: 1, single: 'other'}", "unknown variant `other`, expected `only` at line 1 column 25"},
    };
    for (const auto& c : cases) EXPECT_EQ(json5_error<jt::Mixed>(c.text), c.error) << c.text;
    // A comment after the record is skipped like white space. The # behind it is not, and its
    // position is counted on the new line.
    EXPECT_EQ(json5_error<jt::Empty>("{} // c\n#"), "trailing characters at line 2 column 1");
    // strict JSON refuses the forms JSON5 adds
    for (const char* text : {"{port: 1}", "{\"port\": 0x50}", "{\"port\": +1}", "{\"port\": 1,}", "\xEF\xBB\xBF{}",
                             "{\"note\": 'a'}", "// c\n{}", "['a', 0, 0, Infinity]"}) {
        // The faults differ from form to form, so only the position is looked for. "accepted"
        // doesn't contain it, so a form that was read fails the check.
        EXPECT_NE(text_error<jt::Mixed>(text).find(" at line "), std::string::npos) << text;
    }
}

// A record with unknown keys read from a file as a user keeps it: a byte-order mark, comments,
// trailing commas, and a number beyond the double range.
struct RouterLike {
    std::optional<std::string> host;
    // The entries stay plain values, so each keeps all its keys without a record type that
    // declares them.
    std::vector<Json> providers;
    // Needed to compare the record with the ones read back from the written JSON.
    bool operator==(const RouterLike&) const = default;
};

}  // namespace

// A specialization of a template in a named namespace can't stand inside the unnamed one, so that
// one is closed before it and opened again after it. It has to come before the first read of a
// RouterLike.
template <>
struct tw::json::Record<RouterLike> {
    static constexpr std::string_view name = "RouterLike";
    static constexpr auto fields =
        std::make_tuple(tw::json::field("HOST", &RouterLike::host), tw::json::field("Providers", &RouterLike::providers));
};

namespace {

TEST(TypedReadJson5, ARouterLikeFile) {
    // API_TIMEOUT_MS and Router aren't fields of the record. The first also holds a number no
    // double can take, which must not stop the reading.
    const char* text = "\xEF\xBB\xBF{\n"
                       "  // where the router listens\n"
                       "  \"HOST\": \"127.0.0.1\",\n"
                       "  \"API_TIMEOUT_MS\": 1e400, /* no time-out */\n"
                       "  \"Providers\": [\n"
                       "    {\"name\": \"mine\", \"api_base_url\": 'http://localhost:1/v1', \"models\": [\"m\",],},\n"
                       "  ],\n"
                       "  Router: {default: 'mine,m',},\n"
                       "}\n";
    auto r = from_json5<RouterLike>(text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->host, "127.0.0.1");
    ASSERT_EQ(r->providers.size(), 1u);
    // The keys come out in alphabetical order, not in the order of the file, and the single quotes
    // and trailing commas are gone.
    EXPECT_EQ(tw::json::write_compact(r->providers[0]),
              R"({"api_base_url":"http://localhost:1/v1","models":["m"],"name":"mine"})");
    // the whole file as a document, written back as plain JSON with every value
    auto doc = tw::json::parse_document(text, tw::json::Syntax::Json5);
    ASSERT_TRUE(doc.ok()) << doc.error();
    // Here the two keys the record skipped are present, since a document keeps every key. 1e400 is
    // written as it stood, and comments are dropped.
    EXPECT_EQ(tw::json::write_pretty(*doc),
              "{\n"
              "  \"API_TIMEOUT_MS\": 1e400,\n"
              "  \"HOST\": \"127.0.0.1\",\n"
              "  \"Providers\": [\n"
              "    {\n"
              "      \"api_base_url\": \"http://localhost:1/v1\",\n"
              "      \"models\": [\n"
              "        \"m\"\n"
              "      ],\n"
              "      \"name\": \"mine\"\n"
              "    }\n"
              "  ],\n"
              "  \"Router\": {\n"
              "    \"default\": \"mine,m\"\n"
              "  }\n"
              "}");
    // the plain JSON written reads as the same record, in either grammar
    const std::string plain = tw::json::write_pretty(*doc);
    // JSON5 accepts plain JSON as well, so both readers have to give the record that was read from
    // the user's form.
    for (const auto& again : {from_text<RouterLike>(plain), from_json5<RouterLike>(plain)}) {
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(*again, *r);
    }
}

// Told to keep them, the reader takes lone surrogate escapes as the document reader does.
TEST(TypedRead, LoneSurrogatesKeptOnRequest) {
    // There is one lone surrogate in a field and one in a skipped value. With the default setting,
    // either of them makes the whole read fail.
    const char* text = R"({"timestamp":"a\ud800","inputTokens":1,"outputTokens":2,"totalCost":0,"x":["\udc00"]})";
    auto p = from_text<jt::Point>(text, tw::json::LoneSurrogates::Keep);
    ASSERT_TRUE(p.ok()) << p.error();
    // D800 is stored in the three-byte pattern of UTF-8, although UTF-8 doesn't allow surrogates,
    // so the string isn't valid UTF-8.
    EXPECT_EQ(p->timestamp, "a\xED\xA0\x80");
    // The writer turns those three bytes back into the escape, so the text keeps what was read.
    // The cost 0 comes back as 0.0, because the field is a floating-point one.
    EXPECT_EQ(to_compact(*p), R"({"timestamp":"a\ud800","inputTokens":1,"outputTokens":2,"totalCost":0.0})");
}

TEST(TypedRead, TopLevelForms) {
    // The object form and the array form may be mixed within one list.
    auto list = from_text<std::vector<jt::Point>>(R"([{"timestamp":"a","inputTokens":1,"outputTokens":2,"totalCost":0},)"
                                                  R"(["b",3,4,5.5]])");
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(*list, (std::vector<jt::Point>{{"a", 1, 2, 0.0}, {"b", 3, 4, 5.5}}));
    // The map is refused before its brace is taken, so no column has been counted yet.
    EXPECT_EQ(text_error<std::vector<jt::Point>>("{}"), "invalid type: map, expected a sequence at line 1 column 0");
    EXPECT_EQ(text_error<std::vector<jt::Point>>("[1]"),
              "invalid type: integer `1`, expected struct Point at line 1 column 2");
    // White space after the value is allowed, while a second value after it is a fault at its
    // first character.
    EXPECT_EQ(text_error<std::vector<jt::Point>>("[]  "), "accepted");
    EXPECT_EQ(text_error<std::string>("\"x\" \"y\""), "trailing characters at line 1 column 5");
    EXPECT_EQ(text_error<bool>("True"), "expected value at line 1 column 1");
    EXPECT_EQ(text_error<bool>("1"), "invalid type: integer `1`, expected a boolean at line 1 column 1");
    // An optional may also stand at the top level, where null is its empty form.
    EXPECT_EQ(text_error<std::optional<bool>>("null"), "accepted");
    // A record without fields still takes any object, since unknown keys are skipped. Its array
    // form has no elements, so the first one is too many, and the two readers word that
    // differently.
    EXPECT_EQ(text_error<jt::Empty>(R"({"a":1})"), "accepted");
    EXPECT_EQ(text_error<jt::Empty>(R"([1])"), "trailing characters at line 1 column 2");
    EXPECT_EQ(value_error<jt::Empty>(R"([1])"), "invalid length 1, expected fewer elements in array");
    EXPECT_EQ(text_error<double>("3"), "accepted");
    // Integers are taken for a floating-point value, with their sign.
    EXPECT_EQ(*from_text<double>("-3"), -3.0);
    // The largest 64-bit integer has no exact double. It rounds to 2 to the power of 64, and so
    // does the literal it is compared with.
    EXPECT_EQ(*from_value<double>(Json(std::numeric_limits<std::uint64_t>::max())), 18446744073709551615.0);
}

TEST(TypedRead, DepthLimit) {
    using Nested = std::vector<std::vector<std::vector<int>>>;
    // Three levels of typed lists are well within the limit.
    EXPECT_EQ(text_error<Nested>("[[[1]]]"), "accepted");
    // deep values inside skipped keys and Json fields are bounded as well
    std::string deep = R"({"timestamp":"a","skip":)" + std::string(200, '[');
    // The brackets begin in column 25, so column 152 is the 128th of the 200. The fault comes
    // there and not at the end of the text, which is never reached.
    EXPECT_EQ(text_error<jt::Point>(deep), "recursion limit exceeded at line 1 column 152");
    // Reading one level may take one call on the stack, and this many could use it up. The limit
    // ends the reading at the 128th bracket again: they begin in column 19 here, and 19 + 127 is
    // 146.
    std::string deep_json = R"({"port":1,"extra":)" + std::string(100000, '[');
    EXPECT_EQ(text_error<jt::Mixed>(deep_json), "recursion limit exceeded at line 1 column 146");
}

TEST(TypedWrite, CompactAndPretty) {
    // Everything is empty or zero here, which shows that empty lists and texts are still written
    // with their keys, and that the cost 0 gets a decimal point.
    jt::Report report{jt::Range::Last5Hours, jt::Grain::HalfHour, {}, {"", 0, 0, 0.0}};
    EXPECT_EQ(to_compact(report),
              R"({"range":"last5hours","granularity":"30min","dataPoints":[],"totals":{"timestamp":"",)"
              R"("inputTokens":0,"outputTokens":0,"totalCost":0.0}})");
    // The largest 64-bit integer is written in full, a whole cost keeps its ".0", and a very large
    // one takes the exponent form without a decimal point.
    report.data_points = {{"09:30", 1, 18446744073709551615u, 12.0}, {"10:00", 0, 0, 1e16}};
    // The text has a line break and quotes to be escaped, and NaN has no form in JSON, so null is
    // written for it.
    report.totals = {"total\n\"x\"", 1, 2, std::numeric_limits<double>::quiet_NaN()};
    EXPECT_EQ(to_pretty(report),
              "{\n"
              "  \"range\": \"last5hours\",\n"
              "  \"granularity\": \"30min\",\n"
              "  \"dataPoints\": [\n"
              "    {\n"
              "      \"timestamp\": \"09:30\",\n"
              "      \"inputTokens\": 1,\n"
              "      \"outputTokens\": 18446744073709551615,\n"
              "      \"totalCost\": 12.0\n"
              "    },\n"
              "    {\n"
              "      \"timestamp\": \"10:00\",\n"
              "      \"inputTokens\": 0,\n"
              "      \"outputTokens\": 0,\n"
              "      \"totalCost\": 1e16\n"
              "    }\n"
              "  ],\n"
              "  \"totals\": {\n"
              "    \"timestamp\": \"total\\n\\\"x\\\"\",\n"
              "    \"inputTokens\": 1,\n"
              "    \"outputTokens\": 2,\n"
              "    \"totalCost\": null\n"
              "  }\n"
              "}");
    // a non-finite cost was written as null: reading it back fails, as a cache miss should
    EXPECT_EQ(text_error<jt::Report>(to_pretty(report)), "invalid type: null, expected f64 at line 22 column 21");
    // the pretty form of a record matches the document writer's layout for the same content
    jt::Query q{jt::Range::Today, std::nullopt};
    // An empty optional is written as null and not left out, so the key is present in each record.
    EXPECT_EQ(to_pretty(q), "{\n  \"range\": \"today\",\n  \"granularity\": null\n}");
    EXPECT_EQ(to_compact(std::vector<jt::Query>{}), "[]");
    // In a list each record moves one level to the right as a whole.
    EXPECT_EQ(to_pretty(std::vector<jt::Query>{q}),
              "[\n  {\n    \"range\": \"today\",\n    \"granularity\": null\n  }\n]");
    EXPECT_EQ(to_compact(jt::Empty{}), "{}");
}

TEST(TypedWrite, RoundTripAndToValue) {
    // The costs are a fraction without an exact double, a very small and a very large number, so
    // they come back equal only if enough digits are written.
    const jt::Report report{jt::Range::Today, jt::Grain::Hourly,
                            {{"00:00", 5, 6, 0.1}, {"01:00", 7, 8, 1.5e-7}}, {"total", 12, 14, 2.5e20}};
    for (const std::string& text : {to_compact(report), to_pretty(report)}) {
        auto back = from_text<jt::Report>(text);
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(*back, report);
    }
    // A value orders its keys alphabetically, so dataPoints comes first here, while writing the
    // record directly follows the order of its fields.
    const Json v = tw::json::to_value(report);
    EXPECT_EQ(tw::json::write_compact(v),
              R"({"dataPoints":[{"inputTokens":5,"outputTokens":6,"timestamp":"00:00","totalCost":0.1},)"
              R"({"inputTokens":7,"outputTokens":8,"timestamp":"01:00","totalCost":1.5e-7}],"granularity":"hourly",)"
              R"("range":"today","totals":{"inputTokens":12,"outputTokens":14,"timestamp":"total","totalCost":2.5e20}})");
    // Completes the other way round, from record to value and back, without going through text.
    auto back = from_value<jt::Report>(v);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, report);
    // An optional leaves no trace of its own in the value: it is either the number itself or null.
    EXPECT_EQ(tw::json::to_value(std::optional<std::int64_t>{-4}), Json(-4));
    EXPECT_TRUE(tw::json::to_value(std::optional<std::int64_t>{}).is_null());
}

}  // namespace
