/*
 * Answers the usage commands by turning an argument object into a JSON value or an error text.
 * Each command runs its body inside guard_command and opens its own CacheManager, so no state
 * passes between calls except through the cache files. The statistics commands move that manager
 * into a UsageStatsService, while the two cache commands call it directly. A failed step returns
 * its error at once and skips the rest.
 */
#include "usage_stats/commands.hpp"

#include <string>
#include <vector>

#include "usage_stats/cache.hpp"
#include "usage_stats/console.hpp"
#include "usage_stats/records.hpp"
#include "usage_stats/service.hpp"

namespace tw::usage_stats {

CommandResult get_usage_stats(const CommandArgs& args) {
    return guard_command([&]() -> CommandResult {
        const auto range = required_arg<TimeRange>(args, "range");
        auto cache = CacheManager::create();
        if (!cache.ok()) return std::move(cache).take_error();
        // The manager is moved into the service here, so cache must not be used below this line.
        const UsageStatsService service(std::move(cache).value());
        auto report = service.get_stats(range);
        if (!report.ok()) return std::move(report).take_error();
        return ok_json(*report);
    });
}

CommandResult get_multiple_usage_stats(const CommandArgs& args) {
    return guard_command([&]() -> CommandResult {
        const auto queries = required_arg<std::vector<UsageQuery>>(args, "queries");
        auto cache = CacheManager::create();
        if (!cache.ok()) return std::move(cache).take_error();
        const UsageStatsService service(std::move(cache).value());
        std::vector<UsageReport> reports;
        reports.reserve(queries.size());
        for (const auto& query : queries) {
            auto report = service.get_stats(query.range);
            if (report.ok()) {
                reports.push_back(std::move(report).value());
            } else {
                print_line("Warning: Failed to get stats for " + std::string(display_name(query.range)) + ": " +
                           report.error());
                // Keeps reports aligned with queries: if the second of three fails, the caller
                // still gets three, with the empty one at index 1. Only a cache that cannot be
                // created fails the whole call.
                reports.push_back(empty_report(query.range));
            }
        }
        return ok_json(reports);
    });
}

CommandResult clear_usage_cache(const CommandArgs& args) {
    return guard_command([&]() -> CommandResult {
        const auto pattern = optional_arg<std::string>(args, "pattern");
        auto cache = CacheManager::create();
        if (!cache.ok()) return std::move(cache).take_error();
        auto cleared = cache->clear_cache(pattern);
        if (!cleared.ok()) return std::move(cleared).take_error();
        return ok_null();
    });
}

// Even this query can touch the disk, because create() makes the cache subdirectories before the
// status is read.
CommandResult get_cache_status(const CommandArgs&) {
    return guard_command([&]() -> CommandResult {
        auto cache = CacheManager::create();
        if (!cache.ok()) return std::move(cache).take_error();
        auto status = cache->get_status();
        if (!status.ok()) return std::move(status).take_error();
        return ok_json(*status);
    });
}

CommandResult get_yearly_usage_stats(const CommandArgs&) {
    return guard_command([&]() -> CommandResult {
        auto cache = CacheManager::create();
        if (!cache.ok()) return std::move(cache).take_error();
        const UsageStatsService service(std::move(cache).value());
        auto list = service.get_yearly_stats();
        if (!list.ok()) return std::move(list).take_error();
        return ok_json(*list);
    });
}

}  // namespace tw::usage_stats
