/*
 * Converts between instants (nanoseconds since 1970), calendar dates and local clock readings,
 * formats them, and parses RFC 3339 timestamps. Date arithmetic goes through a count of days since
 * 1970-01-01, so month lengths and leap years need no handling by the callers. Local readings come
 * from the C library and depend on the process-wide time zone, which reload_zone refreshes. The
 * other shared state is the replaceable clock source behind now, guarded by a mutex.
 */
#include "core/time.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>

namespace tw::time {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

struct ClockSource {
    std::mutex mutex;
    // Null means the system clock. Shared ownership lets a reader go on using a source that
    // set_clock has just replaced.
    std::shared_ptr<const std::function<Instant()>> source;
};

ClockSource& clock_source() {
    // Never destroyed: other threads may read the clock while the process exits.
    static auto* s = new ClockSource;
    return *s;
}

// Rounds towards negative infinity, where plain division truncates towards zero: floor_div(-1,
// 400) is -1, not 0. Dates and instants before the epoch depend on this. b must not be zero.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last in its year.
    y -= m <= 2;
    const std::int64_t era = floor_div(y, 400);
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, 0 for 1 March. (153 * months + 2) / 5 gives the days before a
    // month: 31 for April, 61 for May.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days; 719468 is the number of days from 0000-03-01 to 1970-01-01.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr Date civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. On the last day of an era, doe 146096, this
    // is (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would give 400, a year too
    // many.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return Date{static_cast<int>(y + (m <= 2)), m, d};
}

constexpr bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table.
constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
    constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (m == 2 && is_leap(y)) ? 29 : kDays[m - 1];
}

std::tm local_tm(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

// Seconds east of UTC, so 7200 for a zone two hours ahead.
long offset_at(std::time_t t) { return local_tm(t).tm_gmtoff; }

std::string format_tm(const std::tm& tm, const char* fmt) {
    // A leading space makes every successful result non-empty, so that 0 only means "too small".
    std::string f = std::string(" ") + fmt;
    std::string buf(64 + f.size() * 4, '\0');
    // Each failed try makes the buffer four times larger; a text that fits in none of the eight
    // sizes comes back empty.
    for (int i = 0; i < 8; ++i) {
        const std::size_t n = std::strftime(buf.data(), buf.size(), f.c_str(), &tm);
        if (n > 0) return buf.substr(1, n - 1);
        buf.resize(buf.size() * 4);
    }
    return {};
}

std::time_t to_time_t(Instant t) { return static_cast<std::time_t>(unix_seconds(t)); }

}  // namespace

Instant now() {
    std::shared_ptr<const std::function<Instant()>> source;
    {
        auto& c = clock_source();
        std::lock_guard<std::mutex> guard(c.mutex);
        source = c.source;
    }
    // Called after the lock is released, so a source may itself call set_clock without deadlock.
    if (source) return (*source)();
    return std::chrono::time_point_cast<nanoseconds>(Clock::now());
}

// An empty function brings back the system clock.
void set_clock(std::function<Instant()> source) {
    auto& c = clock_source();
    std::shared_ptr<const std::function<Instant()>> next;
    if (source) next = std::make_shared<const std::function<Instant()>>(std::move(source));
    std::lock_guard<std::mutex> guard(c.mutex);
    c.source = std::move(next);
}

