// The two short-range reports built from usage entries: window bounds, bucket labels and sums at
// chosen local times, in several time zones, and in the nights when clocks change.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "usage_stats/jsonl_parser.hpp"
#include "usage_stats/service.hpp"

namespace tw::usage_stats {
namespace {

using namespace tw::usage_stats::testing;

// Checks the last-five-hours and today reports by building entries at chosen instants, fixing the
// zone and the current time, and comparing bucket labels and sums. The zone has to be set before
// entries or local times are made, because this helper takes the UTC offset that the zone has at
// the entry's instant. The clock must be set before a report is generated, as the report's window
// follows from it. One group of tests repeats ordinary days in four zones; the last test covers
// nights on which clocks change.
UsageEntry entry(time::Instant t, std::uint64_t input, std::uint64_t output = 0, std::uint64_t creation = 0,
                 std::uint64_t read = 0) {
    return UsageEntry{t, static_cast<std::int32_t>(time::to_local(t).utc_offset_seconds), input, output, creation, read};
}

// Keeps the order of the points, so comparing the result checks the sequence of the buckets as
// well as their number.
std::vector<std::string> labels(const UsageReport& r) {
    std::vector<std::string> out;
    for (const auto& p : r.data_points) out.push_back(p.timestamp);
    return out;
}

// Expects m to be 0 or 30, as the carry tests for exactly 60. The hour wraps after 23: (20, 30,
// 10) runs from 20:30 over midnight to 01:00.
std::vector<std::string> half_hours(int h, int m, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%02d:%02d", h, m);
        out.push_back(buf);
        m += 30;
        if (m == 60) {
            m = 0;
            h = (h + 1) % 24;
        }
    }
    return out;
}

// Both ends are included, so hours(0, 14) gives 15 labels.
std::vector<std::string> hours(int from, int to) {
    std::vector<std::string> out;
    for (int h = from; h <= to; ++h) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%02d:00", h);
        out.push_back(buf);
    }
    return out;
}

std::uint64_t input_at(const UsageReport& r, const std::string& label) {
    for (const auto& p : r.data_points) {
        if (p.timestamp == label) return p.input_tokens;
    }
    // A missing label yields the largest 64-bit value, which can't be mistaken for the 0 of an
    // empty bucket.
    return ~0ull;
}

// Checks two sums: across the four kinds of token within a point, and across the points for the
// totals. Costs must be zero throughout, since the entries carry token counts but no price.
void expect_totals_are_sums(const UsageReport& r) {
    DataPoint sum;
    for (const auto& p : r.data_points) {
        sum.input_tokens += p.input_tokens;
        sum.output_tokens += p.output_tokens;
        sum.cache_read_tokens += p.cache_read_tokens;
        sum.cache_creation_tokens += p.cache_creation_tokens;
        sum.total_tokens += p.total_tokens;
        EXPECT_EQ(p.total_cost, 0.0);
        EXPECT_EQ(p.total_tokens, p.input_tokens + p.output_tokens + p.cache_read_tokens + p.cache_creation_tokens);
    }
    EXPECT_EQ(r.totals.timestamp, "total");
    EXPECT_EQ(r.totals.input_tokens, sum.input_tokens);
    EXPECT_EQ(r.totals.output_tokens, sum.output_tokens);
    EXPECT_EQ(r.totals.cache_read_tokens, sum.cache_read_tokens);
    EXPECT_EQ(r.totals.cache_creation_tokens, sum.cache_creation_tokens);
    EXPECT_EQ(r.totals.total_tokens, sum.total_tokens);
    EXPECT_EQ(r.totals.total_cost, 0.0);
}

class ReportsInZone : public ::testing::TestWithParam<const char*> {
protected:
    // The zone is set while the fixture is built, before the test body runs, so calls to local()
    // in the body already use the zone under test.
    ReportsInZone() : zone_(GetParam()) {}
    ZoneGuard zone_;
};

