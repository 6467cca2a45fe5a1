// The usage cache: one JSON file per report key under ~/.claude-code-usage-cache/aggregated,
// each holding the value with the second it was written and the second it expires.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/typed.hpp"
#include "usage_stats/records.hpp"

namespace tw::usage_stats {

// The content of one cache file.
template <class T>
struct CachedData {
    T data{};
    std::uint64_t cached_at = 0;
    std::uint64_t expires_at = 0;
};

inline constexpr std::string_view kCacheDirName = ".claude-code-usage-cache";

class CacheManager {
public:
    // Resolves the cache root in the home directory and creates its "raw" and "aggregated"
    // subdirectories (failures to create them are ignored). Fails only without a home directory.
    static Result<CacheManager> create();

    // A manager over an explicit root, without creating anything (tests).
    explicit CacheManager(std::filesystem::path root) : root_(std::move(root)) {}

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path entry_path(std::string_view key) const;

    // The stored value when the entry file exists, reads as a CachedData<T> and has not expired;
    // otherwise nothing. T is UsageReport or std::vector<DailyUsageItem>.
    template <class T>
    std::optional<T> get_cache(std::string_view key) const;

    // Replaces the entry whole (written to a temporary file and renamed over the old one, under
    // the entry's process-wide lock). Failures are ignored.
    template <class T>
    void save_cache(std::string_view key, const T& value, std::uint64_t lifetime_seconds) const;

    // Read-modify-write of one entry under its lock, so that a concurrent save of the same entry
    // is neither lost nor overwritten with stale data. Does nothing (and returns false) when there
    // is no valid entry; otherwise calls edit on the stored value and saves the result.
    template <class T>
    bool update_cache(std::string_view key, std::uint64_t lifetime_seconds, const std::function<void(T&)>& edit) const;

    // Deletes the files of "raw" and "aggregated" whose names contain pattern (all without one).
    Status clear_cache(const std::optional<std::string>& pattern) const;

    Result<CacheStatus> get_status() const;

private:
    template <class T>
    void write_entry(const std::filesystem::path& path, const T& value, std::uint64_t lifetime_seconds) const;

    std::filesystem::path root_;
};

extern template std::optional<UsageReport> CacheManager::get_cache<UsageReport>(std::string_view) const;
extern template std::optional<std::vector<DailyUsageItem>>
CacheManager::get_cache<std::vector<DailyUsageItem>>(std::string_view) const;
extern template void CacheManager::save_cache<UsageReport>(std::string_view, const UsageReport&,
                                                           std::uint64_t) const;
extern template void CacheManager::save_cache<std::vector<DailyUsageItem>>(std::string_view,
                                                                           const std::vector<DailyUsageItem>&,
                                                                           std::uint64_t) const;
extern template bool CacheManager::update_cache<UsageReport>(std::string_view, std::uint64_t,
                                                             const std::function<void(UsageReport&)>&) const;
extern template bool CacheManager::update_cache<std::vector<DailyUsageItem>>(
    std::string_view, std::uint64_t, const std::function<void(std::vector<DailyUsageItem>&)>&) const;

}  // namespace tw::usage_stats

template <class T>
struct tw::json::Record<tw::usage_stats::CachedData<T>> {
    using C = tw::usage_stats::CachedData<T>;
    static constexpr std::string_view name = "CachedData";
    static constexpr auto fields =
        std::make_tuple(tw::json::field("data", &C::data), tw::json::field("cached_at", &C::cached_at),
                        tw::json::field("expires_at", &C::expires_at));
};
