/*
 * Checks line formatting, level filtering, sink handling and the stdout and file sinks of the
 * logger. Fixture tests fix the clock and register a sink that stores each record it receives, so
 * times and messages can be compared exactly. Clock, level and sinks are global, so tear-down
 * resets them for the next test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "test_support/temp.hpp"

namespace fs = std::filesystem;
using namespace tw::log;

namespace {

tw::time::Instant at(const char* text) { return tw::time::parse_rfc3339(text).value(); }

// Installs a capturing sink and a fixed clock; puts the defaults back afterwards.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        tw::time::set_clock([] { return at("2026-03-01T09:05:07.9Z"); });
        id_ = add_sink([this](const Record& r) {
            std::lock_guard<std::mutex> g(m_);
            seen_.push_back(r);
        });
    }
    void TearDown() override {
        // The capturing sink holds a pointer to this fixture, so it must be gone before the
        // fixture is destroyed.
        clear_sinks();
        set_max_level(Level::Info);
        tw::time::set_clock(nullptr);
    }
    // Returns a copy made under the lock, so callers can walk it while other threads log.
    std::vector<Record> seen() {
        std::lock_guard<std::mutex> g(m_);
        return seen_;
    }

    int id_ = 0;
    std::mutex m_;
    std::vector<Record> seen_;
};

TEST(LogFormat, Lines) {
    EXPECT_STREQ(level_name(Level::Error), "ERROR");
    EXPECT_STREQ(level_name(Level::Warn), "WARN");
    EXPECT_STREQ(level_name(Level::Info), "INFO");
    EXPECT_STREQ(level_name(Level::Debug), "DEBUG");
    EXPECT_STREQ(level_name(Level::Trace), "TRACE");

    // In the second row, 01:59:59.999 at +02:00 is 23:59:59.999 UTC on the day before, so the year
    // changes too; rounding would have given midnight. An empty target keeps its brackets, an
    // empty message keeps the space before it, and a newline is written as it is.
    const std::pair<Record, std::string> cases[] = {
        {{at("2026-03-01T09:05:07Z"), Level::Info, "tidewick_lib::logger", "Log file cleared"},
         "[2026-03-01][09:05:07][tidewick_lib::logger][INFO] Log file cleared"},
        // UTC whatever the offset of the instant's text; fractions are cut, not rounded.
        {{at("2026-01-01T01:59:59.999+02:00"), Level::Warn, "tidewick_lib::ccr", "x"},
         "[2025-12-31][23:59:59][tidewick_lib::ccr][WARN] x"},
        {{at("2024-02-29T23:00:00Z"), Level::Error, "t", ""}, "[2024-02-29][23:00:00][t][ERROR] "},
        {{at("1970-01-02T03:04:05Z"), Level::Debug, "", "multi\nline"}, "[1970-01-02][03:04:05][][DEBUG] multi\nline"},
    };
    for (const auto& [record, line] : cases) EXPECT_EQ(format_line(record), line);
}

TEST_F(LogTest, LevelFilterDefaultsToInfo) {
    write(Level::Trace, "t", "trace");
    debug("t", "debug");
    info("t", "info");
    warn("t", "warn");
    error("t", "error");
    // The threshold applies from the next call on: debug2 now passes while trace2 is still too
    // detailed. Records dropped earlier do not reappear.
    set_max_level(Level::Debug);
    debug("t", "debug2");
    write(Level::Trace, "t", "trace2");
    set_max_level(Level::Error);
    warn("t", "warn2");
    error("t", "error2");

    std::vector<std::string> messages;
    for (const auto& r : seen()) messages.push_back(r.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"info", "warn", "error", "debug2", "error2"}));
    ASSERT_FALSE(seen().empty());
    // The record keeps the .9 second; the fraction is cut only when a line is formatted.
    EXPECT_EQ(seen()[0].time, at("2026-03-01T09:05:07.9Z"));
    EXPECT_EQ(seen()[0].target, "t");
    EXPECT_EQ(seen()[0].level, Level::Info);
}

TEST_F(LogTest, SinksInOrderAndIsolatedFromEachOther) {
    std::vector<std::string> order;
    // This sink sits between the fixture's sink and the next two, so its exception must not stop
    // the ones after it.
    add_sink([](const Record&) { throw std::runtime_error("sink failed"); });
    const int second = add_sink([&](const Record& r) { order.push_back("second:" + r.message); });
    add_sink([&](const Record& r) { order.push_back("third:" + r.message); });
    info("t", "a");
    remove_sink(second);
    info("t", "b");
    EXPECT_EQ(order, (std::vector<std::string>{"second:a", "third:a", "third:b"}));
    EXPECT_EQ(seen().size(), 2u);
}

TEST_F(LogTest, StdoutSink) {
    add_sink(stdout_sink());
    testing::internal::CaptureStdout();
    info(kLogger, "Log file cleared");
    // Debug is below the default level, so the captured output must be exactly one line.
    debug(kLogger, "hidden");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[2026-03-01][09:05:07][tidewick_lib::logger][INFO] Log file cleared\n");
}

TEST_F(LogTest, FileSinkAppendsWholeLines) {
    const tw::test_support::TempDir tmp("tw-log");
    const fs::path& dir = tmp.path();
    const fs::path file = dir / "app.log.log";
    // The temporary stream closes at the end of this statement, so the line is on disk before the
    // sink opens the file.
    std::ofstream(file) << "earlier line\n";

    auto sink = open_file_sink(file.string());
    ASSERT_TRUE(sink.ok()) << sink.error();
    add_sink(*sink);
    constexpr int kThreads = 6, kRecords = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kRecords; ++i) info(kUsageStats, "thread " + std::to_string(t) + " record " + std::to_string(i));
        });
    }
    for (auto& th : threads) th.join();

    // The sink is still registered and open here, so the count below holds only if records reach
    // the file without waiting for it to close.
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "earlier line");
    // One digit is enough for thread numbers 0 to 5. The whole line must match, so two records
    // mixed together fail here, while a lost one shows in the count of 6 * 200 = 1200.
    const std::regex form(R"(\[2026-03-01\]\[09:05:07\]\[tidewick_lib::usage_stats\]\[INFO\] thread \d record \d+)");
    int count = 0;
    while (std::getline(in, line)) {
        EXPECT_TRUE(std::regex_match(line, form)) << line;
        ++count;
    }
    EXPECT_EQ(count, kThreads * kRecords);

    // A missing parent directory is not created. One opener returns the error, the other throws
    // it.
    auto missing = open_file_sink((dir / "no-dir" / "x.log").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    EXPECT_THROW(file_sink((dir / "no-dir" / "x.log").string()), std::runtime_error);
}

}  // namespace
