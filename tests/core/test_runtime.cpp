#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/runtime.hpp"

using namespace std::chrono_literals;

namespace {

// Waits (with a generous limit) until pred holds.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        tw::log::add_sink([this](const tw::log::Record& r) {
            std::lock_guard<std::mutex> g(m_);
            errors_.push_back(r.target + "|" + tw::log::level_name(r.level) + "|" + r.message);
        });
    }
    void TearDown() override { tw::log::clear_sinks(); }
    std::vector<std::string> errors() {
        std::lock_guard<std::mutex> g(m_);
        return errors_;
    }

    std::mutex m_;
    std::vector<std::string> errors_;
};

TEST_F(RuntimeTest, SpawnRunsOnThePoolAndLogsExceptions) {
    std::atomic<bool> ran{false};
    std::atomic<std::thread::id> where{};
    tw::runtime::spawn([&] {
        where = std::this_thread::get_id();
        ran = true;
    });
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
    EXPECT_NE(where.load(), std::this_thread::get_id());

    tw::runtime::spawn([] { throw std::runtime_error("boom"); });
    tw::runtime::spawn([]() -> boost::asio::awaitable<void> {
        co_await tw::runtime::sleep_for(1ms);
        throw std::runtime_error("late boom");
    });
    ASSERT_TRUE(eventually([&] { return errors().size() == 2; }));
    auto e = errors();
    std::sort(e.begin(), e.end());
    EXPECT_EQ(e, (std::vector<std::string>{"tidewick_lib::runtime|ERROR|task failed: boom",
                                           "tidewick_lib::runtime|ERROR|task failed: late boom"}));

    // The pool keeps working after a failed task.
    std::atomic<bool> after{false};
    tw::runtime::spawn([&] { after = true; });
    EXPECT_TRUE(eventually([&] { return after.load(); }));
}

TEST_F(RuntimeTest, CoroutineKeepsItsCapturesAcrossSuspension) {
    std::atomic<int> total{0};
    for (int i = 0; i < 20; ++i) {
        std::string text(100 + i, 'x');  // heap-allocated capture
        tw::runtime::spawn([text, &total]() -> boost::asio::awaitable<void> {
            co_await tw::runtime::sleep_for(5ms);
            total += static_cast<int>(text.size());
        });
    }
    ASSERT_TRUE(eventually([&] { return total.load() == 20 * 100 + 190; }));
    EXPECT_TRUE(errors().empty());
}

TEST_F(RuntimeTest, SleepingCoroutinesHoldNoThread) {
    // Far more sleepers than pool threads: all of them must be asleep at the same time, and a
    // plain task must still run meanwhile.
    constexpr int kSleepers = 50;
    std::atomic<int> started{0}, finished{0};
    for (int i = 0; i < kSleepers; ++i) {
        tw::runtime::spawn([&]() -> boost::asio::awaitable<void> {
            ++started;
            co_await tw::runtime::sleep_for(2s);
            ++finished;
        });
    }
    ASSERT_TRUE(eventually([&] { return started.load() == kSleepers || finished.load() > 0; }));
    EXPECT_EQ(started.load(), kSleepers);
    std::atomic<bool> plain{false};
    tw::runtime::spawn([&] { plain = true; });
    ASSERT_TRUE(eventually([&] { return plain.load() || finished.load() > 0; }));
    EXPECT_TRUE(plain.load());
    EXPECT_EQ(finished.load(), 0);
    EXPECT_TRUE(eventually([&] { return finished.load() == kSleepers; }));
}

// ---- work that waits ----

// Functions that each wait until all of them are running: they finish only if every one got a
// thread of its own.
TEST_F(RuntimeTest, BlockingThreadsGrowForEveryWaitAndEndWhenIdle) {
    tw::runtime::BlockingPool pool(200ms);
    constexpr int kWaiters = 40;
    std::atomic<int> arrived{0}, finished{0};
    std::atomic<std::size_t> peak{0};
    for (int i = 0; i < kWaiters; ++i) {
        pool.post([&] {
            ++arrived;
            if (!eventually([&] { return arrived.load() == kWaiters; })) return;
            // No thread can have ended yet when the first of them gets here.
            peak = std::max(peak.load(), pool.threads());
            ++finished;
        });
    }
    ASSERT_TRUE(eventually([&] { return finished.load() == kWaiters; }));
    EXPECT_EQ(peak.load(), static_cast<std::size_t>(kWaiters));

    // Idle threads end after the keep-alive; work posted later gets a thread again, and a
    // function that throws is logged without taking its thread's later work with it.
    ASSERT_TRUE(eventually([&] { return pool.threads() == 0; }));
    pool.post([] { throw std::runtime_error("blocked boom"); });
    std::atomic<bool> after{false};
    pool.post([&] { after = true; });
    ASSERT_TRUE(eventually([&] { return after.load() && !errors().empty(); }));
    EXPECT_EQ(errors(), (std::vector<std::string>{"tidewick_lib::runtime|ERROR|task failed: blocked boom"}));
}

