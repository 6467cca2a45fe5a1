// Time helpers: an injectable clock, local time in the machine's zone (TZ respected), strftime
// forms, RFC 3339 parsing, and calendar arithmetic that stays correct across daylight-saving
// changes (instants step in elapsed time; labels come from wall-clock readings).
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tw::time {

using Clock = std::chrono::system_clock;
using Instant = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

// The current instant. Tests replace the source with set_clock(); nullptr restores the real one.
Instant now();
void set_clock(std::function<Instant()> source);
// Whole seconds since the Unix epoch (fraction dropped; negative before 1970).
std::int64_t unix_seconds(Instant t);
Instant from_unix_seconds(std::int64_t s);

// Re-reads TZ (call after changing the TZ environment variable).
void reload_zone();

// A civil date.
struct Date {
    int year = 1970;
    unsigned month = 1;  // 1..12
    unsigned day = 1;    // 1..31
    friend bool operator==(const Date&, const Date&) = default;
    friend auto operator<=>(const Date&, const Date&) = default;
};
Date add_days(Date d, int days);
int weekday(Date d);  // 0 = Monday ... 6 = Sunday
std::string format_date(Date d);  // "YYYY-MM-DD"
std::string format_compact_date(Date d);  // "YYYYMMDD"

// A local reading of an instant.
struct LocalTime {
    Instant instant;
    std::tm tm{};              // broken-down local time (tm_gmtoff holds the offset)
    long utc_offset_seconds = 0;
    Date date() const;
    int hour() const { return tm.tm_hour; }
    int minute() const { return tm.tm_min; }
    int second() const { return tm.tm_sec; }
};
LocalTime to_local(Instant t);

// strftime of the instant's local / UTC reading.
std::string format_local(Instant t, const char* fmt);
std::string format_utc(Instant t, const char* fmt);

// The first instant of a local date (local midnight, or the first existing instant of that day
// when midnight is skipped by a daylight-saving change).
Instant start_of_local_day(Date d);

// Parses an RFC 3339 date-time with offset ("2025-01-15T10:30:45.123Z",
// "2025-01-15T18:30:45+08:00"; 't'/'z' and a space separator accepted as RFC 3339 allows).
// Fractions of any length (at least one digit; digits past nanoseconds are dropped). Dates and
// times are range-checked; a leap second (second 60) reads as the last nanosecond of second 59.
// Instants outside what Instant can hold (about 1678..2261) are refused like malformed text.
std::optional<Instant> parse_rfc3339(std::string_view s);

}  // namespace tw::time
