// The report service with stand-in `npx` programs: ccusage's arguments and console lines, the
// reports made from its output, its failures, and the cache keys of the six ranges.
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"
#include "usage_stats/service.hpp"

namespace tw::usage_stats {
namespace {

using namespace tw::usage_stats::testing;

// A stand-in `npx`: records its arguments (one run per line) and answers with the contents of
// npx-out / npx-err and the exit code in npx-code, all in HOME.
constexpr const char* kRecordingNpx = R"SH(#!/bin/sh
echo "$*" >> "$HOME/npx-args"
[ -f "$HOME/npx-out" ] && cat "$HOME/npx-out"
[ -f "$HOME/npx-err" ] && cat "$HOME/npx-err" >&2
exit "$(cat "$HOME/npx-code" 2>/dev/null || echo 0)"
)SH";

// The four token counts are base to base + 3, so no two fields of a row are equal and a mix-up
// between them shows in a report. The total is their sum: base 10 gives 10, 11, 12, 13 and 46. The
// cost is inserted as raw JSON text, so "3" arrives as an integer.
std::string day_json(const std::string& date, std::uint64_t base, const std::string& cost = "0.5") {
    return R"({"date":")" + date + R"(","inputTokens":)" + std::to_string(base) + R"(,"outputTokens":)" +
           std::to_string(base + 1) + R"(,"cacheCreationTokens":)" + std::to_string(base + 2) +
           R"(,"cacheReadTokens":)" + std::to_string(base + 3) + R"(,"totalTokens":)" + std::to_string(4 * base + 6) +
           R"(,"totalCost":)" + cost + R"(,"modelsUsed":["claude-sonnet-4-20250514"],"modelBreakdowns":[]})";
}

// The totals are fixed and do not follow from the days, which lets a test tell totals copied from
// the response from totals summed over its rows. totals_extra goes in just before the closing
// brace of the totals, so it must begin with a comma.
std::string response_json(const std::vector<std::string>& days, const std::string& totals_extra = "") {
    std::string out = "{\n  \"daily\": [";
    for (std::size_t i = 0; i < days.size(); ++i) out += (i ? "," : "") + days[i];
    out += R"(],"totals":{"inputTokens":100,"outputTokens":200,"cacheCreationTokens":300,"cacheReadTokens":400,"totalCost":12.5,"totalTokens":1000)" +
           totals_extra + "}}\n";
    return out;
}

class Service : public ::testing::Test {
protected:
    // The clock stands at Wednesday 15 January 2025, 14:07:33 in Berlin, and the expected days,
    // keys and expiry times below are counted from it.
    Service()
        : zone_("Europe/Berlin"), clock_(local(2025, 1, 15, 14, 7, 33)), bin_(home_.path() / "bin"), service_(make()) {
        bin_.add("npx", kRecordingNpx);
    }

    // Static because it runs in the initializer list, before service_ exists. The check is an
    // EXPECT because GoogleTest's ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    static CacheManager make() {
        auto c = CacheManager::create();
        EXPECT_TRUE(c.ok());
        return std::move(c).value();
    }

    // The script reads these files at every run, so an answer stands until the next call. All
    // three are written each time, which keeps an exit code or error text from leaking out of an
    // earlier answer.
    void answer(const std::string& out, int code = 0, const std::string& err = "") {
        write_file(home_.path() / "npx-out", out);
        write_file(home_.path() / "npx-code", std::to_string(code));
        write_file(home_.path() / "npx-err", err);
    }
    // Gives one line per started process since the last forget_runs(). A missing file means that
    // none was started.
    std::string runs() const {
        return fs::exists(home_.path() / "npx-args") ? read_file(home_.path() / "npx-args") : "";
    }
    // Removing a file that does not exist is no error, so this may be called before any run.
    void forget_runs() const { fs::remove(home_.path() / "npx-args"); }

    // Runs fn with standard output captured.
    template <class F>
    std::string console(F&& fn) {
        ::testing::internal::CaptureStdout();
        // GoogleTest allows one capture of standard output at a time, so fn must not call
        // console() itself.
        fn();
        return ::testing::internal::GetCapturedStdout();
    }

    // Members are initialized in this order, whatever the constructor's list says. bin_ needs the
    // path of home_, and the clock's civil time is worked out under the zone set just before it.
    TempHome home_;
    ZoneGuard zone_;
    ClockGuard clock_;
    FakeBin bin_;
    UsageStatsService service_;
};

