// The refresh task: one tick against the cache files, the patching of cached day ranges and of
// the yearly list, and the timing of the loop.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "support.hpp"
#include "usage_stats/refresh.hpp"
#include "usage_stats/service.hpp"

namespace tw::usage_stats {
namespace {

using namespace tw::usage_stats::testing;

constexpr const char* kDoneMessage = "完成更新 last5hours、today、长周期统计和一年数据的缓存";

// Collects the log records of the usage statistics.
class LogRecorder {
public:
    LogRecorder() {
        id_ = log::add_sink([this](const log::Record& r) {
            std::lock_guard<std::mutex> g(mutex_);
            records_.push_back(r);
            when_.push_back(std::chrono::steady_clock::now());
            cv_.notify_all();
        });
    }
    ~LogRecorder() { log::remove_sink(id_); }
    std::vector<log::Record> records() {
        std::lock_guard<std::mutex> g(mutex_);
        return records_;
    }
    // Waits until n records arrived; returns their arrival times.
    std::vector<std::chrono::steady_clock::time_point> wait_for(std::size_t n, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> g(mutex_);
        cv_.wait_for(g, limit, [&] { return records_.size() >= n; });
        return when_;
    }

private:
    int id_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<log::Record> records_;
    std::vector<std::chrono::steady_clock::time_point> when_;
};

UsageReport day_report(TimeRange range, std::vector<DataPoint> points, DataPoint totals) {
    UsageReport r;
    r.range = range;
    r.granularity = Granularity::Daily;
    r.data_points = std::move(points);
    r.totals = std::move(totals);
    return r;
}

class Refresh : public ::testing::Test {
protected:
    // Wednesday 15 January 2025, 14:07:33 in Berlin; today's transcripts hold 10+20+30+40 tokens.
    Refresh() : zone_("Europe/Berlin"), clock_(local(2025, 1, 15, 14, 7, 33)), cache_(home_.cache_root()) {
        const fs::path t = home_.projects() / "p" / "s.jsonl";
        write_file(t, user_line(local(2025, 1, 15, 9)) + "\n" +
                          assistant_line(local(2025, 1, 15, 9, 0, 5), "1", {10, 20, 30, 40}) + "\n" +
                          assistant_line(local(2025, 1, 14, 22, 0, 5), "2", {1000, 0, 0, 0}) + "\n");
        set_mtime(t, local(2025, 1, 15, 9, 1));
        auto created = CacheManager::create();
        EXPECT_TRUE(created.ok());
    }

    void tick() {
        const UsageStatsService service(CacheManager(home_.cache_root()));
        ::testing::internal::CaptureStdout();
        service.update_realtime_caches();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    }

    std::vector<std::string> entry_files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(home_.cache_root() / "aggregated")) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    TempHome home_;
    ZoneGuard zone_;
    ClockGuard clock_;
    CacheManager cache_;
    LogRecorder log_;
};

// Today's totals as the tick sees them: input 10, output 20, creation 30, read 40.
const DataPoint kToday{"2025-01-15", 10, 20, 40, 30, 100, 0.0};

TEST_F(Refresh, WithAnEmptyCacheATickWritesOnlyTheShortRanges) {
    tick();
    EXPECT_EQ(entry_files(), (std::vector<std::string>{"last5hours_30min.json", "today_hourly.json"}));
    auto today = cache_.get_cache<UsageReport>("today_hourly");
    ASSERT_TRUE(today.has_value());
    EXPECT_EQ(today->totals, (DataPoint{"total", 10, 20, 40, 30, 100, 0.0}));
    EXPECT_TRUE(read_file(home_.entry("today_hourly")).find("\"expires_at\": " +
                                                         std::to_string(time::unix_seconds(time::now()) + 120)) !=
                std::string::npos);
    const auto records = log_.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Info);
    EXPECT_EQ(records[0].target, "tidewick_lib::usage_stats");
    EXPECT_EQ(records[0].message, kDoneMessage);
}