TEST_F(RuntimeTest, AnIdleBlockingThreadTakesTheNextWork) {
    tw::runtime::BlockingPool pool(60s);
    for (int i = 0; i < 5; ++i) {
        std::atomic<bool> ran{false};
        pool.post([&] { ran = true; });
        ASSERT_TRUE(eventually([&] { return ran.load() && pool.idle() == 1; }));
        EXPECT_EQ(pool.threads(), 1u);
    }
}

// Coroutines on the pool whose work waits on the blocking threads: all of them wait at once,
// far more than the pool has threads, and the pool still runs a plain task meanwhile.
TEST_F(RuntimeTest, RunBlockingHoldsNoPoolThreadWhileItsWorkWaits) {
    const int waiters = 4 * static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> waiting{0}, total{0}, done{0};
    for (int i = 0; i < waiters; ++i) {
        tw::runtime::spawn([&, i]() -> boost::asio::awaitable<void> {
            const int value = co_await tw::runtime::run_blocking([&, i] {
                ++waiting;
                std::unique_lock<std::mutex> lock(m);
                cv.wait_for(lock, 30s, [&] { return open; });
                return i;
            });
            total += value;
            ++done;
        });
    }
    ASSERT_TRUE(eventually([&] { return waiting.load() == waiters; }));
    std::atomic<bool> plain{false};
    tw::runtime::spawn([&] { plain = true; });
    ASSERT_TRUE(eventually([&] { return plain.load() || done.load() > 0; }));
    EXPECT_TRUE(plain.load());
    EXPECT_EQ(done.load(), 0);
    {
        std::lock_guard<std::mutex> lock(m);
        open = true;
    }
    cv.notify_all();
    ASSERT_TRUE(eventually([&] { return done.load() == waiters; }));
    EXPECT_EQ(total.load(), waiters * (waiters - 1) / 2);
}

TEST(RuntimeBlocking, RunBlockingGivesTheResultOrTheFailureToTheCoroutine) {
    // On a private event loop too (block_on), which must not end while the work is away.
    const auto caller = std::this_thread::get_id();
    EXPECT_EQ(tw::runtime::block_on([&]() -> boost::asio::awaitable<std::string> {
                  co_return co_await tw::runtime::run_blocking([&] {
                      return std::string(std::this_thread::get_id() == caller ? "caller" : "elsewhere");
                  });
              }()),
              "elsewhere");
    int ran = 0;
    tw::runtime::block_on([&]() -> boost::asio::awaitable<int> {
        co_await tw::runtime::run_blocking([&] { ++ran; });
        co_return 0;
    }());
    EXPECT_EQ(ran, 1);
    try {
        tw::runtime::block_on([]() -> boost::asio::awaitable<int> {
            co_return co_await tw::runtime::run_blocking([]() -> int { throw std::runtime_error("no child"); });
        }());
        ADD_FAILURE() << "the failure was not passed on";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no child");
    }
}

TEST(RuntimeBlocking, ASequenceRunsItsWorkInOrderOneAtATime) {
    tw::runtime::BlockingPool pool(60s);
    tw::runtime::BlockingSequence sequence(pool);
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> running{0}, most{0};
    constexpr int kCount = 30;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kCount; ++i) {
            sequence.post([&, i] {
                const int now = ++running;
                most = std::max(most.load(), now);
                std::this_thread::sleep_for(1ms);
                {
                    std::lock_guard<std::mutex> lock(m);
                    order.push_back(i);
                }
                --running;
            });
        }
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(m);
            return order.size() == static_cast<std::size_t>(kCount);
        }));
        std::vector<int> expected(kCount);
        for (int i = 0; i < kCount; ++i) expected[i] = i;
        EXPECT_EQ(order, expected);
        EXPECT_EQ(most.load(), 1);
        order.clear();
        // With nothing left to run, the sequence holds no thread: its thread waits idle.
        ASSERT_TRUE(eventually([&] { return pool.idle() == pool.threads(); }));
        EXPECT_EQ(pool.threads(), 1u);
    }
}

TEST(RuntimePool, IsOneSharedPool) {
    EXPECT_EQ(&tw::runtime::pool(), &tw::runtime::pool());
    EXPECT_EQ(&tw::runtime::blocking_pool(), &tw::runtime::blocking_pool());
}

}  // namespace
