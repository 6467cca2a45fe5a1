// The five usage commands: argument decoding and its texts, results as compact JSON, and the
// empty reports that stand in for failed queries of get_multiple_usage_stats.
#include <gtest/gtest.h>

#include "support.hpp"
#include "test_support/odd_files.hpp"
#include "usage_stats/commands.hpp"
#include "usage_stats/service.hpp"

namespace tw::usage_stats {
namespace {

using namespace tw::usage_stats::testing;
using json::Json;

// Calls the usage commands as plain functions with arguments parsed from JSON text, then checks
// the returned JSON or error text and the cache files left behind. The commands find their cache
// through HOME, so the fixture's temporary home keeps the tests apart. An npx script that fails by
// default stands in for ccusage: the today and five-hour reports succeed without it, while the
// others return its error unless a test installs a script that works.
CommandArgs args(const char* command, const std::string& object) {
    return CommandArgs{command, Json::parse(object), false};
}

class Commands : public ::testing::Test {
protected:
    // The zone is set before the clock because local() converts through the current zone. The bin
    // directory lies beside the cache directory, not in it, so the checks that no cache was
    // created are not disturbed.
    Commands() : zone_("UTC"), clock_(local(2025, 1, 15, 14, 7, 33)), bin_(home_.path() / "bin") {
        // ccusage fails for every day range in these tests unless a test says otherwise.
        bin_.add("npx", "#!/bin/sh\necho 'network unreachable' >&2\nexit 1\n");
    }
    TempHome home_;
    ZoneGuard zone_;
    ClockGuard clock_;
    // Declared last and so destroyed first: PATH is restored before the directory it points into
    // is removed.
    FakeBin bin_;
};

// One home serves the whole table, since no case may leave anything behind. The texts name the
// argument and the command, and for a wrong value what was found and what was expected.
TEST_F(Commands, BadArgumentsFailBeforeAnythingIsCreated) {
    const struct {
        CommandResult (*body)(const CommandArgs&);
        const char* name;
        std::string object;
        const char* error;
    } cases[] = {
        {get_usage_stats, "get_usage_stats", "{}",
         "invalid args `range` for command `get_usage_stats`: command get_usage_stats missing required key range"},
        {get_usage_stats, "get_usage_stats", R"({"range":"Today"})",
         "invalid args `range` for command `get_usage_stats`: unknown variant `Today`, expected one of `last5hours`, "
         "`today`, `last7days`, `thisweek`, `thismonth`, `alltime`"},
        {get_usage_stats, "get_usage_stats", R"({"range":5})",
         "invalid args `range` for command `get_usage_stats`: invalid type: integer `5`, expected string or map"},
        {get_multiple_usage_stats, "get_multiple_usage_stats", R"({"queries":{"range":"today"}})",
         "invalid args `queries` for command `get_multiple_usage_stats`: invalid type: map, expected a sequence"},
        {get_multiple_usage_stats, "get_multiple_usage_stats", R"({"queries":[{"range":"today"},"today"]})",
         "invalid args `queries` for command `get_multiple_usage_stats`: invalid type: string \"today\", expected "
         "struct UsageQuery"},
        {get_multiple_usage_stats, "get_multiple_usage_stats", R"({"queries":[{"range":"today","granularity":"weekly"}]})",
         "invalid args `queries` for command `get_multiple_usage_stats`: unknown variant `weekly`, expected one of "
         "`30min`, `hourly`, `daily`, `segments`"},
        {clear_usage_cache, "clear_usage_cache", R"({"pattern":7})",
         "invalid args `pattern` for command `clear_usage_cache`: invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : cases) {
        const CommandResult r = c.body(args(c.name, c.object));
        ASSERT_FALSE(r.ok()) << c.object;
        EXPECT_EQ(r.error(), c.error);
        // Shows that arguments are decoded before the cache is opened; opening it first would
        // already have made its directories.
        EXPECT_FALSE(fs::exists(home_.cache_root())) << c.object;
    }
    // A byte payload instead of an argument object.
    CommandArgs bytes{"get_usage_stats", Json(), true};
    // The last member of CommandArgs is true here, where args() sets false. That alone changes the
    // message from a missing key to a bytes payload.
    const CommandResult r = get_usage_stats(bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid args `range` for command `get_usage_stats`: command get_usage_stats expected a value "
                         "for key range but the IPC call used a bytes payload");
}

TEST_F(Commands, UsageStatsReadsOnlyTheRange) {
    ::testing::internal::CaptureStdout();
    const CommandResult r = get_usage_stats(args("get_usage_stats", R"({"range":"today","granularity":null})"));
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok()) << r.error();
    auto report = json::from_text<UsageReport>(*r);
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->granularity, Granularity::Hourly);
    // One point for each hour begun today: at 14:07 these are 00 to 14, which makes 15.
    EXPECT_EQ(report->data_points.size(), 15u);
    // Looks for a space anywhere in the result, so this relies on no string in the report
    // containing one.
    EXPECT_EQ(r->find(' '), std::string::npos);  // compact

