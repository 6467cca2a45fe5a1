/*
 * Fixed mappings from a time range to its console name and bucket size, plus the blank report
 * built from them.
 */
#include "usage_stats/records.hpp"

namespace tw::usage_stats {

std::string_view display_name(TimeRange range) {
    switch (range) {
        case TimeRange::Last5Hours: return "Last5Hours";
        case TimeRange::Today: return "Today";
        case TimeRange::Last7Days: return "Last7Days";
        case TimeRange::ThisWeek: return "ThisWeek";
        case TimeRange::ThisMonth: return "ThisMonth";
        case TimeRange::AllTime: return "AllTime";
    }
    // Reached only by a value outside the six enumerators; with no default label, compilers can
    // warn when a new range lacks a case.
    return "";
}

Granularity default_granularity(TimeRange range) {
    switch (range) {
        case TimeRange::Last5Hours: return Granularity::ThirtyMin;
        case TimeRange::Today: return Granularity::Hourly;
        case TimeRange::Last7Days:
        case TimeRange::ThisWeek:
        case TimeRange::ThisMonth: return Granularity::Daily;
        case TimeRange::AllTime: return Granularity::Segments;
    }
    return Granularity::Daily;
}

UsageReport empty_report(TimeRange range) {
    UsageReport report;
    report.range = range;
    // Keeps a blank report's granularity the same as that of a filled one.
    report.granularity = default_granularity(range);
    return report;
}

}  // namespace tw::usage_stats