TEST_F(Service, DayRangeRunsCcusageOnceAndServesTheCacheAfterwards) {
    // Extra keys in the day rows and in the totals are skipped.
    answer(response_json({day_json("2025-01-14", 1), day_json("2025-01-15", 10, "3")},
                         R"(,"modelBreakdowns":[{"modelName":"claude-sonnet-4-20250514","cost":12.5}])"));
    // Starting from an error means the test fails if the call inside the lambda never assigns a
    // report.
    Result<UsageReport> report = make_error("not run");
    const std::string out = console([&] { report = service_.get_stats(TimeRange::Last7Days); });
    // Only the duration varies, so the output is matched by a pattern that must cover all of it:
    // one more line on the console would fail here.
    EXPECT_TRUE(std::regex_match(out, std::regex("Executing command: npx ccusage@latest daily --json --since 20250109\n"
                                                 "Command completed in [0-9]+\\.[0-9]{2}s\n")))
        << out;
    // Today counts as one of the seven days, so the first is six days back: 15 - 6 = 9 January.
    EXPECT_EQ(runs(), "ccusage@latest daily --json --since 20250109\n");
    ASSERT_TRUE(report.ok()) << report.error();
    // The comparison fixes field order and number format too: the cost sent as 3 comes back as
    // 3.0. The totals are those of the response, since the two rows add up to only 10 + 46 = 56
    // tokens, not 1000.
    EXPECT_EQ(json::to_compact(*report),
              R"({"range":"last7days","granularity":"daily","dataPoints":[)"
              R"({"timestamp":"2025-01-14","inputTokens":1,"outputTokens":2,"cacheReadTokens":4,"cacheCreationTokens":3,"totalTokens":10,"totalCost":0.5},)"
              R"({"timestamp":"2025-01-15","inputTokens":10,"outputTokens":11,"cacheReadTokens":13,"cacheCreationTokens":12,"totalTokens":46,"totalCost":3.0}],)"
              R"("totals":{"timestamp":"total","inputTokens":100,"outputTokens":200,"cacheReadTokens":400,"cacheCreationTokens":300,"totalTokens":1000,"totalCost":12.5}})");
    const std::string file = read_file(home_.entry("last7days_daily_20250115"));
    // The entry lasts one day, 86400 seconds. The exact match needs the same second here as when
    // the entry was written, which the fixed clock provides.
    EXPECT_NE(file.find("\"expires_at\": " + std::to_string(time::unix_seconds(time::now()) + 86400)), std::string::npos);

    // Served from the cache: no run, no console line.
    forget_runs();
    Result<UsageReport> again = make_error("not run");
    EXPECT_EQ(console([&] { again = service_.get_stats(TimeRange::Last7Days); }), "");
    EXPECT_EQ(runs(), "");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *report);
}

