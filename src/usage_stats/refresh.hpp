// The refresh task: every 120 seconds it rebuilds the two short-range cache entries from the
// transcripts and brings today's figures into the cached day-range reports and yearly list.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>

namespace tw::usage_stats {

inline constexpr std::chrono::seconds kRefreshPeriod{120};

// Spawns the refresh loop on the async runtime and returns at once. The loop runs for the life
// of the process; it ends before its first tick when there is no home directory.
void start_cache_update_task();

// The loop itself: the first tick at once, then one tick per period on a fixed schedule (ticks
// that fell due while a tick overran run one after another until the schedule has caught up;
// ticks never overlap). Stops after max_ticks ticks (tests).
boost::asio::awaitable<void> run_refresh_loop(std::chrono::steady_clock::duration period,
                                              std::uint64_t max_ticks = std::numeric_limits<std::uint64_t>::max());

}  // namespace tw::usage_stats
