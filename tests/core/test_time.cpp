/*
 * Checks calendar arithmetic, the replaceable clock, conversion between instants and local time,
 * and RFC 3339 parsing, mostly from tables of known dates. Many tests write their instants as text
 * and turn them into values with the parser, so a parser fault shows up in those tests too. Two
 * settings are shared by the whole process, the TZ variable with the zone loaded from it and the
 * clock source, so each test that changes one puts it back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/time.hpp"
#include "test_support/temp.hpp"

namespace {

using namespace tw::time;
using std::chrono::nanoseconds;

// Runs a block under the given TZ and puts the previous zone back afterwards.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* tz) {
        // The variable is set first, because reload_zone() has to find the new value.
        env_.emplace("TZ", tz);
        reload_zone();
    }
    ~ZoneGuard() {
        // Reset by hand, because the member would otherwise be destroyed only after this body, and
        // reload_zone() would load the zone that is being left.
        env_.reset();
        reload_zone();
    }

private:
    // Optional so that the destructor can end the setting before it reloads the zone.
    std::optional<tw::test_support::ScopedEnv> env_;
};

// Reads an instant for a test. A text that is refused marks the test as failed and gives the
// epoch, so the test runs on instead of reading an empty optional.
Instant utc(const char* text) {
    auto t = parse_rfc3339(text);
    EXPECT_TRUE(t) << text;
    return t.value_or(Instant{});
}

// The Z is literal text in the format, and a fraction of a second isn't shown.
std::string iso_utc(Instant t) { return format_utc(t, "%Y-%m-%dT%H:%M:%SZ"); }

TEST(TimeCalendar, DaysWeekdaysAndForms) {
    struct Case {
        Date from;
        int days;
        Date to;
        int weekday;  // of `to`, Monday 0
    };
    // The rows cross leap days, month ends and year ends in both directions: 2000 has a February
    // 29 and 1900 has not. In the last row 2005-01-09 to 2024-01-09 is 6939 days (19 * 365 + 4
    // leap days), and 61 more reach 2024-03-10, which makes 7000.
    const Case cases[] = {
        {{1970, 1, 1}, 0, {1970, 1, 1}, 3},
        {{2024, 2, 28}, 1, {2024, 2, 29}, 3},
        {{2023, 2, 28}, 1, {2023, 3, 1}, 2},
        {{2000, 2, 28}, 1, {2000, 2, 29}, 1},
        {{1900, 2, 28}, 1, {1900, 3, 1}, 3},
        {{2025, 12, 31}, 1, {2026, 1, 1}, 3},
        {{2026, 1, 1}, -1, {2025, 12, 31}, 2},
        {{2026, 3, 2}, -1, {2026, 3, 1}, 6},
        {{2024, 1, 1}, 365, {2024, 12, 31}, 1},
        {{1970, 1, 1}, -1, {1969, 12, 31}, 2},
        {{2024, 3, 10}, -7000, {2005, 1, 9}, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(format_date(c.from) + " + " + std::to_string(c.days));
        EXPECT_EQ(add_days(c.from, c.days), c.to);
        EXPECT_EQ(weekday(c.to), c.weekday);
    }
    EXPECT_EQ(format_date({2026, 3, 1}), "2026-03-01");
    EXPECT_EQ(format_compact_date({2026, 3, 1}), "20260301");
    // The year is padded to four digits, so the text form keeps its width.
    EXPECT_EQ(format_date({987, 12, 9}), "0987-12-09");
    // The later date has the smaller month and day here, so the year has to be compared first. The
    // next line does the same for month before day.
    EXPECT_LT((Date{2025, 12, 31}), (Date{2026, 1, 1}));
    EXPECT_LT((Date{2026, 1, 31}), (Date{2026, 2, 1}));
}

TEST(TimeClock, InjectedSourceAndSeconds) {
    const Instant fixed = utc("2026-03-01T09:05:07.25Z");
    // The source is kept for the whole process. The lambda holds its own copy of the instant.
    set_clock([fixed] { return fixed; });
    EXPECT_EQ(now(), fixed);
    // A null source brings the real clock back, which the five second margin below confirms.
    set_clock(nullptr);
    const auto real = std::chrono::time_point_cast<nanoseconds>(Clock::now());
    EXPECT_LT(std::chrono::abs(now() - real), std::chrono::seconds(5));

    EXPECT_EQ(unix_seconds(fixed), 1772355907);
    // Seconds round down, not towards zero: one nanosecond before the epoch is second -1, and one
    // nanosecond more than a full second before it is -2. Plain integer division would give 0 and
    // -1.
    EXPECT_EQ(unix_seconds(Instant(nanoseconds(-1))), -1);
    EXPECT_EQ(unix_seconds(Instant(nanoseconds(-1'000'000'000))), -1);
    EXPECT_EQ(unix_seconds(Instant(nanoseconds(-1'000'000'001))), -2);
    EXPECT_EQ(unix_seconds(from_unix_seconds(-86400)), -86400);
}

struct LocalCase {
    const char* tz;
    const char* instant;
    const char* local;  // "%Y-%m-%d %H:%M:%S"
    // Seconds east of UTC, so New York in winter is -18000.
    long offset;
};

TEST(TimeLocal, ReadingsAcrossOffsetChanges) {
    // When clocks go back, two instants share one reading: 05:30Z and 06:30Z are both 01:30 in New
    // York, and only the offset tells them apart. The last row lies half a second before the
    // epoch, where rounding towards zero would read 01:00:00 instead of 00:59:59.
    const LocalCase cases[] = {
        {"UTC", "2026-03-01T09:05:07Z", "2026-03-01 09:05:07", 0},
        {"Asia/Shanghai", "2025-01-15T10:30:45.123Z", "2025-01-15 18:30:45", 28800},
        {"Asia/Shanghai", "2025-01-15T16:00:00Z", "2025-01-16 00:00:00", 28800},
        // New York, spring forward (02:00 -> 03:00) and fall back (02:00 -> 01:00).
        {"America/New_York", "2024-03-10T06:59:59Z", "2024-03-10 01:59:59", -18000},
        {"America/New_York", "2024-03-10T07:00:00Z", "2024-03-10 03:00:00", -14400},
        {"America/New_York", "2024-11-03T05:30:00Z", "2024-11-03 01:30:00", -14400},
        {"America/New_York", "2024-11-03T06:30:00Z", "2024-11-03 01:30:00", -18000},
        // Berlin, 02:00 -> 03:00 and 03:00 -> 02:00.
        {"Europe/Berlin", "2024-03-31T00:59:59Z", "2024-03-31 01:59:59", 3600},
        {"Europe/Berlin", "2024-03-31T01:00:00Z", "2024-03-31 03:00:00", 7200},
        {"Europe/Berlin", "2024-10-27T00:30:00Z", "2024-10-27 02:30:00", 7200},
        {"Europe/Berlin", "2024-10-27T01:30:00Z", "2024-10-27 02:30:00", 3600},
        {"Europe/Berlin", "1969-12-31T23:59:59.5Z", "1970-01-01 00:59:59", 3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.instant);
        // Lives for one row, so each row starts from the zone the test was started with.
        ZoneGuard zone(c.tz);
        const Instant t = utc(c.instant);
        const LocalTime lt = to_local(t);
        EXPECT_EQ(format_local(t, "%Y-%m-%d %H:%M:%S"), c.local);
        EXPECT_EQ(lt.utc_offset_seconds, c.offset);
        EXPECT_EQ(lt.instant, t);
        // The expected text has fixed columns: the date fills 0 to 9, and hour, minute and second
        // start at 11, 14 and 17.
        EXPECT_EQ(format_date(lt.date()), std::string(c.local).substr(0, 10));
        EXPECT_EQ(lt.hour(), std::stoi(std::string(c.local).substr(11, 2)));
        EXPECT_EQ(lt.minute(), std::stoi(std::string(c.local).substr(14, 2)));
        EXPECT_EQ(lt.second(), std::stoi(std::string(c.local).substr(17, 2)));
    }
}

TEST(TimeFormat, StrftimeForms) {
    ZoneGuard zone("Asia/Shanghai");
    // Eight hours ahead this is 04:05:07 on the next day, so the local and the UTC form differ in
    // date as well as hour.
    const Instant t = utc("2026-03-01T20:05:07Z");
    EXPECT_EQ(format_local(t, "%H:%M"), "04:05");
    EXPECT_EQ(format_local(t, "%Y-%m-%d"), "2026-03-02");
    EXPECT_EQ(format_utc(t, "%Y-%m-%d %H:%M:%S"), "2026-03-01 20:05:07");
    // strftime returns 0 for an empty result and also for a buffer that is too small, so an empty
    // format must not be taken for a lack of room.
    EXPECT_EQ(format_utc(t, ""), "");
    EXPECT_EQ(format_utc(t, "%%"), "%");
    // The result has 304 characters, more than a small fixed buffer would hold.
    const std::string long_form = format_utc(t, std::string(300, 'x').append("%Y").c_str());
    EXPECT_EQ(long_form, std::string(300, 'x') + "2026");
}

struct DayStartCase {
    const char* tz;
    Date date;
    const char* first_instant;  // UTC
};

TEST(TimeLocal, StartOfLocalDay) {
    // Midnight isn't at a fixed offset from UTC. In São Paulo on 2018-11-04 the clock jumps from
    // 00:00 to 01:00 at 03:00Z, which is the day's first instant. In the AAA3BBB zone 2024-11-03
    // starts at 02:00Z, falls back at 02:30Z and meets midnight again at 03:00Z, and the first of
    // the two counts. Apia left out 2011-12-30, so asking for it gives the start of the 31st.
    const DayStartCase cases[] = {
        {"UTC", {2024, 6, 1}, "2024-06-01T00:00:00Z"},
        {"Asia/Shanghai", {2025, 1, 15}, "2025-01-14T16:00:00Z"},
        {"America/New_York", {2024, 3, 10}, "2024-03-10T05:00:00Z"},
        {"America/New_York", {2024, 3, 11}, "2024-03-11T04:00:00Z"},
        {"America/New_York", {2024, 11, 3}, "2024-11-03T04:00:00Z"},
        {"America/New_York", {2024, 11, 4}, "2024-11-04T05:00:00Z"},
        {"Europe/Berlin", {2024, 3, 31}, "2024-03-30T23:00:00Z"},
        {"Europe/Berlin", {2024, 10, 27}, "2024-10-26T22:00:00Z"},
        {"Europe/Berlin", {2024, 10, 28}, "2024-10-27T23:00:00Z"},
        // Midnight skipped: the day begins at 01:00.
        {"America/Sao_Paulo", {2018, 11, 4}, "2018-11-04T03:00:00Z"},
        {"Asia/Beirut", {2024, 3, 31}, "2024-03-30T22:00:00Z"},
        // Clocks go back from 24:00 to 23:00: the date begins once, after the repeated hour.
        {"America/Sao_Paulo", {2019, 2, 16}, "2019-02-16T02:00:00Z"},
        {"America/Sao_Paulo", {2019, 2, 17}, "2019-02-17T03:00:00Z"},
        {"Asia/Beirut", {2024, 10, 26}, "2024-10-25T21:00:00Z"},
        {"Asia/Beirut", {2024, 10, 27}, "2024-10-26T22:00:00Z"},
        // Clocks go back from 00:30 to 23:30: the date has already begun once before that.
        {"AAA3BBB,M3.2.0/2,M11.1.0/0:30", {2024, 11, 3}, "2024-11-03T02:00:00Z"},
        {"AAA3BBB,M3.2.0/2,M11.1.0/0:30", {2024, 11, 4}, "2024-11-04T03:00:00Z"},
        // A date that never happened locally: the first instant after it.
        {"Pacific/Apia", {2011, 12, 30}, "2011-12-30T10:00:00Z"},
        {"Pacific/Apia", {2011, 12, 29}, "2011-12-29T10:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + format_date(c.date));
        ZoneGuard zone(c.tz);
        EXPECT_EQ(iso_utc(start_of_local_day(c.date)), c.first_instant);
    }
}

TEST(TimeLocal, StartOfEveryDayOfAYear) {
    // Each day begins where the local date changes, and the instant before lies on an earlier date.
    for (const char* tz : {"America/New_York", "Europe/Berlin", "Asia/Shanghai", "UTC", "America/Sao_Paulo"}) {
        SCOPED_TRACE(tz);
        ZoneGuard zone(tz);
        // Covers the 365 days of 2018, among them the skipped midnight in São Paulo.
        for (Date d{2018, 1, 1}; d < Date{2019, 1, 1}; d = add_days(d, 1)) {
            const Instant start = start_of_local_day(d);
            ASSERT_EQ(to_local(start).date(), d) << format_date(d);
            // Compared with "earlier" and not with the day before, which also holds where a zone
            // leaves out a date.
            ASSERT_LT(to_local(start - std::chrono::seconds(1)).date(), d) << format_date(d);
        }
    }
}

struct ParseCase {
    const char* text;
    std::optional<long long> unix_nanos;  // nullopt: refused
};

TEST(TimeParse, Rfc3339) {
    // Offsets are subtracted: 18:30:45+08:00 and 05:00:45-05:30 are both 10:30:45Z. Digits after
    // the ninth decimal are dropped, not rounded. Second 60 gives the last nanosecond of second
    // 59, whatever its fraction, so it stays before the next minute. A signed 64-bit count of
    // nanoseconds ends in the year 2262, which is why the year 9999 is refused.
    const ParseCase cases[] = {
        {"2025-01-15T10:30:45.123Z", 1736937045123000000LL},
        {"2025-01-15T18:30:45+08:00", 1736937045000000000LL},
        {"2025-01-15t10:30:45z", 1736937045000000000LL},
        {"2025-01-15 10:30:45Z", 1736937045000000000LL},
        {"2025-01-15T05:00:45-05:30", 1736937045000000000LL},
        {"2025-01-15T10:30:45-00:00", 1736937045000000000LL},
        {"2025-01-15T10:30:45.1Z", 1736937045100000000LL},
        {"2025-01-15T10:30:45.123456789Z", 1736937045123456789LL},
        {"2025-01-15T10:30:45.1234567891234Z", 1736937045123456789LL},
        {"1969-12-31T23:59:59.5Z", -500000000LL},
        {"2024-02-29T00:00:00Z", 1709164800000000000LL},
        {"2016-12-31T23:59:60Z", 1483228799999999999LL},   // leap second: end of second 59
        {"2016-12-31T23:59:60.5Z", 1483228799999999999LL},
        {"2025-01-15T00:00:00+23:59", 1736812860000000000LL},
        // Refused.
        {"", std::nullopt},
        {"2025-01-15", std::nullopt},
        {"2025-01-15T10:30:45", std::nullopt},
        {"2025-01-15T10:30Z", std::nullopt},
        {"2025-01-15T10:30:45.Z", std::nullopt},
        {"2025-01-15T10:30:45,5Z", std::nullopt},
        {"2025-01-15T10:30:45+0800", std::nullopt},
        {"2025-01-15T10:30:45+08", std::nullopt},
        {"2025-01-15T10:30:45+24:00", std::nullopt},
        {"2025-01-15T10:30:45+08:60", std::nullopt},
        {"2025-01-15T10:30:45ZZ", std::nullopt},
        {"2025-01-15T10:30:45Z ", std::nullopt},
        {" 2025-01-15T10:30:45Z", std::nullopt},
        {"2025-01-15X10:30:45Z", std::nullopt},
        {"2025-1-15T10:30:45Z", std::nullopt},
        {"25-01-15T10:30:45Z", std::nullopt},
        {"2025-13-15T10:30:45Z", std::nullopt},
        {"2025-00-15T10:30:45Z", std::nullopt},
        {"2025-01-00T10:30:45Z", std::nullopt},
        {"2025-02-29T10:30:45Z", std::nullopt},
        {"2025-04-31T10:30:45Z", std::nullopt},
        {"2025-01-15T24:00:00Z", std::nullopt},
        {"2025-01-15T10:60:00Z", std::nullopt},
        {"2025-01-15T10:30:61Z", std::nullopt},
        {"2025-01-15T1a:30:45Z", std::nullopt},
        {"+2025-01-15T10:30:45Z", std::nullopt},
        {"9999-12-31T23:59:59Z", std::nullopt},  // beyond what an Instant can hold
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto t = parse_rfc3339(c.text);
        // Stops the test on a mismatch, so that below a parsed value also means an expected one to
        // compare with.
        ASSERT_EQ(t.has_value(), c.unix_nanos.has_value());
        if (t) {
            EXPECT_EQ(t->time_since_epoch().count(), *c.unix_nanos);
        }
    }
}

}  // namespace