    ::testing::internal::CaptureStdout();
    // A month needs ccusage, so the script's failure comes through. Its standard error is passed
    // on unchanged, including the final newline.
    const CommandResult failed = get_usage_stats(args("get_usage_stats", R"({"range":"thismonth"})"));
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "ccusage command failed: network unreachable\n");
}

TEST_F(Commands, MultipleStatsReplaceFailedQueriesWithEmptyReports) {
    ::testing::internal::CaptureStdout();
    const CommandResult empty = get_multiple_usage_stats(args("get_multiple_usage_stats", R"({"queries":[]})"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, "[]");
    // Unlike bad arguments, an empty list of queries is valid, so the cache is created although no
    // report is made.
    EXPECT_TRUE(fs::is_directory(home_.cache_root() / "aggregated"));

    ::testing::internal::CaptureStdout();
    // The second query uses the array form, with range and granularity by position. It is also the
    // one that needs ccusage, so a failure sits between two successes and the order of the results
    // can be checked.
    const CommandResult three = get_multiple_usage_stats(args(
        "get_multiple_usage_stats",
        R"({"queries":[{"range":"today","granularity":"daily"},["alltime",null],{"range":"today"}]})"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(three.ok());
    auto reports = json::from_text<std::vector<UsageReport>>(*three);
    ASSERT_TRUE(reports.ok());
    ASSERT_EQ(reports->size(), 3u);
    // The query asked for daily, yet the report is hourly: the granularity is checked for validity
    // but does not change the result.
    EXPECT_EQ((*reports)[0].granularity, Granularity::Hourly);  // the range's own granularity
    EXPECT_EQ((*reports)[1], empty_report(TimeRange::AllTime));
    EXPECT_EQ((*reports)[2], (*reports)[0]);
    // The text ends in two newlines, one from the script's error output and one from the warning
    // itself.
    EXPECT_NE(out.find("Warning: Failed to get stats for AllTime: ccusage command failed: network unreachable\n\n"),
              std::string::npos)
        << out;
    // Searches on from just past the first warning's range name, so a second warning would be
    // found.
    EXPECT_EQ(out.find("Warning: Failed to get stats for", out.find("AllTime") + 1), std::string::npos);
    // Compares everything from the failed query's range to the end of the text: the empty report
    // is spelled out, and the report after it is taken from the result itself.
    EXPECT_EQ(three->substr(three->find("\"range\":\"alltime\"")),
              R"("range":"alltime","granularity":"segments","dataPoints":[],"totals":{"timestamp":"","inputTokens":0,)"
              R"("outputTokens":0,"cacheReadTokens":0,"cacheCreationTokens":0,"totalTokens":0,"totalCost":0.0}},)" +
                  three->substr(three->rfind("{\"range\":\"today\"")));
}

TEST_F(Commands, ClearStatusAndYearly) {
    ::testing::internal::CaptureStdout();
    // These two ranges work without ccusage, and each leaves one cache file, hence the count of 2
    // below.
    ASSERT_TRUE(get_usage_stats(args("get_usage_stats", R"({"range":"today"})")).ok());
    ASSERT_TRUE(get_usage_stats(args("get_usage_stats", R"({"range":"last5hours"})")).ok());
    ::testing::internal::GetCapturedStdout();

    auto status = get_cache_status(args("get_cache_status", "{}"));
    ASSERT_TRUE(status.ok());
    auto parsed = json::from_text<CacheStatus>(*status);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->file_count, 2u);

    // The order matters: the first call removes only today's entry, the null pattern removes the
    // other one, and the missing pattern then meets an empty cache and must still succeed.
    for (const char* object : {R"({"pattern":"today"})", R"({"pattern":null})", "{}"}) {
        const CommandResult r = clear_usage_cache(args("clear_usage_cache", object));
        ASSERT_TRUE(r.ok());
        // A command without a result answers with the JSON text null.
        EXPECT_EQ(*r, "null");
        if (std::string(object) == R"({"pattern":"today"})") {
            EXPECT_FALSE(fs::exists(home_.entry("today_hourly")));
            EXPECT_TRUE(fs::exists(home_.entry("last5hours_30min")));
        }
    }
    EXPECT_EQ(*get_cache_status(args("get_cache_status", "{}")),
              R"({"totalSizeBytes":0,"fileCount":0,"oldestCache":"N/A","newestCache":"N/A"})");

    ::testing::internal::CaptureStdout();
    // The command takes no arguments, so an unknown key does not cause an error; the failure comes
    // from the script.
    CommandResult yearly = get_yearly_usage_stats(args("get_yearly_usage_stats", R"({"ignored":1})"));
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(yearly.ok());
    EXPECT_EQ(yearly.error(), "ccusage command failed: network unreachable\n");

    bin_.add("npx", "#!/bin/sh\nprintf '[]'\n");
    ::testing::internal::CaptureStdout();
    // The same command now succeeds, so the earlier failure was not kept in the cache.
    yearly = get_yearly_usage_stats(args("get_yearly_usage_stats", "{}"));
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(yearly.ok());
    EXPECT_EQ(*yearly, "[]");
}

// A FIFO, a socket, a directory or a device in place of a cache entry counts as no entry: the
// report is made afresh, the command answers at once, and the thing stays where it is (the
// cache write is skipped, not renamed over it).
TEST_F(Commands, CacheEntriesOfOtherKindsCountAsAbsent) {
    // The yearly command needs a ccusage that answers, here with an empty list.
    bin_.add("npx", "#!/bin/sh\nprintf '[]'\n");
    struct Case {
        const char* command;
        const char* object;
        const char* key;
    };
    const Case cases[] = {
        {"get_usage_stats", R"({"range":"today"})", "today_hourly"},
        {"get_yearly_usage_stats", "{}", "yearly_daily_stats"},
    };
    for (const auto& odd : tw::test_support::odd_files()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.command) + " on a " + odd.name);
            const fs::path entry = home_.entry(c.key);
            tw::test_support::make_odd_file(entry, odd.kind, home_.path() / ("scratch-" + std::string(c.key)));
            // Opening a FIFO for reading normally waits until a writer appears, so a command that
            // simply opened the entry would hang here.
            tw::test_support::must_answer(std::string(c.command) + " on a " + odd.name, [&] {
                // The second round finds the odd entry still in place, so the report has to be
                // made afresh once more.
                for (int round = 0; round < 2; ++round) {
                    ::testing::internal::CaptureStdout();
                    // The names are compared as std::string because comparing two const char
                    // pointers would compare addresses, not text.
                    const CommandResult r = std::string(c.command) == "get_usage_stats"
                                                ? get_usage_stats(args(c.command, c.object))
                                                : get_yearly_usage_stats(args(c.command, c.object));
                    ::testing::internal::GetCapturedStdout();
                    ASSERT_TRUE(r.ok()) << r.error();
                    if (std::string(c.key) == "yearly_daily_stats") {
                        EXPECT_EQ(*r, "[]");
                    }
                }
            });
            // Checked after both rounds, when a command that replaced the entry with a regular
            // cache file would have done so.
            EXPECT_TRUE(tw::test_support::odd_file_intact(entry, odd.kind));
            // The same entry path is used again for the next kind, so it has to be cleared;
            // remove_all also copes with the directory kind.
            fs::remove_all(entry);
            fs::remove_all(home_.path() / ("scratch-" + std::string(c.key)));
        }
    }
}

}  // namespace
}  // namespace tw::usage_stats
