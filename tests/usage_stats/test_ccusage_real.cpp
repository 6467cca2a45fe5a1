// The real ccusage (the pinned version, installed with npm into the build tree) reads
// transcripts written into a temporary HOME; its daily report, as this program reads and
// converts it, must match the sums of those transcripts.
#include <map>
#include <tuple>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "support.hpp"
#include "usage_stats/service.hpp"

namespace tw::usage_stats {
namespace {

using namespace tw::usage_stats::testing;

// Runs an installed ccusage on generated transcripts and compares the service's reports with sums
// kept by the test. One table of usage lines feeds both sides: it is written out as session files
// per project and added up per local day. The service reaches ccusage through an npx script placed
// first on PATH. Reports by day are checked by a shared lambda, while the all-time and yearly
// results have their own checks because their form differs.
struct Sums {
    std::uint64_t input = 0, output = 0, creation = 0, read = 0;
    std::uint64_t total() const { return input + output + creation + read; }
    void add(const Usage& u) {
        input += u.input;
        output += u.output;
        creation += u.creation;
        read += u.read;
    }
};

TEST(CcusageReal, DailyReportsMatchTheTranscripts) {
    process::Options install_options;
    install_options.timeout = std::chrono::minutes(11);
    auto install = process::run("bash", {TW_CCUSAGE_INSTALLER, TW_CCUSAGE_PREFIX}, install_options);
    // Covers both a process that could not be run and an installer that exited with an error.
    // Either way the test is skipped, not failed, as the installation depends on the machine and
    // its network.
    if (!install.ok() || !install->success()) {
        GTEST_SKIP() << "ccusage 18.0.11 could not be installed with npm: "
                     << (install.ok() ? install->err : install.error());
    }

    // Set only after the installation, so npm still runs with the real HOME, while everything from
    // here on reads and writes in the temporary one.
    TempHome home;
    ZoneGuard zone("Asia/Shanghai");  // inherited by ccusage, which groups days in the same zone
    ClockGuard clock(local(2025, 1, 15, 14, 7, 33));  // a Wednesday
    FakeBin bin(home.path() / "bin");
    // The script accepts only the package name the service is expected to pass, and drops it
    // before handing the remaining arguments to the installed program. Any other call ends with
    // status 127 and a message.
    bin.add("npx", std::string("#!/bin/sh\n"
                               "# Runs the pinned ccusage for `npx ccusage@latest ...`.\n"
                               "[ \"$1\" = ccusage@latest ] || { echo \"unexpected: $*\" >&2; exit 127; }\n"
                               "shift\n"
                               "unset CLAUDE_CONFIG_DIR\n"
                               "exec node \"") +
                           TW_CCUSAGE_PREFIX + "/node_modules/ccusage/dist/index.js\" \"$@\"\n");

    // Transcripts over more than a year, in two projects; user and summary lines between them.
    struct Line {
        time::Instant at;
        Usage usage;
        const char* project;
    };
    // The usage numbers are input, output, creation and read. Some times sit just after local
    // midnight to catch grouping by UTC: 00:10 on 1 January in Shanghai is still 16:10 on 31
    // December in UTC. Two lines share 15 January, so nine lines make eight days.
    const std::vector<Line> lines = {
        {local(2023, 12, 1, 10), {120, 30, 5, 900}, "alpha"},
        {local(2024, 3, 1, 23, 30), {200, 40, 0, 1000}, "alpha"},
        {local(2024, 11, 20, 8), {7, 8, 9, 10}, "beta"},
        {local(2025, 1, 1, 0, 10), {11, 12, 13, 14}, "beta"},
        {local(2025, 1, 8, 12), {15, 16, 17, 18}, "alpha"},
        {local(2025, 1, 9, 0, 5), {19, 20, 21, 22}, "alpha"},
        {local(2025, 1, 13, 9), {23, 24, 25, 26}, "beta"},
        {local(2025, 1, 15, 1), {27, 28, 29, 30}, "alpha"},
        {local(2025, 1, 15, 13, 59), {31, 32, 33, 34}, "beta"},
    };
    std::map<std::string, std::string> files;
    std::map<std::string, Sums> by_day;
    int n = 0;
    for (const auto& l : lines) {
        // A number of its own for each line keeps the message and request ids distinct.
        const std::string id = "01ABC" + std::to_string(++n);
        std::string& f = files[l.project];
        f += user_line(l.at - std::chrono::seconds(5)) + "\n";
        f += assistant_line(l.at, id, l.usage) + "\n";
        // The key is the local date as year-month-day text, so the map's order is also the order
        // of the days.
        by_day[time::format_date(time::to_local(l.at).date())].add(l.usage);
    }
    files["beta"] += summary_line() + "\n";
    for (const auto& [project, content] : files) write_file(home.projects() / project / "session.jsonl", content);

    auto cache = CacheManager::create();
    ASSERT_TRUE(cache.ok());
    const UsageStatsService service(std::move(cache).value());

    // Compares a report with the days from first_day on. Plain text comparison is enough for that,
    // since dates in this form sort by time.
    auto expect_days = [&](const UsageReport& report, const std::string& first_day) {
        std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>> want, got;
        Sums total;
        for (const auto& [day, s] : by_day) {
            if (day < first_day) continue;
            want.emplace_back(day, s.input, s.output, s.read, s.creation, s.total());
            total.input += s.input;
            total.output += s.output;
            total.creation += s.creation;
            total.read += s.read;
        }
        for (const auto& p : report.data_points) {
            got.emplace_back(p.timestamp, p.input_tokens, p.output_tokens, p.cache_read_tokens,
                             p.cache_creation_tokens, p.total_tokens);
            // Costs are only required to be positive; the transcripts carry token counts and no
            // price to compare with.
            EXPECT_GT(p.total_cost, 0.0) << p.timestamp;
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(report.totals.timestamp, "total");
        EXPECT_EQ(report.totals.input_tokens, total.input);
        EXPECT_EQ(report.totals.output_tokens, total.output);
        EXPECT_EQ(report.totals.cache_creation_tokens, total.creation);
        EXPECT_EQ(report.totals.cache_read_tokens, total.read);
        EXPECT_EQ(report.totals.total_tokens, total.total());
    };

    ::testing::internal::CaptureStdout();
    auto last7 = service.get_stats(TimeRange::Last7Days);
    auto month = service.get_stats(TimeRange::ThisMonth);
    auto week = service.get_stats(TimeRange::ThisWeek);
    auto all = service.get_stats(TimeRange::AllTime);
    auto yearly = service.get_yearly_stats();
    const std::string console = ::testing::internal::GetCapturedStdout();
    // The last seven days include today, so with the clock on 15 January they start on the 9th,
    // and the line of the 8th must stay out.
    EXPECT_NE(console.find("Executing command: npx ccusage@latest daily --json --since 20250109\n"), std::string::npos);

    ASSERT_TRUE(last7.ok()) << last7.error();
    expect_days(*last7, "2025-01-09");
    ASSERT_TRUE(month.ok()) << month.error();
    expect_days(*month, "2025-01-01");
    ASSERT_TRUE(week.ok()) << week.error();
    // The clock stands on a Wednesday, so the week starts on Monday the 13th.
    expect_days(*week, "2025-01-13");

    // All time: eight days in four runs of two days each.
    ASSERT_TRUE(all.ok()) << all.error();
    // The pairing below reads days[2 * i + 1] up to index 7, so exactly eight days are needed.
    ASSERT_EQ(by_day.size(), 8u);
    std::vector<std::string> days;
    std::vector<Sums> sums;
    for (const auto& [day, s] : by_day) {
        days.push_back(day);
        sums.push_back(s);
    }
    ASSERT_EQ(all->data_points.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& p = all->data_points[i];
        // The first run, for example, is labelled "2023-12-01 ~ 2024-03-01" and holds the sums of
        // both days.
        EXPECT_EQ(p.timestamp, days[2 * i] + " ~ " + days[2 * i + 1]);
        EXPECT_EQ(p.input_tokens, sums[2 * i].input + sums[2 * i + 1].input);
        EXPECT_EQ(p.cache_creation_tokens, sums[2 * i].creation + sums[2 * i + 1].creation);
        EXPECT_EQ(p.total_tokens, sums[2 * i].total() + sums[2 * i + 1].total());
    }
    Sums everything;
    for (const auto& s : sums) {
        everything.input += s.input;
        everything.read += s.read;
    }
    EXPECT_EQ(all->totals.input_tokens, everything.input);
    EXPECT_EQ(all->totals.cache_read_tokens, everything.read);

    // The yearly list: the days from 365 days back, as ccusage orders them.
    ASSERT_TRUE(yearly.ok()) << yearly.error();
    std::vector<std::pair<std::string, std::uint64_t>> want_year, got_year;
    for (const auto& [day, s] : by_day) {
        // 365 days before 15 January 2025 is 16 January 2024, as 2024 has a 29 February. Only the
        // day in 2023 drops out.
        if (day >= "2024-01-16") want_year.emplace_back(day, s.total());
    }
    for (const auto& d : *yearly) {
        got_year.emplace_back(d.date, d.total_tokens);
        EXPECT_EQ(d.total_tokens, d.input_tokens + d.output_tokens + d.cache_creation_tokens + d.cache_read_tokens);
    }
    EXPECT_EQ(got_year, want_year);
}

}  // namespace
}  // namespace tw::usage_stats