TEST_F(Refresh, CachedDayRangesTakeTodaysTranscriptTotals) {
    // This week (from Monday the 13th): the last point is today, as ccusage reported it.
    cache_.save_cache("thisweek_daily_20250113",
                      day_report(TimeRange::ThisWeek,
                                 {DataPoint{"2025-01-13", 5, 5, 5, 5, 20, 1.0}, DataPoint{"2025-01-15", 50, 1, 1, 1, 53, 2.5}},
                                 DataPoint{"total", 55, 6, 6, 6, 73, 3.5}),
                      86400);
    // This month: the last point is yesterday.
    cache_.save_cache("thismonth_daily_202501",
                      day_report(TimeRange::ThisMonth, {DataPoint{"2025-01-14", 1, 2, 3, 4, 10, 0.5}},
                                 DataPoint{"total", 1, 2, 3, 4, 10, 0.5}),
                      86400);
    // Last 7 days (from the 9th): ccusage had printed "[]".
    cache_.save_cache("last7days_daily_20250115", empty_report(TimeRange::Last7Days), 86400);
    tick();

    auto week = cache_.get_cache<UsageReport>("thisweek_daily_20250113");
    ASSERT_TRUE(week.has_value());
    ASSERT_EQ(week->data_points.size(), 2u);
    EXPECT_EQ(week->data_points[1], kToday);
    // Each total is max(0, old total + new value - old value); the cost falls by ccusage's 2.5.
    EXPECT_EQ(week->totals, (DataPoint{"total", 15, 25, 45, 35, 120, 1.0}));

    auto month = cache_.get_cache<UsageReport>("thismonth_daily_202501");
    ASSERT_TRUE(month.has_value());
    ASSERT_EQ(month->data_points.size(), 2u);
    EXPECT_EQ(month->data_points[1], kToday);
    EXPECT_EQ(month->totals, (DataPoint{"total", 11, 22, 43, 34, 110, 0.5}));

    auto seven = cache_.get_cache<UsageReport>("last7days_daily_20250115");
    ASSERT_TRUE(seven.has_value());
    ASSERT_EQ(seven->data_points.size(), 1u);
    EXPECT_EQ(seven->data_points[0], kToday);
    EXPECT_EQ(seven->totals, kToday);  // a copy of the point, its date included

    // The next tick replaces today's point instead of adding another.
    const fs::path t = home_.projects() / "p" / "s.jsonl";
    write_file(t, read_file(t) + assistant_line(local(2025, 1, 15, 14, 0), "3", {1, 0, 0, 0}) + "\n");
    set_mtime(t, local(2025, 1, 15, 14, 1));
    clock_.set(local(2025, 1, 15, 14, 9, 33));
    tick();
    month = cache_.get_cache<UsageReport>("thismonth_daily_202501");
    ASSERT_TRUE(month.has_value());
    ASSERT_EQ(month->data_points.size(), 2u);
    EXPECT_EQ(month->data_points[1].input_tokens, 11u);
    EXPECT_EQ(month->totals.input_tokens, 12u);
    EXPECT_EQ(month->totals.total_tokens, 111u);
}

TEST_F(Refresh, PointsBeforeTheRangesFirstDayAreDroppedAndTheTotalsRecomputed) {
    cache_.save_cache("last7days_daily_20250115",
                      day_report(TimeRange::Last7Days,
                                 {DataPoint{"2025-01-08", 100, 100, 100, 100, 400, 9.0},
                                  DataPoint{"2025-01-09", 1, 1, 1, 1, 4, 0.25},
                                  DataPoint{"2025-01-14", 2, 2, 2, 2, 8, 0.5}},
                                 DataPoint{"total", 103, 103, 103, 103, 412, 9.75}),
                      86400);
    tick();
    auto seven = cache_.get_cache<UsageReport>("last7days_daily_20250115");
    ASSERT_TRUE(seven.has_value());
    ASSERT_EQ(seven->data_points.size(), 3u);
    EXPECT_EQ(seven->data_points[0].timestamp, "2025-01-09");
    EXPECT_EQ(seven->data_points[2], kToday);
    EXPECT_EQ(seven->totals, (DataPoint{"total", 13, 23, 43, 33, 112, 0.75}));
}

