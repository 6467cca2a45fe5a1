// Shared runs: calls for work that is running wait for that run and get its outcome; a call after
// the run ended runs the work again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/shared_runs.hpp"

namespace {

using namespace std::chrono_literals;

// Tests pred about once a millisecond for up to about 30 seconds, on the steady clock so that a
// change of wall time can't cut the wait short. It returns as soon as pred holds.
template <class Pred>
bool eventually(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Work that runs until the test lets it end, counting its runs per key.
struct HeldWork {
    // Guards released. The counter below is atomic instead, as the tests read it while runs are
    // still held.
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> runs{0};
    bool fail = false;

    std::string operator()(const std::string& key) {
        // Numbered on entry, before the wait, so a held run is already counted and its result
        // tells which run it came from.
        const int n = ++runs;
        std::unique_lock<std::mutex> lock(m);
        // released stays true once set, so a run started after release() passes straight through.
        // The time limit lets a test that stops early still end, since futures from std::async
        // wait for their threads when destroyed.
        cv.wait_for(lock, 30s, [&] { return released; });
        if (fail) throw std::runtime_error(key + " failed");
        return key + " run " + std::to_string(n);
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(m);
            released = true;
        }
        cv.notify_all();
    }
};

TEST(SharedRuns, CallsDuringARunShareItAndLaterCallsRunAgain) {
    tw::SharedRuns<std::string> runs;
    HeldWork week, month;
    constexpr int kCallers = 6;
    // Declared after runs and the work, so destroyed first: the threads have ended before the
    // objects they refer to go.
    std::vector<std::future<std::string>> week_calls;
    for (int i = 0; i < kCallers; ++i) {
        week_calls.push_back(std::async(std::launch::async, [&] { return runs.run("week", [&] { return week("week"); }); }));
    }
    auto month_call = std::async(std::launch::async, [&] { return runs.run("month", [&] { return month("month"); }); });
    // Releasing before all six callers have joined could let a late one start a second run and get
    // "week run 2".
    ASSERT_TRUE(eventually([&] { return runs.callers("week") == kCallers && runs.callers("month") == 1; }));
    EXPECT_EQ(runs.callers("year"), 0u);
    EXPECT_EQ(week.runs.load(), 1);
    EXPECT_EQ(month.runs.load(), 1);  // another key runs on its own

    week.release();
    for (auto& call : week_calls) EXPECT_EQ(call.get(), "week run 1");
    EXPECT_EQ(runs.callers("week"), 0u);
    EXPECT_EQ(runs.callers("month"), 1u);  // still running
    month.release();
    EXPECT_EQ(month_call.get(), "month run 1");

    // The run has ended: the next call runs the work again.
    EXPECT_EQ(runs.run("week", [&] { return week("week"); }), "week run 2");
    EXPECT_EQ(week.runs.load(), 2);
}

TEST(SharedRuns, AFailureReachesEveryCallerOfTheRun) {
    tw::SharedRuns<std::string> runs;
    HeldWork work;
    work.fail = true;
    constexpr int kCallers = 4;
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < kCallers; ++i) {
        calls.push_back(std::async(std::launch::async, [&] { return runs.run("all", [&] { return work("all"); }); }));
    }
    ASSERT_TRUE(eventually([&] { return runs.callers("all") == kCallers; }));
    work.release();
    for (auto& call : calls) {
        try {
            call.get();
            ADD_FAILURE() << "a caller got a result from a failed run";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "all failed");
        }
    }
    EXPECT_EQ(work.runs.load(), 1);
    // Every future has been got, so no run is reading the flag now. The work is still released,
    // and the next call runs at once as run 2.
    work.fail = false;
    EXPECT_EQ(runs.run("all", [&] { return work("all"); }), "all run 2");
}

}  // namespace
