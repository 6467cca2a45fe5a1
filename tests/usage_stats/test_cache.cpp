// The usage cache in a temporary HOME: file form, expiry, misses, clearing, status, and
// concurrent writers of one entry.
#include <atomic>
#include <thread>
#include <vector>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support.hpp"
#include "usage_stats/cache.hpp"
#include "usage_stats/service.hpp"

namespace tw::usage_stats {
namespace {

using namespace tw::usage_stats::testing;

// Exercises the usage cache through real files: tests save entries, read them back through the
// manager, and overwrite the files on disk in between. Every test gets a fresh temporary HOME, the
// Shanghai time zone and a clock that stands still at second 1000, and the manager is created on
// top of these. Expiry is tested by moving that clock rather than by waiting. The last test puts
// several managers on the same directory from different threads and checks that no update is lost.
class Cache : public ::testing::Test {
protected:
    // With the clock fixed at second 1000, the stamps in the files can be written out in full: a
    // save for 120 seconds has to expire at 1120. The zone is fixed too, because the status test
    // compares local times as text.
    Cache() : zone_("Asia/Shanghai"), clock_(time::from_unix_seconds(1000)), cache_(make()) {}

    // Static because it runs in the constructor's initialiser list. A failed create is reported
    // with EXPECT, since the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    static CacheManager make() {
        auto c = CacheManager::create();
        EXPECT_TRUE(c.ok());
        return std::move(c).value();
    }

    // The four counters all differ, so two swapped fields would show up in the file text, and they
    // add up to the stored total: 1 + 2 + 3 + 4 = 10.
    static UsageReport report() {
        UsageReport r;
        r.range = TimeRange::Today;
        r.granularity = Granularity::Hourly;
        r.data_points = {DataPoint{"00:00", 1, 2, 3, 4, 10, 0.0}};
        r.totals = DataPoint{"total", 1, 2, 3, 4, 10, 0.0};
        return r;
    }

