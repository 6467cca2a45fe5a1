#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

TEST(RuntimePool, IsOneSharedPool) {
    EXPECT_EQ(&tw::runtime::pool(), &tw::runtime::pool());
}

}  // namespace
