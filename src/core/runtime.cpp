#include "core/runtime.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"

namespace tw::runtime {

namespace {

constexpr std::string_view kTarget = "tidewick_lib::runtime";

void log_exception(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log::error(kTarget, std::string("task failed: ") + ex.what());
    } catch (...) {
        log::error(kTarget, "task failed: unknown exception");
    }
}

// Owns the coroutine's function object for as long as the coroutine runs: the function is a
// parameter of this coroutine, so it lives in its frame (a lambda's captures would otherwise
// dangle once the caller's copy is gone).
boost::asio::awaitable<void> run_owned(std::function<boost::asio::awaitable<void>()> coroutine) {
    co_await coroutine();
}

}  // namespace

boost::asio::thread_pool& pool() {
    // Created on first use (thread-safe static initialisation) and never destroyed: the process
    // ends without joining tasks that are still running or sleeping.
    static auto* p = new boost::asio::thread_pool(
        static_cast<std::size_t>(std::max(4u, std::thread::hardware_concurrency())));
    return *p;
}

void spawn(std::function<void()> fn) {
    boost::asio::post(pool(), [fn = std::move(fn)]() {
        try {
            fn();
        } catch (...) {
            log_exception(std::current_exception());
        }
    });
}

void spawn(std::function<boost::asio::awaitable<void>()> coroutine) {
    boost::asio::co_spawn(pool(), run_owned(std::move(coroutine)),
                          [](std::exception_ptr e) { log_exception(e); });
}

// ---- work that waits ----

BlockingPool::BlockingPool(std::chrono::steady_clock::duration keep_alive) : keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
    std::unique_lock lock(mutex_);
    closing_ = true;
    wake_.notify_all();
    ended_.wait(lock, [this] { return threads_ == 0; });
}

void BlockingPool::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    // Each idle thread takes one queued function; the queue holding more than there are idle
    // threads means this one would wait for a busy thread: start another.
    if (queue_.size() <= idle_) {
        wake_.notify_one();
        return;
    }
    try {
        std::thread([this] { work(); }).detach();
    } catch (...) {
        // Nobody would run it: take it back and tell the caller.
        queue_.pop_back();
        throw;
    }
    ++threads_;
}

void BlockingPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!queue_.empty()) {
            std::function<void()> fn = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            try {
                fn();
            } catch (...) {
                log_exception(std::current_exception());
            }
            fn = nullptr;  // the function's captures go before the thread counts as idle
            lock.lock();
            continue;
        }
        if (closing_) break;
        ++idle_;
        const bool woken = wake_.wait_for(lock, keep_alive_, [this] { return !queue_.empty() || closing_; });
        --idle_;
        if (!woken) break;
    }
    --threads_;
    // Notified under the lock: the destructor cannot end the object before this thread is done
    // with it.
    ended_.notify_all();
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

std::size_t BlockingPool::idle() const {
    std::lock_guard lock(mutex_);
    return idle_;
}

BlockingPool& blocking_pool() {
    // Never destroyed, like the pool: the process ends without waiting for blocked work.
    static auto* p = new BlockingPool(std::chrono::seconds(10));
    return *p;
}

void spawn_blocking(std::function<void()> fn) { blocking_pool().post(std::move(fn)); }

struct BlockingSequence::State {
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    bool draining = false;
};

BlockingSequence::BlockingSequence(BlockingPool& pool) : pool_(pool), state_(std::make_shared<State>()) {}

void BlockingSequence::post(std::function<void()> fn) {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(fn));
    if (state_->draining) return;  // the serving thread takes it after the ones before it
    try {
        pool_.post([state = state_] { drain(state); });
    } catch (...) {
        state_->queue.pop_back();
        throw;
    }
    state_->draining = true;
}

void BlockingSequence::drain(const std::shared_ptr<State>& state) {
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(state->mutex);
            if (state->queue.empty()) {
                state->draining = false;
                return;
            }
            fn = std::move(state->queue.front());
            state->queue.pop_front();
        }
        try {
            fn();
        } catch (...) {
            log_exception(std::current_exception());
        }
    }
}

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace tw::runtime