    // The order of these members matters. HOME has to point into the temporary directory before
    // the manager is created, otherwise the cache would land elsewhere. Destruction runs
    // backwards, so the clock and zone are restored before HOME goes.
    TempHome home_;
    ZoneGuard zone_;
    ClockGuard clock_;
    CacheManager cache_;
};

// The whole file is compared byte for byte, which pins the key order, the two-space indentation, a
// zero cost written as 0.0 and the lack of a final newline.
TEST_F(Cache, CreateMakesBothDirectoriesAndTheFileIsPrettyInFieldOrder) {
    // Nothing has been saved yet, so both directories must come from the create call in the
    // fixture.
    EXPECT_TRUE(fs::is_directory(home_.cache_root() / "raw"));
    EXPECT_TRUE(fs::is_directory(home_.cache_root() / "aggregated"));

    cache_.save_cache("today_hourly", report(), 120);
    EXPECT_EQ(read_file(home_.entry("today_hourly")),
              "{\n"
              "  \"data\": {\n"
              "    \"range\": \"today\",\n"
              "    \"granularity\": \"hourly\",\n"
              "    \"dataPoints\": [\n"
              "      {\n"
              "        \"timestamp\": \"00:00\",\n"
              "        \"inputTokens\": 1,\n"
              "        \"outputTokens\": 2,\n"
              "        \"cacheReadTokens\": 3,\n"
              "        \"cacheCreationTokens\": 4,\n"
              "        \"totalTokens\": 10,\n"
              "        \"totalCost\": 0.0\n"
              "      }\n"
              "    ],\n"
              "    \"totals\": {\n"
              "      \"timestamp\": \"total\",\n"
              "      \"inputTokens\": 1,\n"
              "      \"outputTokens\": 2,\n"
              "      \"cacheReadTokens\": 3,\n"
              "      \"cacheCreationTokens\": 4,\n"
              "      \"totalTokens\": 10,\n"
              "      \"totalCost\": 0.0\n"
              "    }\n"
              "  },\n"
              "  \"cached_at\": 1000,\n"
              "  \"expires_at\": 1120\n"
              "}");
    // An empty list stays on one line as [] even in the pretty form. The expiry is 1000 + 86400 =
    // 87400.
    cache_.save_cache("yearly_daily_stats", std::vector<DailyUsageItem>{}, 86400);
    EXPECT_EQ(read_file(home_.entry("yearly_daily_stats")),
              "{\n  \"data\": [],\n  \"cached_at\": 1000,\n  \"expires_at\": 87400\n}");
}

TEST_F(Cache, AnEntryIsValidUpToAndIncludingItsExpirySecond) {
    cache_.save_cache("today_hourly", report(), 120);
    // Expiry is compared in whole seconds: 1120.999 counts as 1120, which is not past the expiry
    // of 1120, while 1121 is.
    clock_.set(time::from_unix_seconds(1120) + std::chrono::milliseconds(999));
    auto hit = cache_.get_cache<UsageReport>("today_hourly");
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(*hit, report());
    clock_.set(time::from_unix_seconds(1121));
    EXPECT_FALSE(cache_.get_cache<UsageReport>("today_hourly").has_value());
    EXPECT_TRUE(fs::exists(home_.entry("today_hourly")));  // an expired file stays until replaced
}

TEST_F(Cache, AClockBeforeTheEpochCountsAsSecondZero) {
    // Both the save and the lookup clamp the negative time. The entry is stamped 0 and expires at
    // 0 + 120 = 120, so it is still a hit at -5000 and becomes a miss at 121.
    clock_.set(time::from_unix_seconds(-5000));
    cache_.save_cache("today_hourly", report(), 120);
    EXPECT_NE(read_file(home_.entry("today_hourly")).find("\"cached_at\": 0,\n  \"expires_at\": 120"), std::string::npos);
    EXPECT_TRUE(cache_.get_cache<UsageReport>("today_hourly").has_value());
    clock_.set(time::from_unix_seconds(121));
    EXPECT_FALSE(cache_.get_cache<UsageReport>("today_hourly").has_value());
}

TEST_F(Cache, UnreadableFilesAreMisses) {
    // A valid payload shared by most of the cases, so that what decides them is the envelope
    // around it.
    const std::string data = json::to_compact(report());
    // The hits show what the reader tolerates: keys in any order, unknown keys, and an array
    // holding data, cached_at and expires_at by position. A missing, negative, fractional, quoted
    // or repeated stamp is refused, as are a payload of the wrong shape and text that is not
    // complete JSON.
    const struct {
        std::string content;
        bool hit;
    } cases[] = {
        {R"({"data":)" + data + R"(,"cached_at":1000,"expires_at":2000})", true},
        {R"({"expires_at":2000,"extra":[1,2],"data":)" + data + R"(,"cached_at":1000})", true},
        {"[" + data + ",1000,2000]", true},
        {R"({"data":)" + data + R"(,"expires_at":2000})", false},
        {R"({"data":)" + data + R"(,"cached_at":1000,"expires_at":-1})", false},
        {R"({"data":)" + data + R"(,"cached_at":1000,"expires_at":1.5})", false},
        {R"({"data":)" + data + R"(,"cached_at":1000,"expires_at":"2000"})", false},
        {R"({"data":)" + data + R"(,"cached_at":1000,"expires_at":2000,"expires_at":2000})", false},
        {R"({"data":[],"cached_at":1000,"expires_at":2000})", false},  // a list where a report belongs
        {"[" + data + ",1000]", false},
        {R"({"data":)" + data.substr(0, data.size() / 2), false},  // truncated
        {"\x89PNG\r\n\x1a\n garbage", false},
        {"", false},
    };
    // The clock still stands at 1000, well before the expiry of 2000 used in the table, so a miss
    // here comes from reading the file and not from its age.
    for (const auto& c : cases) {
        write_file(home_.entry("today_hourly"), c.content);
        EXPECT_EQ(cache_.get_cache<UsageReport>("today_hourly").has_value(), c.hit) << c.content;
    }
    // A report where the list belongs.
    cache_.save_cache("yearly_daily_stats", report(), 86400);
    // The file itself is well formed and fresh; the type asked for decides, and an object cannot
    // be read as a list.
    EXPECT_FALSE(cache_.get_cache<std::vector<DailyUsageItem>>("yearly_daily_stats").has_value());
    // A counter the reader refuses makes the whole entry a miss.
    UsageReport bad = report();
    // Starts from an entry that would be a hit and spoils one number. The search text is 16
    // characters long, and its first occurrence lies in the data point, ahead of the totals.
    std::string text = json::to_pretty(CachedData<UsageReport>{bad, 1000, 2000});
    text.replace(text.find("\"inputTokens\": 1"), 16, "\"inputTokens\": -1");
    write_file(home_.entry("today_hourly"), text);
    EXPECT_FALSE(cache_.get_cache<UsageReport>("today_hourly").has_value());
}

TEST_F(Cache, ClearingByPatternAndEverything) {
    cache_.save_cache("today_hourly", report(), 120);
    cache_.save_cache("last5hours_30min", report(), 120);
    write_file(home_.cache_root() / "raw" / "today_raw.txt", "x");
    write_file(home_.cache_root() / "raw" / "other.txt", "x");
    // A directory whose name fits the pattern, to show that clearing removes files only.
    fs::create_directories(home_.cache_root() / "aggregated" / "today_dir");

    ASSERT_TRUE(cache_.clear_cache(std::string("today")).ok());
    EXPECT_FALSE(fs::exists(home_.entry("today_hourly")));
    EXPECT_TRUE(fs::exists(home_.entry("last5hours_30min")));
    EXPECT_FALSE(fs::exists(home_.cache_root() / "raw" / "today_raw.txt"));
    EXPECT_TRUE(fs::exists(home_.cache_root() / "raw" / "other.txt"));
    EXPECT_TRUE(fs::is_directory(home_.cache_root() / "aggregated" / "today_dir"));  // not a file: stays

    // An empty pattern works like no pattern at all: the files that the first call spared go now.
    ASSERT_TRUE(cache_.clear_cache(std::string()).ok());
    EXPECT_FALSE(fs::exists(home_.entry("last5hours_30min")));
    EXPECT_FALSE(fs::exists(home_.cache_root() / "raw" / "other.txt"));
    // Puts an entry back so that the call without a pattern has something to remove. The two
    // directories must outlive it.
    cache_.save_cache("today_hourly", report(), 120);
    ASSERT_TRUE(cache_.clear_cache(std::nullopt).ok());
    EXPECT_FALSE(fs::exists(home_.entry("today_hourly")));
    EXPECT_TRUE(fs::is_directory(home_.cache_root() / "raw"));
    EXPECT_TRUE(fs::is_directory(home_.cache_root() / "aggregated"));
}

TEST_F(Cache, StatusCountsEveryEntryAndFormatsLocalTimes) {
    // A manager on a directory that does not exist reports zero entries and N/A for both times,
    // and clearing it succeeds as well.
    const CacheManager missing(home_.path() / "nowhere");
    auto empty = missing.get_status();
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, (CacheStatus{0, 0, "N/A", "N/A"}));
    ASSERT_TRUE(missing.clear_cache(std::nullopt).ok());

