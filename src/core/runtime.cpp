#include "core/runtime.hpp"

#include <algorithm>
#include <exception>
#include <string>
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

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace tw::runtime