TEST_F(Service, KeysAndFirstDaysOfTheDayRanges) {
    answer("[]");
    const struct {
        const char* zone;
        time::Instant now;  // local civil time in the zone is used below
        TimeRange range;
        const char* key;    // nullptr: the yearly list
        const char* since;  // nullptr: no --since
    } cases[] = {
        {"Europe/Berlin", {}, TimeRange::ThisWeek, "thisweek_daily_20250113", "20250113"},  // Wednesday
        {"America/New_York", {}, TimeRange::ThisMonth, "thismonth_daily_202501", "20250101"},
        {"Asia/Shanghai", {}, TimeRange::Last7Days, "last7days_daily_20250115", "20250109"},
        {"UTC", {}, TimeRange::AllTime, nullptr, nullptr},
    };
    // Every case asks for a different range, so no entry stored by an earlier case can answer a
    // later one.
    for (const auto& c : cases) {
        // The zone must change before local() is called, so that 14:07:33 is the time of day in
        // the case's own zone.
        ZoneGuard zone(c.zone);
        clock_.set(local(2025, 1, 15, 14, 7, 33));
        forget_runs();
        // A failed ASSERT here leaves only the lambda, so the checks on the run and the key below
        // still take place.
        console([&] { ASSERT_TRUE(service_.get_stats(c.range).ok()); });
        EXPECT_EQ(runs(), std::string("ccusage@latest daily --json") + (c.since ? std::string(" --since ") + c.since : "") + "\n");
        // AllTime has no key to check: its empty report is not stored.
        if (c.key) {
            EXPECT_TRUE(fs::exists(home_.entry(c.key))) << c.key;
        }
    }

    // These instants are computed after the loop's zone guards have ended, so they are Berlin
    // times. Six days before 1 March is 23 February in 2025 but 24 February in 2024, because of
    // the 29th.
    const struct {
        time::Instant now;
        TimeRange range;
        const char* key;
        const char* since;
    } days[] = {
        {local(2025, 1, 19, 23, 59, 59), TimeRange::ThisWeek, "thisweek_daily_20250113", "20250113"},  // Sunday
        {local(2025, 1, 13, 0, 0, 1), TimeRange::ThisWeek, "thisweek_daily_20250113", "20250113"},     // Monday
        {local(2025, 2, 1, 0, 30), TimeRange::ThisMonth, "thismonth_daily_202502", "20250201"},          // the first
        {local(2025, 3, 1, 12), TimeRange::Last7Days, "last7days_daily_20250301", "20250223"},
        {local(2024, 3, 1, 12), TimeRange::Last7Days, "last7days_daily_20240301", "20240224"},            // leap year
    };
    for (const auto& c : days) {
        clock_.set(c.now);
        // The week's entry already exists from the table above, and the Sunday and Monday cases
        // share it as well. Left in place, it would answer from the cache and no run would be
        // recorded.
        fs::remove(home_.entry(c.key));
        forget_runs();
        console([&] { ASSERT_TRUE(service_.get_stats(c.range).ok()); });
        EXPECT_EQ(runs(), std::string("ccusage@latest daily --json --since ") + c.since + "\n") << c.key;
        EXPECT_TRUE(fs::exists(home_.entry(c.key))) << c.key;
    }

    // The yearly list goes back 365 days; the first days stay calendar days in the hour after a
    // clock change.
    clock_.set(local(2025, 1, 15, 14, 7, 33));
    forget_runs();
    console([&] { ASSERT_TRUE(service_.get_yearly_stats().ok()); });
    // 2024 has a 29 February, so 365 days before 15 January 2025 is 16 January 2024, not the 15th.
    EXPECT_EQ(runs(), "ccusage@latest daily --json --since 20240116\n");
    {
        ZoneGuard zone("America/New_York");
        // Taking off 6 x 24 hours would give 5 March 04:30 UTC, which is still 4 March 23:30 in
        // New York before the change, one day too early. Counting calendar days gives 11 - 6 = 5
        // March.
        clock_.set(utc(2025, 3, 11, 4, 30));  // Tuesday 00:30 EDT, two days after spring forward
        forget_runs();
        console([&] { ASSERT_TRUE(service_.get_stats(TimeRange::Last7Days).ok()); });
        EXPECT_EQ(runs(), "ccusage@latest daily --json --since 20250305\n");
        // The opposite error: 6 x 24 hours back is 28 October 04:30 UTC, or 00:30 EDT on Tuesday,
        // one day after the Monday that starts the week.
        clock_.set(utc(2025, 11, 3, 4, 30));  // Sunday 23:30 EST, the evening after fall back
        forget_runs();
        console([&] { ASSERT_TRUE(service_.get_stats(TimeRange::ThisWeek).ok()); });
        EXPECT_EQ(runs(), "ccusage@latest daily --json --since 20251027\n");
    }
}

TEST_F(Service, EmptyOutputIsAnEmptyReport) {
    answer(" \n [] \n\t");
    Result<UsageReport> month = make_error("x");
    console([&] { month = service_.get_stats(TimeRange::ThisMonth); });
    ASSERT_TRUE(month.ok());
    EXPECT_EQ(*month, [] {
        UsageReport r = empty_report(TimeRange::ThisMonth);
        return r;
    }());
    EXPECT_TRUE(fs::exists(home_.entry("thismonth_daily_202501")));  // cached for a day

    Result<UsageReport> all = make_error("x");
    console([&] { all = service_.get_stats(TimeRange::AllTime); });
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(*all, empty_report(TimeRange::AllTime));
    EXPECT_FALSE(fs::exists(home_.entry("alltime_latest")));  // not cached: the next request asks again
    forget_runs();
    console([&] { all = service_.get_stats(TimeRange::AllTime); });
    EXPECT_EQ(runs(), "ccusage@latest daily --json\n");

    // A response whose day list is empty counts the same, whatever its totals say.
    answer(response_json({}));
    // ThisWeek has no entry yet in this test, while ThisMonth was stored above and would be served
    // without reading the new answer.
    console([&] { all = service_.get_stats(TimeRange::ThisWeek); });
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(*all, empty_report(TimeRange::ThisWeek));

    Result<std::vector<DailyUsageItem>> year = make_error("x");
    answer("[]");
    console([&] { year = service_.get_yearly_stats(); });
    ASSERT_TRUE(year.ok());
    EXPECT_TRUE(year->empty());
    // The first 16 characters of the file are enough to show that an empty yearly list is stored,
    // unlike the empty AllTime report.
    EXPECT_EQ(read_file(home_.entry("yearly_daily_stats")).substr(0, 16), "{\n  \"data\": [],\n");
}

