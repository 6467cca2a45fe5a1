/*
 * Builds usage reports for six time ranges and a yearly day list, serving each from the cache when
 * it can. On a miss, the two short ranges are aggregated from local transcripts, while the longer
 * ones run ccusage through npx and convert its daily rows; the result is then saved under the
 * range's key. A separate tick rebuilds the short ranges and writes today's transcript totals into
 * the cached longer ones, so these stay current without another ccusage run. Both paths must form
 * the same keys and date texts, or the tick would update entries that no request reads.
 */
#include "usage_stats/service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "usage_stats/console.hpp"
#include "usage_stats/unicode.hpp"

namespace tw::usage_stats {

namespace {

using std::chrono::seconds;

// Adds without wrapping: a sum past the 64-bit limit stays at the maximum. The test subtracts b
// from the maximum first, because a + b itself could already have wrapped.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// max(0, total + new_value - old_value) without overflow.
std::uint64_t adjust(std::uint64_t total, std::uint64_t new_value, std::uint64_t old_value) {
    // The difference is taken in whichever direction is not negative, as unsigned values would
    // wrap. Total 100 with 30 replaced by 45 gives 115; total 10 with 30 replaced by 5 has a drop
    // of 25 and gives 0.
    if (new_value >= old_value) return sat_add(total, new_value - old_value);
    const std::uint64_t drop = old_value - new_value;
    return total > drop ? total - drop : 0;
}

// Adds the counters of a bucket or of a day row (both name them alike) to a sum.
template <class Counters>
void add_counts(DataPoint& sum, const Counters& c) {
    // The label of the sum is left alone, so callers set it themselves. Counters saturate, while
    // the cost is a plain double sum.
    sum.input_tokens = sat_add(sum.input_tokens, c.input_tokens);
    sum.output_tokens = sat_add(sum.output_tokens, c.output_tokens);
    sum.cache_read_tokens = sat_add(sum.cache_read_tokens, c.cache_read_tokens);
    sum.cache_creation_tokens = sat_add(sum.cache_creation_tokens, c.cache_creation_tokens);
    sum.total_tokens = sat_add(sum.total_tokens, c.total_tokens);
    sum.total_cost += c.total_cost;
}

// An empty list gives an all-zero row that is still labelled "total".
DataPoint sum_points(const std::vector<DataPoint>& points) {
    DataPoint sum;
    sum.timestamp = "total";
    for (const auto& p : points) add_counts(sum, p);
    return sum;
}

// Copies the counters between a data point, a day row and ccusage's totals (all name them alike).
template <class To, class From>
void copy_counts(To& to, const From& from) {
    // Copies field by field because the types order their counters differently; the label or date
    // is not touched.
    to.input_tokens = from.input_tokens;
    to.output_tokens = from.output_tokens;
    to.cache_read_tokens = from.cache_read_tokens;
    to.cache_creation_tokens = from.cache_creation_tokens;
    to.total_tokens = from.total_tokens;
    to.total_cost = from.total_cost;
}

// A data point labelled `label` that carries the counters of a day row or of ccusage's totals.
template <class Counters>
DataPoint point_of(std::string label, const Counters& c) {
    DataPoint p;
    // The label arrives by value, so a caller may move it out of the very row whose counters are
    // read next.
    p.timestamp = std::move(label);
    copy_counts(p, c);
    return p;
}

// The same six numbers under another label.
DataPoint relabel(const DataPoint& p, const std::string& label) {
    DataPoint out = p;
    out.timestamp = label;
    return out;
}

// Zero-padded so that March 2024 becomes "202403"; get_stats appends "01" to it to form ccusage's
// start date.
std::string year_month(time::Date d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d%02u", d.year, d.month);
    return buf;
}

std::string two_decimals(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

}  // namespace

RangeDates range_dates(time::Instant now) {
    // Calendar arithmetic on the local date: stepping back whole days of 86,400 seconds would
    // land on the wrong date in the hour after a daylight-saving change.
    RangeDates d;
    d.today = time::to_local(now).date();
    // Six days back, since today counts as the seventh: 10 March gives 4 March.
    d.seven_days = time::add_days(d.today, -6);
    // Relies on weekday() counting from Monday as 0, so a Wednesday (2) steps back two days and a
    // Monday stays put.
    d.monday = time::add_days(d.today, -time::weekday(d.today));
    d.month_start = time::Date{d.today.year, d.today.month, 1};
    d.year_ago = time::add_days(d.today, -365);
    return d;
}

// ---- reports from the transcripts ----

UsageReport UsageStatsService::generate_last5hours_report(const std::vector<UsageEntry>& entries) {
    // The clock is read once, so the window's end and start rest on the same instant. Shortly
    // after midnight the window reaches into yesterday: at 02:10 it runs from 21:30 to 02:30.
    const time::Instant now = time::now();
    const time::LocalTime lt = time::to_local(now);
    time::Instant end = now;
    // Rounds the end up to the next local half hour, so that the running bucket is whole. At
    // 14:47:12.5 it takes off 17 minutes, 12 seconds and the half second, then adds 30 minutes:
    // 15:00. A time already on the boundary is kept, as rounding would add an empty bucket.
    if (!(lt.minute() % 30 == 0 && lt.second() == 0)) {
        const auto fraction = now - time::from_unix_seconds(time::unix_seconds(now));
        end = now - std::chrono::minutes(lt.minute() % 30) - seconds(lt.second()) - fraction +
              std::chrono::minutes(30);
    }
    // Five hours, which makes ten buckets of 30 minutes.
    const time::Instant start = end - seconds(18000);
    UsageReport report;
    report.range = TimeRange::Last5Hours;
    report.granularity = Granularity::ThirtyMin;
    report.data_points = JsonlParser::aggregate_by_time_window(entries, start, end, false);
    report.totals = sum_points(report.data_points);
    return report;
}

UsageReport UsageStatsService::generate_today_report(const std::vector<UsageEntry>& entries) {
    const time::Instant now = time::now();
    const time::LocalTime lt = time::to_local(now);
    // Starts from the local midnight of the date instead of counting hours back from now, which
    // would miss it on a day with a clock change.
    const time::Instant start = time::start_of_local_day(lt.date());
    time::Instant end = now;
    // Same rounding as for the five-hour report, but to the next full hour: 14:47:12 gives 15:00.
    if (!(lt.minute() == 0 && lt.second() == 0)) {
        const auto fraction = now - time::from_unix_seconds(time::unix_seconds(now));
        end = now - std::chrono::minutes(lt.minute()) - seconds(lt.second()) - fraction + seconds(3600);
    }
    UsageReport report;
    report.range = TimeRange::Today;
    report.granularity = Granularity::Hourly;
    report.data_points = JsonlParser::aggregate_by_time_window(entries, start, end, true);
    report.totals = sum_points(report.data_points);
    return report;
}

// ---- reports from ccusage ----

UsageReport UsageStatsService::convert_ccusage_to_report(CcusageDailyResponse&& response, TimeRange range) {
    UsageReport report;
    report.range = range;
    report.granularity = Granularity::Daily;
    // Returns before the totals are filled, so a report without days keeps a zero totals row with
    // an empty label.
    if (response.daily.empty()) return report;
    report.data_points.reserve(response.daily.size());
    // Moving the date out first is fine, because point_of reads only the counters of the row
    // afterwards. The response is consumed by this.
    for (auto& day : response.daily) report.data_points.push_back(point_of(std::move(day.date), day));
    // Takes the totals as ccusage gives them instead of summing the rows again.
    report.totals = point_of("total", response.totals);
    return report;
}

UsageReport UsageStatsService::alltime_report(CcusageDailyResponse&& response) {
    UsageReport report;
    report.range = TimeRange::AllTime;
    report.granularity = Granularity::Segments;
    const auto& days = response.daily;
    const std::size_t n = days.size();
    if (n == 0) return report;
    // Rounds up so that four segments cover every day. Ten days give a size of 3 and segments of
    // 3, 3, 3 and 1.
    const std::size_t size = (n + 3) / 4;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t start = i * size;
        // Rounding up can use up the days early: five days give a size of 2 and segments of 2, 2
        // and 1, and the fourth would start at index 6, past the end.
        if (start >= n) break;
        const std::size_t stop = std::min(start + size, n);
        DataPoint p;
        // Names the first and last day of the run in the order ccusage listed them; a run of one
        // day shows the same date twice.
        p.timestamp = days[start].date + " ~ " + days[stop - 1].date;
        for (std::size_t k = start; k < stop; ++k) add_counts(p, days[k]);
        report.data_points.push_back(std::move(p));
    }
    report.totals = point_of("total", response.totals);
    return report;
}

namespace {

// One run of ccusage with its console lines and the reading of its report.
Result<CcusageDailyResponse> run_ccusage(const std::string& command, const std::vector<std::string>& args) {
    print_line("Executing command: " + command);

    const auto started = std::chrono::steady_clock::now();
    auto run = process::run("npx", args);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    print_line("Command completed in " + two_decimals(elapsed) + "s");

    // Two different failures: here the process could not be run at all, while the next line
    // handles a run that ended unsuccessfully and passes on its error output.
    if (!run.ok()) return make_error("Failed to execute command: " + run.error());
    if (!run->success()) return make_error("ccusage command failed: " + text::lossy_utf8(run->err));

    const std::string out = text::lossy_utf8(run->out);
    // A bare empty array is not the object that the typed reader expects, so it is caught before
    // parsing and becomes a response with no days rather than an error.
    if (trim_unicode_space(out) == "[]") return CcusageDailyResponse{};
    auto parsed = json::from_text<CcusageDailyResponse>(out);
    if (!parsed.ok()) return make_error("Failed to parse ccusage JSON: " + parsed.error());
    return std::move(parsed).value();
}

}  // namespace

// One instance for the whole process, created on first use, so that requests made through
// different service objects can still share a run.
SharedRuns<Result<CcusageDailyResponse>>& ccusage_runs() {
    static SharedRuns<Result<CcusageDailyResponse>> runs;
    return runs;
}

Result<CcusageDailyResponse> UsageStatsService::execute_ccusage_daily(const std::optional<std::string>& since) const {
    // Program and arguments stay separate for process::run; the joined text below serves only for
    // the console and as the sharing key.
    std::vector<std::string> args = {"ccusage@latest", "daily", "--json"};
    if (since) {
        args.emplace_back("--since");
        args.push_back(*since);
    }
    std::string command = "npx";
    // Every argument has to be in this text, as it identifies the run: leaving out the --since
    // date would hand one range the report of another.
    for (const auto& a : args) command += " " + a;

    // A report takes ccusage a minute or more on a large history (far longer without a network)
    // and a node process of a few hundred MiB: a call that finds the same command running waits
    // for that run and gets its outcome instead of starting another.
    return ccusage_runs().run(command, [&] { return run_ccusage(command, args); });
}

// ---- the operations ----

Result<UsageReport> UsageStatsService::day_range(TimeRange range, const std::string& key,
                                                 const std::string& since) const {
    // Shared by the three day ranges. The key carries a date or month, so a new day, week or month
    // misses the cache by itself. A failed run returns before the save and leaves nothing cached,
    // whereas a report with no days is stored like any other.
    if (auto cached = cache_.get_cache<UsageReport>(key)) return std::move(*cached);
    auto response = execute_ccusage_daily(since);
    if (!response.ok()) return std::move(response).take_error();
    UsageReport report = convert_ccusage_to_report(std::move(response).value(), range);
    cache_.save_cache(key, report, kDayLifetime);
    return report;
}

// Every case returns. Each range follows the same course: try the cache, produce the report on a
// miss, save it, return it.
Result<UsageReport> UsageStatsService::get_stats(TimeRange range) const {
    switch (range) {
        case TimeRange::Last5Hours:
        case TimeRange::Today: {
            // The two short ranges share their source and differ only in key, warning text and the
            // generator applied to the parsed entries.
            const bool five = range == TimeRange::Last5Hours;
            const std::string_view key = five ? kLast5HoursKey : kTodayKey;
            if (auto cached = cache_.get_cache<UsageReport>(key)) return std::move(*cached);
            print_line(five ? "Warning: Cache miss for last5hours, generating on-demand"
                            : "Warning: Cache miss for today, generating on-demand");
            auto entries = JsonlParser::parse_today_sessions();
            if (!entries.ok()) return std::move(entries).take_error();
            UsageReport report = five ? generate_last5hours_report(*entries) : generate_today_report(*entries);
            cache_.save_cache(key, report, kShortLifetime);
            return report;
        }
        case TimeRange::Last7Days: {
            const RangeDates d = range_dates(time::now());
            // The key names today, but ccusage is asked from six days earlier.
            return day_range(range, "last7days_daily_" + time::format_compact_date(d.today),
                             time::format_compact_date(d.seven_days));
        }
        case TimeRange::ThisWeek: {
            const RangeDates d = range_dates(time::now());
            return day_range(range, "thisweek_daily_" + time::format_compact_date(d.monday),
                             time::format_compact_date(d.monday));
        }
        case TimeRange::ThisMonth: {
            const RangeDates d = range_dates(time::now());
            // For any day in March 2024 the key ends in "202403" and the start date is "20240301".
            return day_range(range, "thismonth_daily_" + year_month(d.today), year_month(d.today) + "01");
        }
        case TimeRange::AllTime: {
            if (auto cached = cache_.get_cache<UsageReport>(kAllTimeKey)) return std::move(*cached);
            auto response = execute_ccusage_daily(std::nullopt);
            if (!response.ok()) return std::move(response).take_error();
            if (response->daily.empty()) {
                // Not cached: the next request asks ccusage again.
                return empty_report(TimeRange::AllTime);
            }
            UsageReport report = alltime_report(std::move(response).value());
            cache_.save_cache(kAllTimeKey, report, kDayLifetime);
            return report;
        }
    }
    // Reached only by a value outside the enumeration.
    return make_error("unknown range");
}

// Returns ccusage's day rows as they come, without buckets or totals. The key holds no date, so
// the start of the year moves only when a list is fetched anew.
Result<std::vector<DailyUsageItem>> UsageStatsService::get_yearly_stats() const {
    if (auto cached = cache_.get_cache<std::vector<DailyUsageItem>>(kYearlyKey)) return std::move(*cached);
    const RangeDates d = range_dates(time::now());
    auto response = execute_ccusage_daily(time::format_compact_date(d.year_ago));
    if (!response.ok()) return std::move(response).take_error();
    std::vector<DailyUsageItem> daily = std::move(response->daily);
    cache_.save_cache(kYearlyKey, daily, kDayLifetime);
    return daily;
}

// ---- the refresh task's tick ----

void UsageStatsService::update_single_range_cache(std::string_view key, const std::string& first_day,
                                                  const std::string& today, const DataPoint& today_totals) const {
    // Edits the cached report inside the callback, so that the change is made to the stored value
    // and not to an older copy a caller holds.
    cache_.update_cache<UsageReport>(key, kDayLifetime, [&](UsageReport& report) {
        auto& points = report.data_points;
        const std::size_t before = points.size();
        // Compares dates as text, which orders them correctly only while both sides are
        // zero-padded with the year first: "2024-03-09" sorts before "2024-03-10".
        std::erase_if(points, [&](const DataPoint& p) { return p.timestamp < first_day; });
        // Sums again only if days were dropped; otherwise ccusage's own totals stay as the base.
        // This must come before today's figures are merged, as the steps below adjust these
        // totals.
        if (points.size() != before) report.totals = sum_points(points);

        const DataPoint today_point = relabel(today_totals, today);
        if (!points.empty() && points.back().timestamp == today) {
            DataPoint& last = points.back();
            DataPoint& totals = report.totals;
            // Today is already part of the totals, so only the change since the last tick is
            // applied: totals of 1000 with today going from 200 to 260 become 1060. Adding the new
            // figure whole would count today twice.
            totals.input_tokens = adjust(totals.input_tokens, today_point.input_tokens, last.input_tokens);
            totals.output_tokens = adjust(totals.output_tokens, today_point.output_tokens, last.output_tokens);
            totals.cache_read_tokens =
                adjust(totals.cache_read_tokens, today_point.cache_read_tokens, last.cache_read_tokens);
            totals.cache_creation_tokens =
                adjust(totals.cache_creation_tokens, today_point.cache_creation_tokens, last.cache_creation_tokens);
            totals.total_tokens = adjust(totals.total_tokens, today_point.total_tokens, last.total_tokens);
            const double cost = totals.total_cost + (today_point.total_cost - last.total_cost);
            // Rounding in the double arithmetic could leave a tiny negative cost; this holds it at
            // zero.
            totals.total_cost = cost > 0.0 ? cost : 0.0;
            // Must follow the adjustments above, which still need the old figures of this row.
            last = today_point;
        } else if (!points.empty()) {
            // First tick of a new day in this range: nothing of today is in the totals yet, so the
            // full figures are added.
            points.push_back(today_point);
            add_counts(report.totals, today_point);
        } else {
            points.push_back(today_point);
            report.totals = today_point;
        }
    });
}

void UsageStatsService::update_yearly_cache(const std::string& today, const DataPoint& today_totals) const {
    cache_.update_cache<std::vector<DailyUsageItem>>(kYearlyKey, kDayLifetime, [&](std::vector<DailyUsageItem>& list) {
        // Searches the whole list, so today's row is found wherever it stands. Replacing it,
        // instead of adding to it, lets repeated ticks run without counting today twice.
        auto it = std::find_if(list.begin(), list.end(), [&](const DailyUsageItem& d) { return d.date == today; });
        DailyUsageItem row;
        row.date = today;
        copy_counts(row, today_totals);
        if (it != list.end()) {
            *it = std::move(row);
        } else {
            // Rows are appended at the end and none are dropped here.
            list.push_back(std::move(row));
        }
    });
}

void UsageStatsService::update_realtime_caches() const {
    auto entries = JsonlParser::parse_today_sessions();
    // If the transcripts cannot be read, every cache entry is left as it was.
    if (!entries.ok()) return;

    // Both short reports come from one parse of the transcripts, and are saved without looking at
    // what is cached.
    cache_.save_cache(kLast5HoursKey, generate_last5hours_report(*entries), kShortLifetime);
    const UsageReport today_report = generate_today_report(*entries);
    cache_.save_cache(kTodayKey, today_report, kShortLifetime);
    // Refers into today_report, which therefore has to live until the last update below.
    const DataPoint& totals = today_report.totals;

    const RangeDates d = range_dates(time::now());
    // Two date forms are in use: the compact one for keys, as in get_stats, and this one for
    // comparing with the dates inside the rows.
    const std::string today = time::format_date(d.today);
    update_single_range_cache("last7days_daily_" + time::format_compact_date(d.today),
                              time::format_date(d.seven_days), today, totals);
    update_single_range_cache("thisweek_daily_" + time::format_compact_date(d.monday), time::format_date(d.monday),
                              today, totals);
    update_single_range_cache("thismonth_daily_" + year_month(d.today), time::format_date(d.month_start), today,
                              totals);
    update_yearly_cache(today, totals);

    log::info(log::kUsageStats, "完成更新 last5hours、today、长周期统计和一年数据的缓存");
}

}  // namespace tw::usage_stats