    // The two files hold 100 + 23 = 123 bytes. Together with the subdirectory made below, that
    // gives three entries.
    write_file(home_.cache_root() / "raw" / "a", std::string(100, 'x'));
    write_file(home_.entry("b"), std::string(23, 'x'));
    const fs::path sub = home_.cache_root() / "aggregated" / "sub";
    fs::create_directories(sub);
    set_mtime(home_.cache_root() / "raw" / "a", utc(2025, 1, 15, 6, 7, 33));  // 14:07:33 in Shanghai
    set_mtime(home_.entry("b"), utc(2025, 1, 16, 0, 0, 1));
    // Lies between the two file times, so the subdirectory is neither oldest nor newest. Left
    // alone, its real modification time would be the newest.
    set_mtime(sub, utc(2025, 1, 15, 12, 0, 0));
    auto status = cache_.get_status();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->file_count, 3u);
    // A directory's own size depends on the file system (4096 on ext4, a few bytes on tmpfs).
    struct stat sub_stat {};
    ASSERT_EQ(::lstat(sub.c_str(), &sub_stat), 0);
    EXPECT_EQ(status->total_size_bytes, 123u + static_cast<std::uint64_t>(sub_stat.st_size));
    EXPECT_EQ(status->oldest_cache, "2025-01-15 14:07:33");
    EXPECT_EQ(status->newest_cache, "2025-01-16 08:00:01");

    // An unlistable cache directory.
    fs::remove_all(home_.cache_root() / "raw");
    // Listing a regular file as a directory fails with "Not a directory" whatever the user's
    // rights, so this also works when the tests run as root.
    write_file(home_.cache_root() / "raw", "a file, not a directory");
    auto bad = cache_.get_status();
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Failed to read cache directory: Not a directory (os error 20)");
    auto bad_clear = cache_.clear_cache(std::nullopt);
    ASSERT_FALSE(bad_clear.ok());
    EXPECT_EQ(bad_clear.error(), "Failed to read cache directory: Not a directory (os error 20)");
    EXPECT_TRUE(fs::exists(home_.entry("b")));  // a failure on "raw" leaves "aggregated" untouched
}