std::int64_t unix_seconds(Instant t) {
    // Floors, so one nanosecond before the epoch belongs to second -1 rather than 0.
    return floor_div(t.time_since_epoch().count(), 1'000'000'000);
}

Instant from_unix_seconds(std::int64_t s) { return Instant(seconds(s)); }

// localtime_r is not required to reread the zone setting, so a changed TZ is certain to take
// effect only after this call.
void reload_zone() { tzset(); }

// days may be negative. Month and year ends carry over: 2024-02-28 plus 2 is 2024-03-01.
Date add_days(Date d, int days) {
    return civil_from_days(days_from_civil(d.year, d.month, d.day) + days);
}

int weekday(Date d) {
    // 1970-01-01 was a Thursday (3 when Monday is 0).
    const std::int64_t z = days_from_civil(d.year, d.month, d.day) + 3;
    // The floored remainder stays within 0 to 6 before 1970 too: 1969-12-28 is day -4, z is -1,
    // and the result is 6, a Sunday.
    return static_cast<int>(z - floor_div(z, 7) * 7);
}

std::string format_date(Date d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", d.year, d.month, d.day);
    return buf;
}

std::string format_compact_date(Date d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02u%02u", d.year, d.month, d.day);
    return buf;
}

Date LocalTime::date() const {
    return Date{tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
}

LocalTime to_local(Instant t) {
    LocalTime lt;
    lt.instant = t;
    lt.tm = local_tm(to_time_t(t));
    lt.utc_offset_seconds = lt.tm.tm_gmtoff;
    return lt;
}

std::string format_local(Instant t, const char* fmt) { return format_tm(local_tm(to_time_t(t)), fmt); }

std::string format_utc(Instant t, const char* fmt) {
    const std::time_t s = to_time_t(t);
    std::tm tm{};
    gmtime_r(&s, &tm);
    return format_tm(tm, fmt);
}

Instant start_of_local_day(Date d) {
    const std::int64_t day = days_from_civil(d.year, d.month, d.day);

    // Usual case: local midnight exists once and no offset change happens near it.
    std::tm tm{};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = static_cast<int>(d.month) - 1;
    tm.tm_mday = static_cast<int>(d.day);
    // Lets mktime decide whether daylight saving time applies.
    tm.tm_isdst = -1;
    const std::time_t guess = std::mktime(&tm);
    {
        const std::tm got = local_tm(guess);
        const long off = got.tm_gmtoff;
        // The guess must read back as midnight of d, with the same offset one second and 26 hours
        // earlier. When clocks go back from 01:00 to 00:00, midnight occurs twice; the second one
        // fails the one-second check.
        if (got.tm_year == d.year - 1900 && got.tm_mon + 1 == static_cast<int>(d.month) &&
            got.tm_mday == static_cast<int>(d.day) && got.tm_hour == 0 && got.tm_min == 0 && got.tm_sec == 0 &&
            offset_at(guess - 1) == off && offset_at(guess - 26 * 3600) == off) {
            return from_unix_seconds(guess);
        }
    }

    // Otherwise walk the stretch of time in which the date can begin, piece by piece between
    // offset changes, and take the first instant whose local reading falls on the date (or, for
    // a date skipped entirely, the first instant after it).
    const std::int64_t midnight_utc = day * 86400;
    // Local midnight is midnight_utc minus the offset, so this window holds it for every offset
    // under 27 hours.
    std::int64_t t = midnight_utc - 27 * 3600;
    const std::int64_t end = midnight_utc + 27 * 3600;
    long off = offset_at(static_cast<std::time_t>(t));
    while (t < end) {
        std::int64_t next = t + 3600;
        long next_off = offset_at(static_cast<std::time_t>(next));
        std::int64_t piece_end = next;
        if (next_off != off) {
            // Find the instant of the change: the first second with the new offset.
            std::int64_t lo = t, hi = next;  // off at lo, changed at hi
            // lo keeps the old offset and hi a different one until they are adjacent; an hour
            // takes at most 12 halvings.
            while (hi - lo > 1) {
                const std::int64_t mid = lo + (hi - lo) / 2;
                if (offset_at(static_cast<std::time_t>(mid)) == off) lo = mid;
                else hi = mid;
            }
            piece_end = hi;
        }
        // If midnight under this offset lies before the piece, the piece's start is taken. When
        // clocks jump from 00:00 to 01:00, the old piece ends just before midnight and the day
        // begins at the change, reading 01:00.
        const std::int64_t candidate = std::max(t, midnight_utc - off);
        if (candidate < piece_end) return from_unix_seconds(candidate);
        t = piece_end;
        off = offset_at(static_cast<std::time_t>(t));
    }
    return from_unix_seconds(guess);
}

// The whole string must match, and an offset or Z is required; anything else gives nullopt.
std::optional<Instant> parse_rfc3339(std::string_view s) {
    std::size_t i = 0;
    // Reads exactly n digits; on failure neither i nor out changes.
    auto digits = [&](std::size_t n, int& out) {
        if (i + n > s.size()) return false;
        int v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const char c = s[i + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        out = v;
        i += n;
        return true;
    };
    auto expect = [&](char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    };

    int year, month, day, hour, minute, second;
    if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day)) return std::nullopt;
    if (i >= s.size() || (s[i] != 'T' && s[i] != 't' && s[i] != ' ')) return std::nullopt;
    ++i;
    if (!digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') || !digits(2, second)) {
        return std::nullopt;
    }
    std::int64_t nanos = 0;
    if (expect('.')) {
        std::size_t count = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Digits after the ninth are read but dropped. Shorter fractions are scaled up below:
            // ".5" becomes 500,000,000.
            if (count < 9) nanos = nanos * 10 + (s[i] - '0');
            ++count;
            ++i;
        }
        if (count == 0) return std::nullopt;
        for (std::size_t k = count; k < 9; ++k) nanos *= 10;
    }
    long offset = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        const bool negative = s[i] == '-';
        ++i;
        int oh, om;
        if (!digits(2, oh) || !expect(':') || !digits(2, om)) return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset = (oh * 3600L + om * 60L) * (negative ? -1 : 1);
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;

    // The month must be checked before days_in_month uses it as an index.
    if (month < 1 || month > 12) return std::nullopt;
    if (day < 1 || static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;

    // A leap second (second 60) is taken as the last instant of the minute's 59th second, so it
    // stays in its minute and sorts after every other reading of that minute.
    if (second == 60) {
        second = 59;
        nanos = 999'999'999;
    }

    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // The offset is subtracted to reach UTC: 12:00+02:00 is 10:00Z.
    const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
    // Instants count nanoseconds in 64 bits: roughly the years 1678 to 2261.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    if (secs > kLimit || secs < -kLimit) return std::nullopt;
    return Instant(nanoseconds(secs * 1'000'000'000 + nanos));
}

}  // namespace tw::time
