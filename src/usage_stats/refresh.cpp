#include "usage_stats/refresh.hpp"

#include <exception>

#include "core/runtime.hpp"
#include "usage_stats/cache.hpp"
#include "usage_stats/service.hpp"

namespace tw::usage_stats {

boost::asio::awaitable<void> run_refresh_loop(std::chrono::steady_clock::duration period, std::uint64_t max_ticks) {
    auto cache = CacheManager::create();
    if (!cache.ok()) co_return;
    const UsageStatsService service(std::move(cache).value());

    auto due = std::chrono::steady_clock::now();
    for (std::uint64_t tick = 0; tick < max_ticks; ++tick) {
        const auto now = std::chrono::steady_clock::now();
        if (due > now) co_await runtime::sleep_for(due - now);
        try {
            // The tick reads every transcript of today and yesterday and waits for the cache
            // files' locks: it runs on the blocking threads, so the pool is never held by it.
            co_await runtime::run_blocking([&service] { service.update_realtime_caches(); });
        } catch (const std::exception&) {
            // A failed tick (out of memory, say, or no thread to run it) must not end the task;
            // the next tick retries.
        }
        due += period;
    }
}

void start_cache_update_task() {
    runtime::spawn([]() -> boost::asio::awaitable<void> { co_await run_refresh_loop(kRefreshPeriod); });
}

}  // namespace tw::usage_stats