// Several threads hammer one entry: read-modify-writes never lose each other's increments, a
// reader never meets a torn file (never a miss once the entry exists), and a plain save that
// races with read-modify-writes is never overwritten by data read before it.
TEST_F(Cache, ConcurrentWritersOfOneEntryLoseNothing) {
    // A standing clock keeps the entries from expiring while the threads run, so a miss counted
    // below cannot be a matter of age.
    clock_.set(time::from_unix_seconds(1'700'000'000));
    const std::string key = "yearly_daily_stats";
    // The entry must exist with one item before the threads start: the updates use at(0), which
    // throws on an empty list, and the reader counts every absence as a miss.
    cache_.save_cache(key, std::vector<DailyUsageItem>{DailyUsageItem{"counter", 0, 0, 0, 0, 0, 0.0}}, 86400);

    constexpr int kWriters = 4;
    constexpr int kIncrements = 40;
    std::atomic<bool> done{false};
    std::atomic<int> misses{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&] {
            // Since the managers are separate objects, the updates cannot rely on a lock that
            // belongs to one manager.
            const CacheManager own(home_.cache_root());  // each task has its own manager
            for (int i = 0; i < kIncrements; ++i) {
                own.update_cache<std::vector<DailyUsageItem>>(key, 86400, [](std::vector<DailyUsageItem>& list) {
                    list.at(0).input_tokens += 1;
                    list.at(0).total_tokens += 1;
                });
            }
        });
    }
    threads.emplace_back([&] {
        const CacheManager own(home_.cache_root());
        while (!done) {
            if (!own.get_cache<std::vector<DailyUsageItem>>(key)) ++misses;
        }
    });
    // Only the writers are joined here. The reader is the last thread and loops until done is set,
    // so joining it earlier would never return.
    for (int w = 0; w < kWriters; ++w) threads[static_cast<std::size_t>(w)].join();
    done = true;
    threads.back().join();

    auto final_list = cache_.get_cache<std::vector<DailyUsageItem>>(key);
    ASSERT_TRUE(final_list.has_value());
    // Four writers with 40 increments each must leave exactly 160; a lost update would leave less.
    EXPECT_EQ(final_list->at(0).input_tokens, static_cast<std::uint64_t>(kWriters * kIncrements));
    EXPECT_EQ(misses.load(), 0);

    // Saves (a command that fetched fresh data) against patches (the refresh task).
    const UsageStatsService service(CacheManager(home_.cache_root()));
    const std::string range_key = "thisweek_daily_20231113";
    std::atomic<bool> saving{true};
    std::atomic<int> patches{0};
    // Patches the same entry without pause. The counter goes up only after a call has returned,
    // which the wait in the loop below depends on.
    std::thread patcher([&] {
        while (saving) {
            service.update_single_range_cache(range_key, "2023-11-13", "2023-11-14",
                                              DataPoint{"total", 1, 1, 1, 1, 4, 0.0});
            ++patches;
        }
    });
    UsageReport fresh;
    fresh.range = TimeRange::ThisWeek;
    fresh.granularity = Granularity::Daily;
    int stale = 0;
    for (int round = 0; round < 20; ++round) {
        // The round number serves as a marker: in round 7, a count of 6 would show that a patch
        // had written back data read before the save.
        fresh.data_points = {DataPoint{"2023-11-13", static_cast<std::uint64_t>(round), 0, 0, 0, 0, 0.0}};
        fresh.totals = DataPoint{"total", static_cast<std::uint64_t>(round), 0, 0, 0, 0, 0.0};
        cache_.save_cache(range_key, fresh, 86400);
        // Once a patch that began after the save has finished, the save's Monday must be there.
        const int seen = patches.load();
        while (patches.load() < seen + 2) std::this_thread::yield();
        // Two more patches have finished by now. The first may have begun before the save, but the
        // second began after the first was counted, and so after the save.
        auto now_cached = cache_.get_cache<UsageReport>(range_key);
        ASSERT_TRUE(now_cached.has_value());
        if (now_cached->data_points.at(0).input_tokens != static_cast<std::uint64_t>(round)) ++stale;
    }
    // The patcher loops until this flag drops, so it must be cleared before the join.
    saving = false;
    patcher.join();
    EXPECT_EQ(stale, 0);
}

}  // namespace
}  // namespace tw::usage_stats
