// The async task runtime: a Boost.Asio thread pool shared by the command tasks, the refresh task,
// the router start task and notification display. Timed waits use steady_timer inside C++20
// coroutines, so a sleeping task does not hold a thread.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tw::runtime {

// The process-wide pool (created on first use, at least 4 threads).
boost::asio::thread_pool& pool();

// Runs fn on a pool thread; fire and forget. Exceptions escaping fn are caught and logged.
void spawn(std::function<void()> fn);

// Starts a coroutine on the pool; fire and forget. Exceptions are caught and logged.
void spawn(std::function<boost::asio::awaitable<void>()> coroutine);

// Suspends the calling coroutine for d without holding a thread.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace tw::runtime
