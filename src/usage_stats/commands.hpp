// The five usage commands: argument object in, compact JSON value or error text out.
#pragma once

#include "core/command.hpp"

namespace tw::usage_stats {

// range: TimeRange -> UsageReport
tw::CommandResult get_usage_stats(const tw::CommandArgs& args);
// queries: [UsageQuery] -> [UsageReport] (a failed query becomes an empty report of its range)
tw::CommandResult get_multiple_usage_stats(const tw::CommandArgs& args);
// pattern: optional text -> null
tw::CommandResult clear_usage_cache(const tw::CommandArgs& args);
// -> CacheStatus
tw::CommandResult get_cache_status(const tw::CommandArgs& args);
// -> [DailyUsageItem]
tw::CommandResult get_yearly_usage_stats(const tw::CommandArgs& args);

}  // namespace tw::usage_stats
