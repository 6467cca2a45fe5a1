// The JSON forms of the usage records: what is written, what is read and the refusal texts.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/typed.hpp"
#include "usage_stats/records.hpp"

namespace tw::usage_stats {
namespace {

// Pins down the JSON contract of the usage records in both directions. The write tests compare
// compact text character by character, so key order and number form count as much as the values.
// The read tests feed text or parsed values to the typed reader and compare either the record or
// the whole refusal message. A round trip joins the two sides. This helper builds sample points
// whose counters all differ: base 1 gives 1, 2, 3, 4 and the sum 4 * 1 + 6 = 10, so two swapped
// fields show up.
DataPoint point(std::string label, std::uint64_t base, double cost) {
    return DataPoint{std::move(label), base, base + 1, base + 2, base + 3, 4 * base + 6, cost};
}

// The text is compared whole, so moving a key fails the test even though the reader takes keys in
// another order. Whole costs keep a fraction: 12.0 is written as 12.0, not 12.
TEST(UsageRecordsWrite, ReportCompactFormKeepsFieldOrderAndFloatForm) {
    UsageReport report;
    report.range = TimeRange::Last5Hours;
    report.granularity = Granularity::ThirtyMin;
    report.data_points = {point("09:30", 1, 0.0), point("10:00", 2, 12.0)};
    // The totals are written as given, not computed from the points: this one holds 18 tokens
    // while the two points hold 10 + 14 = 24.
    report.totals = point("total", 3, 0.25);
    EXPECT_EQ(json::to_compact(report),
              R"({"range":"last5hours","granularity":"30min","dataPoints":[)"
              R"({"timestamp":"09:30","inputTokens":1,"outputTokens":2,"cacheReadTokens":3,"cacheCreationTokens":4,"totalTokens":10,"totalCost":0.0},)"
              R"({"timestamp":"10:00","inputTokens":2,"outputTokens":3,"cacheReadTokens":4,"cacheCreationTokens":5,"totalTokens":14,"totalCost":12.0}],)"
              R"("totals":{"timestamp":"total","inputTokens":3,"outputTokens":4,"cacheReadTokens":5,"cacheCreationTokens":6,"totalTokens":18,"totalCost":0.25}})");
}

// A cost of 3.0 keeps its ".0", while very large and very small ones take an exponent without a
// plus sign or padding. JSON has no infinity or NaN, so both come out as null and the text stays
// valid JSON.
TEST(UsageRecordsWrite, CostsAtTheEdgesOfTheFloatForm) {
    const struct {
        double cost;
        const char* text;
    } cases[] = {{1e16, "1e16"}, {1.5e-7, "1.5e-7"}, {3.0, "3.0"},
                 {std::numeric_limits<double>::infinity(), "null"}, {std::nan(""), "null"}};
    for (const auto& c : cases) {
        // The daily record puts cache creation before cache read, the reverse of a data point. In
        // this positional list 3 is therefore creation and 4 is read.
        DailyUsageItem day{"2025-01-15", 1, 2, 3, 4, 10, c.cost};
        EXPECT_EQ(json::to_compact(day), std::string(R"({"date":"2025-01-15","inputTokens":1,"outputTokens":2,)") +
                                             R"("cacheCreationTokens":3,"cacheReadTokens":4,"totalTokens":10,"totalCost":)" +
                                             c.text + "}");
    }
}

// A report without data keeps its full shape: the list is written as [] and the zero cost as 0.0,
// with no key left out. Its granularity is the one that the range has by default, "segments" for
// all time.
TEST(UsageRecordsWrite, EmptyReportAndStatus) {
    EXPECT_EQ(json::to_compact(empty_report(TimeRange::AllTime)),
              R"({"range":"alltime","granularity":"segments","dataPoints":[],"totals":{"timestamp":"",)"
              R"("inputTokens":0,"outputTokens":0,"cacheReadTokens":0,"cacheCreationTokens":0,"totalTokens":0,"totalCost":0.0}})");
    EXPECT_EQ(json::to_compact(CacheStatus{10, 2, "N/A", "2025-01-15 14:07:33"}),
              R"({"totalSizeBytes":10,"fileCount":2,"oldestCache":"N/A","newestCache":"2025-01-15 14:07:33"})");
}

// Display names keep the capitals of the enumerators, whereas the JSON names are lower case. A
// display name can't be fed back to the reader, which refuses "Today".
TEST(UsageRecordsNames, DisplayNamesAndDefaultGranularities) {
    const struct {
        TimeRange range;
        const char* display;
        const char* granularity;
    } cases[] = {{TimeRange::Last5Hours, "Last5Hours", "\"30min\""}, {TimeRange::Today, "Today", "\"hourly\""},
                 {TimeRange::Last7Days, "Last7Days", "\"daily\""},   {TimeRange::ThisWeek, "ThisWeek", "\"daily\""},
                 {TimeRange::ThisMonth, "ThisMonth", "\"daily\""},   {TimeRange::AllTime, "AllTime", "\"segments\""}};
    for (const auto& c : cases) {
        EXPECT_EQ(display_name(c.range), c.display);
        // The granularity is compared in its JSON form, so the expected texts carry their own
        // quotation marks.
        EXPECT_EQ(json::to_compact(default_granularity(c.range)), c.granularity);
    }
}

// These 131 characters are spliced into many texts below, and their length enters the expected
// columns. In the duplicate key case 65 characters come before it and a comma follows, so the
// second "range" key ends at column 65 + 131 + 1 + 7 = 204. Changing the text means recounting
// such columns.
constexpr const char* kPoint =
    R"({"timestamp":"09:30","inputTokens":1,"outputTokens":2,"cacheReadTokens":3,"cacheCreationTokens":4,"totalTokens":10,"totalCost":0.5})";

// The column in a refusal is that of the last character read when the problem was noticed. A bad
// value is reported at its own end: "Today" fills columns 10 to 16, hence 16. A short array or a
// missing key is noticed only at the closing bracket or brace, and a duplicate key before its
// value is read.
TEST(UsageRecordsRead, ReportTextCases) {
    const std::string totals = kPoint;
    const struct {
        std::string text;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {R"({"range":"today","granularity":"hourly","dataPoints":[],"totals":)" + totals + "}", nullptr},
        // keys in another order, an extra key anywhere, an integer cost
        {R"({"totals":{"totalCost":3,"extra":[1,{"x":null}],"timestamp":"t","totalTokens":1,"cacheCreationTokens":1,)"
         R"("cacheReadTokens":1,"outputTokens":1,"inputTokens":1},"dataPoints":[],"granularity":"daily","range":"alltime","more":1})",
         nullptr},
        // array forms
        {R"(["today","hourly",[["09:30",1,2,3,4,10,0.5]],)" + totals + "]", nullptr},
        {R"(["today","hourly",[["09:30",1,2,3,4,10]],)" + totals + "]",
         "invalid length 6, expected struct DataPoint with 7 elements at line 1 column 39"},
        {R"(["today","hourly",[]])", "invalid length 3, expected struct UsageReport with 4 elements at line 1 column 21"},
        {R"({"range":"Today","granularity":"hourly","dataPoints":[],"totals":)" + totals + "}",
         "unknown variant `Today`, expected one of `last5hours`, `today`, `last7days`, `thisweek`, `thismonth`, "
         "`alltime` at line 1 column 16"},
        {R"({"range":"today","granularity":"minutely","dataPoints":[],"totals":)" + totals + "}",
         "unknown variant `minutely`, expected one of `30min`, `hourly`, `daily`, `segments` at line 1 column 41"},
        {R"({"range":"today","granularity":"hourly","dataPoints":[],"totals":)" + totals + R"(,"range":"today"})",
         "duplicate field `range` at line 1 column 204"},
        {R"({"range":"today","granularity":"hourly","totals":)" + totals + "}", "missing field `dataPoints` at line 1 column 181"},
        {R"({"range":"today","granularity":"hourly","dataPoints":[{"timestamp":"a","inputTokens":-1}],"totals":)" + totals + "}",
         "invalid value: integer `-1`, expected u64 at line 1 column 87"},
        {R"({"range":"today","granularity":"hourly","dataPoints":[{"timestamp":"a","inputTokens":1.5}],"totals":)" + totals + "}",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 88"},
        {R"({"range":"today","granularity":"hourly","dataPoints":[],"totals":{"timestamp":"total","inputTokens":1,)"
         R"("outputTokens":2,"cacheReadTokens":3,"cacheCreationTokens":4,"totalTokens":10,"totalCost":null}})",
         "invalid type: null, expected f64 at line 1 column 196"},
        {R"("today")", "invalid type: string \"today\", expected struct UsageReport at line 1 column 7"},
    };
    for (const auto& c : cases) {
        // One call serves both kinds of row, and a null error text marks the rows that must be
        // accepted.
        auto r = json::from_text<UsageReport>(c.text);
        if (c.error == nullptr) {
            // The conditional asks for the error text only when there is one. Nothing later in the
            // row needs the value, so a failure here lets the remaining rows run.
            EXPECT_TRUE(r.ok()) << c.text << "\n" << (r.ok() ? "" : r.error());
        } else {
            // This has to stop the test, because the next line reads an error that exists only
            // after a refusal.
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
}

// Compact and pretty text must both give back an equal record, so white space and line breaks
// carry no meaning for the reader.
TEST(UsageRecordsRead, ReportRoundTripsThroughBothForms) {
    UsageReport report;
    report.range = TimeRange::ThisMonth;
    report.granularity = Granularity::Daily;
    // The cost 0.1 has no exact binary form, yet the comparison below is exact, so the writer must
    // print enough digits to restore the same double. The totals needn't match the points either:
    // 26 + 34 tokens stand beside a total of 54, and the reader accepts that.
    report.data_points = {point("2025-01-01", 5, 1.25), point("2025-01-02", 7, 0.1)};
    report.totals = point("total", 12, 1.35);
    for (const std::string& text : {json::to_compact(report), json::to_pretty(report)}) {
        auto back = json::from_text<UsageReport>(text);
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(*back, report);
    }
    UsageReport empty = empty_report(TimeRange::Today);
    auto back = json::from_text<UsageReport>(json::to_pretty(empty));
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back->data_points.empty());
}

TEST(UsageRecordsRead, DailyItemsSkipExtraKeysAndNameTheMissingOne) {
    auto ok = json::from_text<std::vector<DailyUsageItem>>(
        R"([{"date":"2025-01-15","inputTokens":1,"outputTokens":2,"cacheCreationTokens":3,"cacheReadTokens":4,)"
        R"("totalTokens":10,"totalCost":3,"modelsUsed":["claude-sonnet-4"],"modelBreakdowns":[{"cost":1.5}]}])");
    ASSERT_TRUE(ok.ok()) << ok.error();
    // Values are matched by key and the two unknown keys are skipped with their nested content.
    // The integer cost 3 is read as the double 3.0.
    EXPECT_EQ(ok->at(0), (DailyUsageItem{"2025-01-15", 1, 2, 3, 4, 10, 3.0}));

    auto missing = json::from_text<std::vector<DailyUsageItem>>(
        R"([{"date":"2025-01-15","inputTokens":1,"outputTokens":2,"cacheReadTokens":4,"totalTokens":10,"totalCost":3}])");
    ASSERT_FALSE(missing.ok());
    // Column 106 is the closing brace of the item, the first place where the reader can know that
    // a key is absent.
    EXPECT_EQ(missing.error(), "missing field `cacheCreationTokens` at line 1 column 106");
}

// Values that are already parsed have no text position, so these refusals end without the line and
// column seen above. A range may also come as a map whose single key is its name and whose value
// is null.
TEST(UsageRecordsRead, RangeAndQueryFromParsedValues) {
    using json::Json;
    const struct {
        Json value;
        const char* error;
    } ranges[] = {
        {Json("today"), nullptr},
        {Json::parse(R"({"today":null})"), nullptr},
        {Json("Today"), "unknown variant `Today`, expected one of `last5hours`, `today`, `last7days`, `thisweek`, "
                        "`thismonth`, `alltime`"},
        {Json(5), "invalid type: integer `5`, expected string or map"},
    };
    for (const auto& c : ranges) {
        auto r = json::from_value<TimeRange>(c.value);
        if (c.error == nullptr) {
            ASSERT_TRUE(r.ok()) << c.value.dump();
            EXPECT_EQ(*r, TimeRange::Today);
        } else {
            ASSERT_FALSE(r.ok()) << c.value.dump();
            EXPECT_EQ(r.error(), c.error);
        }
    }

    // In the object form the granularity may be null or left out, with the same result. The array
    // form needs both places filled: ["today",null] is accepted, ["today"] is refused as length 1,
    // and a third element is refused as well.
    const struct {
        Json value;
        std::optional<UsageQuery> expected;
        const char* error;
    } queries[] = {
        {Json::parse(R"({"range":"today"})"), UsageQuery{TimeRange::Today, std::nullopt}, nullptr},
        {Json::parse(R"({"range":"today","granularity":null})"), UsageQuery{TimeRange::Today, std::nullopt}, nullptr},
        {Json::parse(R"(["today",null])"), UsageQuery{TimeRange::Today, std::nullopt}, nullptr},
        {Json::parse(R"(["alltime","daily"])"), UsageQuery{TimeRange::AllTime, Granularity::Daily}, nullptr},
        {Json::parse(R"(["today"])"), std::nullopt, "invalid length 1, expected struct UsageQuery with 2 elements"},
        {Json::parse(R"(["today",null,"daily"])"), std::nullopt, "invalid length 3, expected fewer elements in array"},
        {Json::parse(R"({"range":"today","granularity":"weekly"})"), std::nullopt,
         "unknown variant `weekly`, expected one of `30min`, `hourly`, `daily`, `segments`"},
        {Json::parse(R"({"granularity":"daily"})"), std::nullopt, "missing field `range`"},
        {Json("today"), std::nullopt, "invalid type: string \"today\", expected struct UsageQuery"},
    };
    for (const auto& c : queries) {
        auto r = json::from_value<UsageQuery>(c.value);
        if (c.error == nullptr) {
            ASSERT_TRUE(r.ok()) << c.value.dump() << ": " << r.error();
            // The expected query is dereferenced only here, since the refused rows hold none.
            EXPECT_EQ(*r, *c.expected);
        } else {
            ASSERT_FALSE(r.ok()) << c.value.dump();
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace tw::usage_stats