TEST_F(Refresh, TheYearlyListGainsOrUpdatesTodaysRowAndNeverShrinks) {
    cache_.save_cache("yearly_daily_stats",
                      std::vector<DailyUsageItem>{{"2023-01-01", 1, 1, 1, 1, 4, 0.1}, {"2025-01-14", 2, 2, 2, 2, 8, 0.2}},
                      86400);
    tick();
    auto list = cache_.get_cache<std::vector<DailyUsageItem>>("yearly_daily_stats");
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ(list->at(2), (DailyUsageItem{"2025-01-15", 10, 20, 30, 40, 100, 0.0}));

    cache_.save_cache("yearly_daily_stats",
                      std::vector<DailyUsageItem>{{"2025-01-15", 7, 7, 7, 7, 28, 1.5}, {"2025-01-14", 2, 2, 2, 2, 8, 0.2},
                                                  {"2025-01-15", 9, 9, 9, 9, 36, 1.5}},
                      86400);
    tick();
    list = cache_.get_cache<std::vector<DailyUsageItem>>("yearly_daily_stats");
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ(list->at(0), (DailyUsageItem{"2025-01-15", 10, 20, 30, 40, 100, 0.0}));  // the first such row
    EXPECT_EQ(list->at(2).input_tokens, 9u);
    EXPECT_NE(read_file(home_.entry("yearly_daily_stats"))
                  .find("\"expires_at\": " + std::to_string(time::unix_seconds(time::now()) + 86400)),
              std::string::npos);
}

// Entries that are expired or unreadable count as absent: the tick neither patches nor
// renews them, and it still logs.
TEST_F(Refresh, ExpiredOrUnreadableEntriesAreLeftAsTheyAre) {
    clock_.set(local(2025, 1, 14, 14, 0));  // a day and a bit before the tick
    cache_.save_cache("thisweek_daily_20250113",
                      day_report(TimeRange::ThisWeek, {DataPoint{"2025-01-13", 5, 5, 5, 5, 20, 1.0}},
                                 DataPoint{"total", 5, 5, 5, 5, 20, 1.0}),
                      86400);
    cache_.save_cache("yearly_daily_stats", std::vector<DailyUsageItem>{{"2025-01-14", 2, 2, 2, 2, 8, 0.2}}, 86400);
    clock_.set(local(2025, 1, 15, 14, 7, 33));
    const struct {
        const char* key;
        std::string content;  // empty: as saved above, now expired
    } cases[] = {
        {"thisweek_daily_20250113", ""},
        {"yearly_daily_stats", ""},
        {"thismonth_daily_202501", R"({"data":[],"cached_at":1736946453,"expires_at":1837000000})"},  // a list
        {"last7days_daily_20250115", R"({"data":{"range":"last7days","granularity":"daily","dataPoints":[)"},
    };
    std::vector<std::string> before;
    for (const auto& c : cases) {
        if (!c.content.empty()) write_file(home_.entry(c.key), c.content);
        before.push_back(read_file(home_.entry(c.key)));
    }
    tick();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(read_file(home_.entry(cases[i].key)), before[i]) << cases[i].key;
    }
    const auto records = log_.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, kDoneMessage);
}

TEST_F(Refresh, UnreadableTranscriptsEndTheTickWithoutWritingOrLogging) {
    fs::remove_all(home_.path() / ".claude");
    write_file(home_.projects(), "not a directory");
    tick();
    EXPECT_TRUE(entry_files().empty());
    EXPECT_TRUE(log_.records().empty());
}

// The period is long beside a tick's work even on a loaded machine, so that "the first tick came
// before one period had passed" tells a loop that ticks at once from one that waits first.
TEST_F(Refresh, TheLoopTicksAtOnceThenOncePerPeriod) {
    constexpr auto kPeriod = std::chrono::milliseconds(1500);
    const auto started = std::chrono::steady_clock::now();
    runtime::spawn([kPeriod]() -> boost::asio::awaitable<void> { co_await run_refresh_loop(kPeriod, 2); });
    const auto when = log_.wait_for(2, std::chrono::seconds(20));
    ASSERT_EQ(when.size(), 2u);
    EXPECT_LT(when[0] - started, kPeriod);
    EXPECT_GE(when[1] - started, kPeriod);
    EXPECT_TRUE(fs::exists(home_.entry("today_hourly")));
}

// The first tick is held at its first cache write, by the lock that the write takes: a start that
// ran the tick itself could not return until the lock is let go.
TEST_F(Refresh, StartingTheTaskReturnsAtOnceAndTheFirstTickFollows) {
    const fs::path first_entry = home_.entry("last5hours_30min");
    auto held = std::make_optional(files::lock_path(first_entry));
    auto start = std::async(std::launch::async, start_cache_update_task);
    const bool returned = start.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_FALSE(fs::exists(first_entry));
    held.reset();
    start.wait();
    EXPECT_TRUE(returned) << "the start waited for the first tick";
    const auto when = log_.wait_for(1, std::chrono::seconds(20));
    ASSERT_GE(when.size(), 1u);
    EXPECT_TRUE(fs::exists(first_entry));
}

}  // namespace
}  // namespace tw::usage_stats
