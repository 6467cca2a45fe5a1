// The async task runtime: a Boost.Asio thread pool shared by the command tasks, the refresh task
// and the page's services, and beside it a growing set of threads for work that waits on
// something outside the program (a child process, another program over D-Bus, the network, the
// user). Timed waits use steady_timer inside C++20 coroutines, so a sleeping task does not hold a
// thread; a coroutine hands its waiting work to the blocking threads with run_blocking.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tw::runtime {

// The process-wide pool (created on first use, at least 4 threads).
boost::asio::thread_pool& pool();

// Runs fn on a pool thread; fire and forget. Exceptions escaping fn are caught and logged.
void spawn(std::function<void()> fn);

// Starts a coroutine on the pool; fire and forget. Exceptions are caught and logged.
void spawn(std::function<boost::asio::awaitable<void>()> coroutine);

// A lambda converts to both std::function types above; this overload picks the right one by the
// lambda's return type, so that tw::runtime::spawn([...]() -> awaitable<void> {...}) starts a
// coroutine and tw::runtime::spawn([...] {...}) runs a plain task.
template <class F>
    requires std::invocable<F&>
void spawn(F&& f) {
    if constexpr (std::is_same_v<std::invoke_result_t<F&>, boost::asio::awaitable<void>>) {
        spawn(std::function<boost::asio::awaitable<void>()>(std::forward<F>(f)));
    } else {
        spawn(std::function<void()>(std::forward<F>(f)));
    }
}

// ---- work that waits ----

// Threads for work that waits on something outside the program. The pool above has a fixed
// number of threads; work that holds one of them for a child's whole run (a ccusage report takes
// minutes without a network) would leave nothing for the commands that answer at once. Here a
// function posted while no thread is idle gets a new thread straight away, and a thread that has
// found no work for keep_alive ends, so the set shrinks back when the waits are over.
//
// There is no ceiling on the number of threads. Each one serves a single request that waits on
// something outside (identical ccusage runs are shared, installations run one at a time), and a
// ceiling would queue a request behind others that may wait without end (an area selection the
// user never makes) — the very starvation these threads exist to prevent — and a function that
// waits for another function queued behind the ceiling would never finish.
class BlockingPool {
public:
    explicit BlockingPool(std::chrono::steady_clock::duration keep_alive);
    // Waits until the functions posted so far have run and every thread has ended.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs fn on one of the threads; exceptions escaping fn are caught and logged. Throws
    // std::system_error (fn not queued) when a thread was needed and none could be started.
    void post(std::function<void()> fn);

    // The threads that exist now, and those of them waiting for work.
    std::size_t threads() const;
    std::size_t idle() const;

private:
    void work();

    const std::chrono::steady_clock::duration keep_alive_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ended_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool closing_ = false;
};

// The process-wide blocking threads (idle ones end after 10 s; never destroyed).
BlockingPool& blocking_pool();

// Runs fn on the blocking threads; fire and forget. Exceptions escaping fn are caught and logged.
// Throws std::system_error when no thread could be started for it.
void spawn_blocking(std::function<void()> fn);

// Functions that must run one after another, in the order posted (calls to one keyring), on the
// blocking threads: at most one thread serves the sequence at a time, and only while it has work.
class BlockingSequence {
public:
    explicit BlockingSequence(BlockingPool& pool = blocking_pool());
    // Throws std::system_error (fn not queued) when no thread could be started.
    void post(std::function<void()> fn);

private:
    struct State;
    static void drain(const std::shared_ptr<State>& state);

    BlockingPool& pool_;
    std::shared_ptr<State> state_;
};

namespace detail {

// Runs work on the blocking threads and completes the calling coroutine afterwards, on the
// coroutine's own executor, with the failure that escaped work (if any).
inline boost::asio::awaitable<void> await_blocking(std::function<void()> work, BlockingPool& pool) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [&pool](auto handler, std::function<void()> work) {
            using Handler = std::decay_t<decltype(handler)>;
            auto resume = std::make_shared<Handler>(std::move(handler));
            // Keeps the coroutine's event loop running while the work is away (a private loop
            // of block_on would otherwise end with the coroutine still suspended).
            auto guard = std::make_shared<boost::asio::executor_work_guard<
                boost::asio::associated_executor_t<Handler>>>(boost::asio::get_associated_executor(*resume));
            auto finish = [resume, guard](std::exception_ptr failure) {
                boost::asio::post(guard->get_executor(), [resume, failure]() mutable { (*resume)(failure); });
                guard->reset();
            };
            try {
                pool.post([work = std::move(work), finish]() {
                    std::exception_ptr failure;
                    try {
                        work();
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    finish(failure);
                });
            } catch (...) {
                finish(std::current_exception());
            }
        },
        boost::asio::use_awaitable, std::move(work));
}

}  // namespace detail

// Runs fn on the blocking threads and suspends the calling coroutine, without holding its
// thread, until fn has returned; gives fn's result, or rethrows what escaped fn (also the
// std::system_error of a thread that could not be started).
template <class F>
    requires std::invocable<F&>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn, BlockingPool& pool = blocking_pool()) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        co_await detail::await_blocking([&fn] { fn(); }, pool);
    } else {
        std::optional<R> result;
        co_await detail::await_blocking([&fn, &result] { result.emplace(fn()); }, pool);
        co_return std::move(*result);
    }
}

// Suspends the calling coroutine for d without holding a thread.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Runs a coroutine to completion on the calling thread, on a private event loop, and returns its
// result (an exception escaping the coroutine is rethrown here). For callers that are not
// coroutines themselves, such as tests; never call it from a coroutine running on the pool.
template <class T>
T block_on(boost::asio::awaitable<T> coroutine) {
    boost::asio::io_context context;
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(coroutine)); },
        [&](std::exception_ptr e) { failure = e; });
    context.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace tw::runtime