// At 14:07:33 the five-hour window runs up to the next half hour, from 09:30 to 14:30, in ten
// buckets. The inputs are powers of two, so a sum tells which entries were counted: 14 is 2 + 4 +
// 8, and 63 is everything but yesterday's 64.
TEST_P(ReportsInZone, AtSevenMinutesPastTwo) {
    ClockGuard clock(local(2025, 1, 15, 14, 7, 33));
    const std::vector<UsageEntry> entries = {
        entry(local(2025, 1, 15, 9, 29, 59), 1),       // before the five hours
        entry(local(2025, 1, 15, 9, 30, 0), 2, 1, 1, 1),  // exactly at the start: counted
        entry(local(2025, 1, 15, 14, 7, 0), 4),
        entry(local(2025, 1, 15, 14, 29, 59, 999), 8),
        entry(local(2025, 1, 15, 14, 30, 0), 16),      // exactly at the end: not counted
        entry(local(2025, 1, 15, 0, 0, 0), 32),        // local midnight: first hour of today
        entry(local(2025, 1, 14, 23, 59, 59), 64),     // yesterday
    };
    const UsageReport five = UsageStatsService::generate_last5hours_report(entries);
    EXPECT_EQ(five.range, TimeRange::Last5Hours);
    EXPECT_EQ(five.granularity, Granularity::ThirtyMin);
    EXPECT_EQ(labels(five), half_hours(9, 30, 10));
    EXPECT_EQ(input_at(five, "09:30"), 2u);
    // The bucket from 14:00 holds 4 + 8. The second entry lies later than the current time but
    // before the window's end, and that end is what decides.
    EXPECT_EQ(input_at(five, "14:00"), 12u);
    EXPECT_EQ(five.totals.input_tokens, 14u);
    // The entry at 09:30 adds three tokens of other kinds to the input sum of 14.
    EXPECT_EQ(five.totals.total_tokens, 17u);
    expect_totals_are_sums(five);

    const UsageReport today = UsageStatsService::generate_today_report(entries);
    EXPECT_EQ(today.range, TimeRange::Today);
    EXPECT_EQ(today.granularity, Granularity::Hourly);
    EXPECT_EQ(labels(today), hours(0, 14));
    EXPECT_EQ(input_at(today, "00:00"), 32u);
    EXPECT_EQ(input_at(today, "09:00"), 3u);
    // The hourly bucket goes on to 15:00, so it also takes the entry at 14:30 that the five-hour
    // report leaves out: 4 + 8 + 16 = 28.
    EXPECT_EQ(input_at(today, "14:00"), 28u);
    EXPECT_EQ(today.totals.input_tokens, 63u);
    expect_totals_are_sums(today);
}

// With the clock 400 ms past 14:30 the window still ends at 14:30 and isn't moved on to 15:00. The
// hourly report does count the entry at 14:30:00.2, giving 1 + 2 = 3.
TEST_P(ReportsInZone, OnTheHalfHourTheWindowEndsNow) {
    ClockGuard clock(local(2025, 1, 15, 14, 30, 0, 400));
    const std::vector<UsageEntry> entries = {entry(local(2025, 1, 15, 14, 30, 0, 200), 1),
                                             entry(local(2025, 1, 15, 14, 29, 0), 2)};
    const UsageReport five = UsageStatsService::generate_last5hours_report(entries);
    EXPECT_EQ(labels(five), half_hours(9, 30, 10));
    EXPECT_EQ(five.totals.input_tokens, 2u);  // 14:30:00.2 lies in no bucket
    const UsageReport today = UsageStatsService::generate_today_report(entries);
    EXPECT_EQ(labels(today), hours(0, 14));
    EXPECT_EQ(today.totals.input_tokens, 3u);

    // On the full hour the today window ends now as well, so the hour that holds now is the last.
    clock.set(local(2025, 1, 15, 15, 0, 0, 999));
    EXPECT_EQ(labels(UsageStatsService::generate_today_report(entries)), hours(0, 15));
}

// At 01:10 the window is 20:30 to 01:30 and spans two dates, while its labels show only the time
// of day. The today report starts at midnight and has just two buckets.
TEST_P(ReportsInZone, ShortlyAfterMidnightTheWindowCrossesIt) {
    ClockGuard clock(local(2025, 1, 15, 1, 10));
    const std::vector<UsageEntry> entries = {entry(local(2025, 1, 14, 21, 5), 1), entry(local(2025, 1, 15, 0, 45), 2)};
    const UsageReport five = UsageStatsService::generate_last5hours_report(entries);
    EXPECT_EQ(labels(five), half_hours(20, 30, 10));
    EXPECT_EQ(input_at(five, "21:00"), 1u);
    EXPECT_EQ(input_at(five, "00:30"), 2u);
    EXPECT_EQ(labels(UsageStatsService::generate_today_report(entries)), hours(0, 1));
}

// Buckets come from the window and not from the entries, so an empty list still gives ten points,
// here from 04:00 to 08:30.
TEST_P(ReportsInZone, WithoutEntriesEveryBucketIsZero) {
    ClockGuard clock(local(2025, 6, 1, 8, 45));
    const UsageReport five = UsageStatsService::generate_last5hours_report({});
    EXPECT_EQ(labels(five), half_hours(4, 0, 10));
    expect_totals_are_sums(five);
    EXPECT_EQ(five.totals.total_tokens, 0u);
}

INSTANTIATE_TEST_SUITE_P(Zones, ReportsInZone,
                         ::testing::Values("America/New_York", "Europe/Berlin", "Asia/Shanghai", "UTC"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (auto& c : name) {
                                 // GoogleTest accepts only letters, digits and underscores in a
                                 // parameter's test name, so the slash of a zone name must go.
                                 if (c == '/') c = '_';
                             }
                             return name;
                         });

