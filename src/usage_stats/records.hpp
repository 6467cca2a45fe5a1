// The usage records exchanged with the page and stored in the cache: the two enumerations, the
// report row and report, the day row, the query and the cache summary, with their JSON forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/typed.hpp"

namespace tw::usage_stats {

// The range decides where figures come from: Last5Hours and Today are built from transcripts, the
// other four from ccusage's daily report.
enum class TimeRange { Last5Hours, Today, Last7Days, ThisWeek, ThisMonth, AllTime };

// The bucket width of a report. Segments has no fixed width: the days are split into at most four
// runs, whose length grows with the history.
enum class Granularity { ThirtyMin, Hourly, Daily, Segments };

// One bucket of a report, and also a report's totals.
struct DataPoint {
    // A label, not a parsed time: a date in daily reports, "first ~ last" in segments, "total" in
    // a summed row, and empty in a row that was never filled.
    std::string timestamp;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t cache_creation_tokens = 0;
    // Carried, copied and summed as a figure of its own, not worked out from the four counters
    // above, so code that changes those must update this too.
    std::uint64_t total_tokens = 0;
    double total_cost = 0.0;

    // Compares the cost as an exact double, so two rows whose costs were added up in a different
    // order can compare unequal.
    friend bool operator==(const DataPoint&, const DataPoint&) = default;
};

struct UsageReport {
    TimeRange range = TimeRange::Today;
    Granularity granularity = Granularity::Hourly;
    // Kept in date order for day ranges: the refresh looks for today's row only at the back.
    std::vector<DataPoint> data_points;
    // Stored beside the buckets instead of being computed on reading, so any change to data_points
    // has to be matched here.
    DataPoint totals;

    friend bool operator==(const UsageReport&, const UsageReport&) = default;
};

// One day of the ccusage daily report (note the counter order: creation before read).
struct DailyUsageItem {
    // The key of the row: the yearly refresh finds today's row by comparing this text for
    // equality, so both sides must use one date format.
    std::string date;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_creation_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t total_tokens = 0;
    double total_cost = 0.0;

    friend bool operator==(const DailyUsageItem&, const DailyUsageItem&) = default;
};

struct UsageQuery {
    TimeRange range = TimeRange::Today;
    // No value means that no granularity was asked for, which a plain enum could not tell apart
    // from its first enumerator.
    std::optional<Granularity> granularity;

    friend bool operator==(const UsageQuery&, const UsageQuery&) = default;
};

struct CacheStatus {
    std::uint64_t total_size_bytes = 0;
    std::uint64_t file_count = 0;
    std::string oldest_cache;
    std::string newest_cache;

    friend bool operator==(const CacheStatus&, const CacheStatus&) = default;
};

// "Last5Hours", "Today", ... (used in console warnings).
std::string_view display_name(TimeRange range);
// The granularity every report of the range carries.
Granularity default_granularity(TimeRange range);

// A report with no buckets and an all-zero, unlabelled totals row.
UsageReport empty_report(TimeRange range);

}  // namespace tw::usage_stats

// The JSON spelling is all lower case and separate from display_name: Last5Hours is "last5hours"
// here but "Last5Hours" on the console.
template <>
struct tw::json::Enum<tw::usage_stats::TimeRange> {
    static constexpr std::string_view name = "TimeRange";
    // The size must follow the enumerators. Too small fails to compile, but too large leaves a
    // zeroed pair at the end, which would tie an empty name to Last5Hours.
    static constexpr std::array<std::pair<std::string_view, tw::usage_stats::TimeRange>, 6> values = {{
        {"last5hours", tw::usage_stats::TimeRange::Last5Hours},
        {"today", tw::usage_stats::TimeRange::Today},
        {"last7days", tw::usage_stats::TimeRange::Last7Days},
        {"thisweek", tw::usage_stats::TimeRange::ThisWeek},
        {"thismonth", tw::usage_stats::TimeRange::ThisMonth},
        {"alltime", tw::usage_stats::TimeRange::AllTime},
    }};
};

// "30min" could not be a C++ identifier, so this table is the only link between that text and
// ThirtyMin.
template <>
struct tw::json::Enum<tw::usage_stats::Granularity> {
    static constexpr std::string_view name = "Granularity";
    static constexpr std::array<std::pair<std::string_view, tw::usage_stats::Granularity>, 4> values = {{
        {"30min", tw::usage_stats::Granularity::ThirtyMin},
        {"hourly", tw::usage_stats::Granularity::Hourly},
        {"daily", tw::usage_stats::Granularity::Daily},
        {"segments", tw::usage_stats::Granularity::Segments},
    }};
};

template <>
struct tw::json::Record<tw::usage_stats::DataPoint> {
    using T = tw::usage_stats::DataPoint;
    static constexpr std::string_view name = "DataPoint";
    // Each key is tied to its member by pointer, so the order here need not match the struct. The
    // keys are also the form of stored cache entries; renaming one affects entries already written
    // as well as the page.
    static constexpr auto fields = std::make_tuple(
        tw::json::field("timestamp", &T::timestamp), tw::json::field("inputTokens", &T::input_tokens),
        tw::json::field("outputTokens", &T::output_tokens), tw::json::field("cacheReadTokens", &T::cache_read_tokens),
        tw::json::field("cacheCreationTokens", &T::cache_creation_tokens),
        tw::json::field("totalTokens", &T::total_tokens), tw::json::field("totalCost", &T::total_cost));
};

// The enumerations and rows inside a report take their JSON form from the specialisations above.
template <>
struct tw::json::Record<tw::usage_stats::UsageReport> {
    using T = tw::usage_stats::UsageReport;
    static constexpr std::string_view name = "UsageReport";
    static constexpr auto fields =
        std::make_tuple(tw::json::field("range", &T::range), tw::json::field("granularity", &T::granularity),
                        tw::json::field("dataPoints", &T::data_points), tw::json::field("totals", &T::totals));
};

// Rows of ccusage's own output are read through this type too, so the keys must match what ccusage
// prints. Apart from "date" they are the same as DataPoint's.
template <>
struct tw::json::Record<tw::usage_stats::DailyUsageItem> {
    using T = tw::usage_stats::DailyUsageItem;
    static constexpr std::string_view name = "DailyUsageItem";
    static constexpr auto fields = std::make_tuple(
        tw::json::field("date", &T::date), tw::json::field("inputTokens", &T::input_tokens),
        tw::json::field("outputTokens", &T::output_tokens),
        tw::json::field("cacheCreationTokens", &T::cache_creation_tokens),
        tw::json::field("cacheReadTokens", &T::cache_read_tokens), tw::json::field("totalTokens", &T::total_tokens),
        tw::json::field("totalCost", &T::total_cost));
};

template <>
struct tw::json::Record<tw::usage_stats::UsageQuery> {
    using T = tw::usage_stats::UsageQuery;
    static constexpr std::string_view name = "UsageQuery";
    static constexpr auto fields =
        std::make_tuple(tw::json::field("range", &T::range), tw::json::field("granularity", &T::granularity));
};

template <>
struct tw::json::Record<tw::usage_stats::CacheStatus> {
    using T = tw::usage_stats::CacheStatus;
    static constexpr std::string_view name = "CacheStatus";
    static constexpr auto fields = std::make_tuple(
        tw::json::field("totalSizeBytes", &T::total_size_bytes), tw::json::field("fileCount", &T::file_count),
        tw::json::field("oldestCache", &T::oldest_cache), tw::json::field("newestCache", &T::newest_cache));
};
