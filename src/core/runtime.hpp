// The async task runtime: a Boost.Asio thread pool shared by the command tasks, the refresh task,
// the router start task and notification display. Timed waits use steady_timer inside C++20
// coroutines, so a sleeping task does not hold a thread.
#pragma once

#include <chrono>
#include <concepts>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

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