TEST(Reports, UtcStampLandsInTheLocalBucket) {
    ZoneGuard zone("Asia/Shanghai");
    // The stamp of 10:30 UTC is 18:30 in Shanghai, eight hours ahead. Grouping by the UTC hour
    // would give a label of 10:30, outside this window.
    ClockGuard clock(local(2025, 1, 15, 19, 0, 1));
    auto line = read_transcript_line(
        R"({"timestamp":"2025-01-15T10:30:45.123Z","message":{"usage":{"input_tokens":5}}})");
    ASSERT_EQ(line.kind, LineResult::Kind::Entry);
    const UsageReport five = UsageStatsService::generate_last5hours_report({line.entry});
    EXPECT_EQ(input_at(five, "18:30"), 5u);
    EXPECT_EQ(input_at(UsageStatsService::generate_today_report({line.entry}), "18:00"), 5u);
}

// The nights when clocks change. `now` and the entries are UTC instants.
struct DstCase {
    const char* zone;
    time::Instant now;
    // An hour that the clock skips has no label, and an hour that it repeats has only one.
    std::vector<std::string> today_labels;
    // The window is five hours of elapsed time, not of wall clock. In autumn it holds ten half
    // hours but eight labels, because the repeated 01:00 and 01:30, or 02:00 and 02:30 in Berlin,
    // fall together. In spring it keeps ten labels and reaches back an hour further on the clock.
    std::vector<std::string> five_labels;
    std::vector<std::pair<time::Instant, std::string>> hourly;  // entry -> its today bucket
};

TEST(Reports, NightsWhenClocksChange) {
    const DstCase cases[] = {
        // New York, 2 November 2025: 02:00 EDT becomes 01:00 EST; now 03:10 EST.
        {"America/New_York", utc(2025, 11, 2, 8, 10), hours(0, 3),
         {"23:30", "00:00", "00:30", "01:00", "01:30", "02:00", "02:30", "03:00"},
         {{utc(2025, 11, 2, 5, 15), "01:00"}, {utc(2025, 11, 2, 6, 15), "01:00"}, {utc(2025, 11, 2, 6, 45), "01:00"}}},
        // New York, 9 March 2025: 02:00 EST becomes 03:00 EDT; now 05:10 EDT.
        {"America/New_York", utc(2025, 3, 9, 9, 10), {"00:00", "01:00", "03:00", "04:00", "05:00"},
         {"23:30", "00:00", "00:30", "01:00", "01:30", "03:00", "03:30", "04:00", "04:30", "05:00"},
         {{utc(2025, 3, 9, 7, 10), "03:00"}, {utc(2025, 3, 9, 6, 59), "01:00"}}},
        // Berlin, 26 October 2025: 03:00 CEST becomes 02:00 CET; now 04:20 CET.
        {"Europe/Berlin", utc(2025, 10, 26, 3, 20), hours(0, 4),
         {"00:30", "01:00", "01:30", "02:00", "02:30", "03:00", "03:30", "04:00"},
         {{utc(2025, 10, 26, 0, 30), "02:00"}, {utc(2025, 10, 26, 1, 30), "02:00"}}},
        // Berlin, 30 March 2025: 02:00 CET becomes 03:00 CEST; now 03:40 CEST.
        {"Europe/Berlin", utc(2025, 3, 30, 1, 40), {"00:00", "01:00", "03:00"},
         {"22:00", "22:30", "23:00", "23:30", "00:00", "00:30", "01:00", "01:30", "03:00", "03:30"},
         {{utc(2025, 3, 30, 1, 10), "03:00"}}},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message; the instant is needed too, as each zone occurs
        // twice.
        SCOPED_TRACE(std::string(c.zone) + " " + rfc3339(c.now));
        ZoneGuard zone(c.zone);
        ClockGuard clock(c.now);
        std::vector<UsageEntry> entries;
        // Built after the zone guard, since the offset stored in an entry depends on it. One token
        // per entry turns a bucket's input sum into a count of entries.
        for (const auto& [t, label] : c.hourly) entries.push_back(entry(t, 1));

        const UsageReport today = UsageStatsService::generate_today_report(entries);
        EXPECT_EQ(labels(today), c.today_labels);
        for (const auto& [t, label] : c.hourly) EXPECT_GE(input_at(today, label), 1u) << label;
        // Counts the entries that share the first one's label. In New York's autumn row 05:15,
        // 06:15 and 06:45 UTC are 01:15 EDT, 01:15 EST and 01:45 EST, so the single 01:00 bucket
        // must hold exactly 3.
        std::uint64_t expected_in_label = 0;
        for (const auto& [t, label] : c.hourly) expected_in_label += label == c.hourly[0].second ? 1 : 0;
        EXPECT_EQ(input_at(today, c.hourly[0].second), expected_in_label);
        expect_totals_are_sums(today);

        const UsageReport five = UsageStatsService::generate_last5hours_report(entries);
        EXPECT_EQ(labels(five), c.five_labels);
        // Also shows that merged buckets keep the tokens of both passes through the repeated hour
        // and enter the totals once.
        expect_totals_are_sums(five);
    }
}

}  // namespace
}  // namespace tw::usage_stats