// The days of a run are the day count divided by four, rounded up, and the last run takes what is
// left. Ten days give 3, 3, 3 and 1; nine also give runs of 3, so only three of them.
TEST_F(Service, AllTimeSplitsTheDaysIntoAtMostFourRuns) {
    const struct {
        int days;
        std::vector<std::string> labels;
    } cases[] = {
        {1, {"2025-01-01 ~ 2025-01-01"}},
        {4, {"2025-01-01 ~ 2025-01-01", "2025-01-02 ~ 2025-01-02", "2025-01-03 ~ 2025-01-03", "2025-01-04 ~ 2025-01-04"}},
        {5, {"2025-01-01 ~ 2025-01-02", "2025-01-03 ~ 2025-01-04", "2025-01-05 ~ 2025-01-05"}},
        {7, {"2025-01-01 ~ 2025-01-02", "2025-01-03 ~ 2025-01-04", "2025-01-05 ~ 2025-01-06", "2025-01-07 ~ 2025-01-07"}},
        {9, {"2025-01-01 ~ 2025-01-03", "2025-01-04 ~ 2025-01-06", "2025-01-07 ~ 2025-01-09"}},
        {10, {"2025-01-01 ~ 2025-01-03", "2025-01-04 ~ 2025-01-06", "2025-01-07 ~ 2025-01-09", "2025-01-10 ~ 2025-01-10"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> days;
        for (int d = 1; d <= c.days; ++d) {
            char date[32];
            std::snprintf(date, sizeof date, "2025-01-%02d", d);
            days.push_back(day_json(date, static_cast<std::uint64_t>(d), "0.25"));
        }
        answer(response_json(days));
        // A report with days is stored, so without this each case after the first would get the
        // first case's segments.
        fs::remove(home_.entry("alltime_latest"));
        Result<UsageReport> r = make_error("x");
        console([&] { r = service_.get_stats(TimeRange::AllTime); });
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->granularity, Granularity::Segments);
        std::vector<std::string> labels;
        std::uint64_t input = 0, total = 0;
        double cost = 0;
        for (const auto& p : r->data_points) {
            labels.push_back(p.timestamp);
            input += p.input_tokens;
            total += p.total_tokens;
            cost += p.total_cost;
        }
        EXPECT_EQ(labels, c.labels);
        const auto n = static_cast<std::uint64_t>(c.days);
        EXPECT_EQ(input, n * (n + 1) / 2);
        // Day d has 4d + 6 tokens. For five days that is 4 x 15 + 6 x 5 = 90.
        EXPECT_EQ(total, 4 * n * (n + 1) / 2 + 6 * n);  // the days' own totals, summed
        // 0.25 is exact in binary, so summing the days in groups adds no rounding error.
        EXPECT_DOUBLE_EQ(cost, 0.25 * c.days);
        // Cache reads (400) come before cache creation (300) in a DataPoint, the reverse of the
        // response. The values stay the same in every case because they are copied from the
        // response, not added up from the segments.
        EXPECT_EQ(r->totals, (DataPoint{"total", 100, 200, 400, 300, 1000, 12.5}));
        EXPECT_TRUE(fs::exists(home_.entry("alltime_latest")));
    }
}

TEST_F(Service, CcusageFailuresBecomeErrorTextsAndNothingIsCached) {
    // A nonzero exit code wins even over valid output, and the error text is kept with its line
    // feed; a byte that is not UTF-8 becomes U+FFFD. Columns count from 1 and point at the last
    // character read: the missing field is reported at column 116, the brace that closes the
    // totals, and 12.0 at column 49, its final digit.
    const struct {
        std::string out;
        int code;
        std::string err;
        std::string error;
    } cases[] = {
        {"Fetching pricing...\n{}", 0, "", "Failed to parse ccusage JSON: expected value at line 1 column 1"},
        {"", 0, "", "Failed to parse ccusage JSON: EOF while parsing a value at line 1 column 0"},
        {response_json({day_json("2025-01-15", 1)}), 1, "npm ERR! boom\n", "ccusage command failed: npm ERR! boom\n"},
        {"", 2, "bad \xff byte", "ccusage command failed: bad \xEF\xBF\xBD byte"},
        {"{\"daily\":[],\"totals\":{\"inputTokens\":1,\"outputTokens\":2,\"cacheCreationTokens\":3,\"cacheReadTokens\":4,\"totalTokens\":10}}",
         0, "", "Failed to parse ccusage JSON: missing field `totalCost` at line 1 column 116"},
        {"{\"daily\":[" + day_json("2025-01-15", 1).replace(day_json("2025-01-15", 1).find("\"inputTokens\":1"), 15, "\"inputTokens\":12.0") + "],\"totals\":{}}",
         0, "", "Failed to parse ccusage JSON: invalid type: floating point `12.0`, expected u64 at line 1 column 49"},
        {"{\"daily\":[],\"totals\":[1,2,3]}", 0, "",
         "Failed to parse ccusage JSON: invalid length 3, expected struct CcusageTotals with 6 elements at line 1 column 28"},
        {"[1]", 0, "", "Failed to parse ccusage JSON: invalid type: integer `1`, expected a sequence at line 1 column 2"},
        {"\"text\"", 0, "", "Failed to parse ccusage JSON: invalid type: string \"text\", expected struct CcusageDailyResponse at line 1 column 6"},
    };
    for (const auto& c : cases) {
        answer(c.out, c.code, c.err);
        Result<UsageReport> r = make_error("x");
        const std::string out = console([&] { r = service_.get_stats(TimeRange::ThisWeek); });
        ASSERT_FALSE(r.ok()) << c.out;
        EXPECT_EQ(r.error(), c.error);
        // The leading line feed shows that the completion line follows another line, so it is
        // printed after failed runs too.
        EXPECT_NE(out.find("\nCommand completed in "), std::string::npos);
        EXPECT_FALSE(fs::exists(home_.entry("thisweek_daily_20250113")));
        Result<std::vector<DailyUsageItem>> y = make_error("x");
        console([&] { y = service_.get_yearly_stats(); });
        ASSERT_FALSE(y.ok());
        EXPECT_EQ(y.error(), c.error);
        EXPECT_FALSE(fs::exists(home_.entry("yearly_daily_stats")));
    }
}

// Commands that ask for the same ccusage report while it is being made wait for that run: one
// ccusage process per distinct command, every caller gets its outcome, and a call after the run
// has ended (nothing was cached: it failed) runs ccusage again.
TEST_F(Service, CallsForARunningCcusageCommandShareItsRun) {
    bin_.add("npx", R"SH(#!/bin/sh
echo "$*" >> "$HOME/npx-args"
while [ ! -f "$HOME/npx-go" ]; do sleep 0.02; done
echo "network unreachable" >&2
exit 1
)SH");
    // Running commands are looked up by their full command line, so a different --since date is a
    // different run.
    const std::string week_command = "npx ccusage@latest daily --json --since 20250109";
    const std::string monday_command = "npx ccusage@latest daily --json --since 20250113";
    constexpr std::size_t kWeekCalls = 4;
    std::vector<std::future<Result<UsageReport>>> week;
    for (std::size_t i = 0; i < kWeekCalls; ++i) {
        // The async policy gives each call a thread of its own. A deferred call would not start
        // before get(), and the wait below would run into its time limit.
        week.push_back(std::async(std::launch::async, [this] { return service_.get_stats(TimeRange::Last7Days); }));
    }
    auto monday = std::async(std::launch::async, [this] { return service_.get_stats(TimeRange::ThisWeek); });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool joined = true;
    // The count includes the caller that started the run, so four calls give 4. Waiting for all of
    // them before the release matters: a call arriving after the run had ended would start a
    // second process.
    while (ccusage_runs().callers(week_command) < kWeekCalls || ccusage_runs().callers(monday_command) < 1) {
        if (std::chrono::steady_clock::now() > limit) {
            joined = false;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Every stand-in ends now, whatever happened above.
    write_file(home_.path() / "npx-go", "");
    EXPECT_TRUE(joined) << "the calls for one command did not share its run";

    for (auto& call : week) {
        const Result<UsageReport> report = call.get();
        ASSERT_FALSE(report.ok());
        EXPECT_EQ(report.error(), "ccusage command failed: network unreachable\n");
    }
    EXPECT_FALSE(monday.get().ok());
    std::string lines = runs();
    // The two commands start independently, so either may be recorded first. Two lines for five
    // calls is the proof of sharing.
    EXPECT_TRUE(lines == "ccusage@latest daily --json --since 20250109\nccusage@latest daily --json --since 20250113\n" ||
                lines == "ccusage@latest daily --json --since 20250113\nccusage@latest daily --json --since 20250109\n")
        << lines;
    EXPECT_EQ(ccusage_runs().callers(week_command), 0u);

    forget_runs();
    // npx-go still exists, so this run ends at once. That it happens at all shows that a finished
    // failure is not handed to later callers.
    EXPECT_FALSE(service_.get_stats(TimeRange::Last7Days).ok());
    EXPECT_EQ(runs(), "ccusage@latest daily --json --since 20250109\n");
}

TEST_F(Service, NpxMissingFromThePath) {
    // The directory does not exist, so the lookup of npx fails and no process starts. That gives a
    // different error text from a ccusage that ran and failed, though both console lines still
    // appear.
    ScopedEnv path("PATH", (home_.path() / "empty").string());
    Result<UsageReport> r = make_error("x");
    const std::string out = console([&] { r = service_.get_stats(TimeRange::AllTime); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to execute command: No such file or directory (os error 2)");
    EXPECT_TRUE(std::regex_match(out, std::regex("Executing command: npx ccusage@latest daily --json\n"
                                                 "Command completed in [0-9]+\\.[0-9]{2}s\n")))
        << out;
}

TEST_F(Service, ShortRangesComeFromTheTranscripts) {
    const fs::path t = home_.projects() / "p" / "s.jsonl";
    write_file(t, assistant_line(local(2025, 1, 15, 13, 15), "1", {5, 6, 7, 8}) + "\n");
    // Writing the file stamps it with the real time, but the reader takes only files modified
    // today or yesterday by the test's clock, so the time is set after the write.
    set_mtime(t, local(2025, 1, 15, 13, 16));

    Result<UsageReport> today = make_error("x");
    EXPECT_EQ(console([&] { today = service_.get_stats(TimeRange::Today); }),
              "Warning: Cache miss for today, generating on-demand\n");
    ASSERT_TRUE(today.ok());
    EXPECT_EQ(today->totals.total_tokens, 26u);
    // A short range is kept for 120 seconds, against a day for the ranges made by ccusage. The
    // total checked above is 5 + 6 + 7 + 8 = 26.
    EXPECT_NE(read_file(home_.entry("today_hourly")).find("\"expires_at\": " +
                                                          std::to_string(time::unix_seconds(time::now()) + 120)),
              std::string::npos);
    EXPECT_EQ(console([&] { today = service_.get_stats(TimeRange::Today); }), "");

    Result<UsageReport> five = make_error("x");
    EXPECT_EQ(console([&] { five = service_.get_stats(TimeRange::Last5Hours); }),
              "Warning: Cache miss for last5hours, generating on-demand\n");
    ASSERT_TRUE(five.ok());
    EXPECT_EQ(five->totals.input_tokens, 5u);
    EXPECT_TRUE(fs::exists(home_.entry("last5hours_30min")));
    EXPECT_EQ(runs(), "");  // a short range never asks ccusage

    // An expired entry is a miss again, with its warning.
    clock_.set(local(2025, 1, 15, 14, 9, 34));
    // The clock now stands at 14:09:34, 121 seconds after the entry was written and one second
    // past its life.
    EXPECT_EQ(console([&] { today = service_.get_stats(TimeRange::Today); }),
              "Warning: Cache miss for today, generating on-demand\n");

    // A reader failure is the range's error; nothing is cached.
    fs::remove_all(home_.path() / ".claude");
    // A regular file where the directory belongs makes reading fail with error 20. A directory
    // that is merely absent would count as no transcripts and give no error.
    write_file(home_.projects(), "x");
    // The entry stored above could otherwise answer the call and hide the reader's failure.
    fs::remove(home_.entry("last5hours_30min"));
    console([&] { five = service_.get_stats(TimeRange::Last5Hours); });
    ASSERT_FALSE(five.ok());
    EXPECT_EQ(five.error(), "Failed to read projects directory: Not a directory (os error 20)");
    EXPECT_FALSE(fs::exists(home_.entry("last5hours_30min")));
}

}  // namespace
}  // namespace tw::usage_stats
