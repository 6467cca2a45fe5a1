// Reading Claude Code's transcripts (~/.claude/projects/<project>/<session>.jsonl, only the files
// modified today or yesterday) into usage entries, and summing entries into time buckets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/typed.hpp"
#include "usage_stats/records.hpp"

namespace tw::usage_stats {

// One transcript line that carries usage.
struct UsageEntry {
    time::Instant instant;
    std::int32_t utc_offset_seconds = 0;  // the local offset in force at that instant
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_creation_tokens = 0;
    std::uint64_t cache_read_tokens = 0;

    friend bool operator==(const UsageEntry&, const UsageEntry&) = default;
};

// The three records read from a transcript line (every other key is ignored).
struct JsonlUsage {
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
    std::optional<std::uint64_t> cache_creation_input_tokens;
    std::optional<std::uint64_t> cache_read_input_tokens;
};
struct JsonlMessage {
    std::optional<JsonlUsage> usage;
};
struct JsonlRecord {
    std::optional<std::string> type;
    std::optional<std::string> timestamp;
    std::optional<JsonlMessage> message;
};

// The wall-clock time of day of a local reading, "%H:%M".
std::string format_timestamp(const time::LocalTime& t);

class JsonlParser {
public:
    // The usage entries of every transcript modified today or yesterday (local dates), files in
    // listing order and lines in file order. Prints a "Warning: ..." line on standard output
    // for each file that cannot be opened and each line that cannot be read or parsed.
    static Result<std::vector<UsageEntry>> parse_today_sessions();

    // Buckets from start (included) to end (excluded), 60-minute buckets when hourly, else 30.
    static std::vector<DataPoint> aggregate_by_time_window(const std::vector<UsageEntry>& entries,
                                                           time::Instant start, time::Instant end, bool hourly);
};

// What one transcript line yields: an entry, nothing (no usage, no readable timestamp), or a
// warning text (without the "Warning: " prefix and line position, which the caller adds).
struct LineResult {
    enum class Kind { Entry, Skip, BadUtf8, BadJson } kind = Kind::Skip;
    UsageEntry entry;
    std::string error;  // the reader's text for BadJson
};

// Classifies one line (without its line feed and carriage return); the line is read exactly as
// the typed reader reads a JsonlRecord.
LineResult read_transcript_line(std::string_view line);

}  // namespace tw::usage_stats

template <>
struct tw::json::Record<tw::usage_stats::JsonlUsage> {
    using T = tw::usage_stats::JsonlUsage;
    static constexpr std::string_view name = "JsonlUsage";
    static constexpr auto fields = std::make_tuple(
        tw::json::field("input_tokens", &T::input_tokens), tw::json::field("output_tokens", &T::output_tokens),
        tw::json::field("cache_creation_input_tokens", &T::cache_creation_input_tokens),
        tw::json::field("cache_read_input_tokens", &T::cache_read_input_tokens));
};

template <>
struct tw::json::Record<tw::usage_stats::JsonlMessage> {
    using T = tw::usage_stats::JsonlMessage;
    static constexpr std::string_view name = "JsonlMessage";
    static constexpr auto fields = std::make_tuple(tw::json::field("usage", &T::usage));
};

template <>
struct tw::json::Record<tw::usage_stats::JsonlRecord> {
    using T = tw::usage_stats::JsonlRecord;
    static constexpr std::string_view name = "JsonlRecord";
    static constexpr auto fields =
        std::make_tuple(tw::json::field("type", &T::type), tw::json::field("timestamp", &T::timestamp),
                        tw::json::field("message", &T::message));
};
