// The report service: the six usage ranges and the yearly list, each served from the usage
// cache, built from the transcripts (short ranges) or from the ccusage daily report (day
// ranges, yearly list); and the refresh task's patching of the cached entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/result.hpp"
#include "core/shared_runs.hpp"
#include "core/time.hpp"
#include "core/typed.hpp"
#include "usage_stats/cache.hpp"
#include "usage_stats/jsonl_parser.hpp"
#include "usage_stats/records.hpp"

namespace tw::usage_stats {

struct CcusageTotals {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_creation_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t total_tokens = 0;
    double total_cost = 0.0;
};

// What `npx ccusage@latest daily --json` prints.
struct CcusageDailyResponse {
    std::vector<DailyUsageItem> daily;
    CcusageTotals totals;
};

// Cache keys and lifetimes.
inline constexpr std::string_view kLast5HoursKey = "last5hours_30min";
inline constexpr std::string_view kTodayKey = "today_hourly";
inline constexpr std::string_view kAllTimeKey = "alltime_latest";
inline constexpr std::string_view kYearlyKey = "yearly_daily_stats";
inline constexpr std::uint64_t kShortLifetime = 120;
inline constexpr std::uint64_t kDayLifetime = 86400;

// The local calendar dates the day ranges start from, read from one clock reading.
struct RangeDates {
    time::Date today;
    time::Date seven_days;  // today and the six days before it: the first of them
    time::Date monday;      // this week's Monday
    time::Date month_start;
    time::Date year_ago;  // 365 days back
};
RangeDates range_dates(time::Instant now);

// The ccusage runs in progress, keyed by their whole command line ("npx ccusage@latest daily
// --json --since 20250109"): execute_ccusage_daily shares a running one with the calls that ask for
// the same command meanwhile.
SharedRuns<Result<CcusageDailyResponse>>& ccusage_runs();

class UsageStatsService {
public:
    explicit UsageStatsService(CacheManager cache) : cache_(std::move(cache)) {}

    const CacheManager& cache() const { return cache_; }

    Result<UsageReport> get_stats(TimeRange range) const;
    Result<std::vector<DailyUsageItem>> get_yearly_stats() const;

    // Runs `npx ccusage@latest daily --json [--since YYYYMMDD]` and reads its report. A call made
    // while the same command runs (from any service) waits for that run and gets its outcome.
    Result<CcusageDailyResponse> execute_ccusage_daily(const std::optional<std::string>& since) const;

    static UsageReport convert_ccusage_to_report(CcusageDailyResponse&& response, TimeRange range);
    // The all-time report: the days split into at most four runs (the caller handles no days).
    static UsageReport alltime_report(CcusageDailyResponse&& response);

    static UsageReport generate_last5hours_report(const std::vector<UsageEntry>& entries);
    static UsageReport generate_today_report(const std::vector<UsageEntry>& entries);

    // One tick of the refresh task.
    void update_realtime_caches() const;
    // Brings today's transcript totals into one cached day-range report, if it is cached.
    void update_single_range_cache(std::string_view key, const std::string& first_day, const std::string& today,
                                   const DataPoint& today_totals) const;
    // Brings today's transcript totals into the cached yearly list, if it is cached.
    void update_yearly_cache(const std::string& today, const DataPoint& today_totals) const;

private:
    Result<UsageReport> day_range(TimeRange range, const std::string& key, const std::string& since) const;

    CacheManager cache_;
};

}  // namespace tw::usage_stats

template <>
struct tw::json::Record<tw::usage_stats::CcusageTotals> {
    using T = tw::usage_stats::CcusageTotals;
    static constexpr std::string_view name = "CcusageTotals";
    static constexpr auto fields = std::make_tuple(
        tw::json::field("inputTokens", &T::input_tokens), tw::json::field("outputTokens", &T::output_tokens),
        tw::json::field("cacheCreationTokens", &T::cache_creation_tokens),
        tw::json::field("cacheReadTokens", &T::cache_read_tokens), tw::json::field("totalTokens", &T::total_tokens),
        tw::json::field("totalCost", &T::total_cost));
};

template <>
struct tw::json::Record<tw::usage_stats::CcusageDailyResponse> {
    using T = tw::usage_stats::CcusageDailyResponse;
    static constexpr std::string_view name = "CcusageDailyResponse";
    static constexpr auto fields =
        std::make_tuple(tw::json::field("daily", &T::daily), tw::json::field("totals", &T::totals));
};
