/*
 * Stores usage results as JSON files under a folder in the user's home directory, each wrapped
 * with the second it was written and the second it expires. Saving and updating take a lock on the
 * entry's path and go through one shared write step, while reading takes no lock and treats an
 * unusable entry as absent. Clearing and status reporting share one directory walk and look at
 * file names and metadata, never at the JSON inside. The instances hold no cached data in memory,
 * so the state they share is the files themselves.
 */
#include "usage_stats/cache.hpp"

#include <cerrno>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "core/env.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace tw::usage_stats {

namespace fs = std::filesystem;

namespace {

// Whole seconds since the Unix epoch; a clock set before the epoch counts as second 0, so that
// entries written then expire normally once the clock is right again.
std::uint64_t now_seconds() {
    const std::int64_t s = time::unix_seconds(time::now());
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Compares against max - b because a + b itself could wrap. With a = max - 5 and b = 10, a
    // exceeds max - 10, so the result is max; a huge lifetime thus means no expiry instead of one
    // in the past.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

Error directory_error(const std::error_code& ec) {
    return make_error("Failed to read cache directory: " + text::os_error(ec.value()));
}

// Calls visit with the path of every entry in the two cache directories (a missing directory
// holds none); a directory that cannot be listed ends the walk with its error.
template <typename Visit>
Status for_each_entry(const fs::path& root, Visit visit) {
    for (const char* sub : {"raw", "aggregated"}) {
        const fs::path dir = root / sub;
        std::error_code ec;
        if (!fs::exists(dir, ec)) continue;
        fs::directory_iterator it(dir, ec);
        if (ec) return directory_error(ec);
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            visit(it->path());
        }
    }
    return Status::success();
}

}  // namespace

// Fails only when there is no home directory. Errors from making the two folders are dropped: the
// cache is then still handed out, and lookups in a missing folder simply miss.
Result<CacheManager> CacheManager::create() {
    const auto home = env::home_dir();
    if (!home) return make_error("Failed to get home directory");
    CacheManager manager(*home / std::string(kCacheDirName));
    std::error_code ec;
    fs::create_directories(manager.root_ / "raw", ec);
    fs::create_directories(manager.root_ / "aggregated", ec);
    return manager;
}

// The key becomes the file name unchanged, so "x" maps to aggregated/x.json. Entries are written
// only there; raw is created, cleared and counted, but not filled here.
fs::path CacheManager::entry_path(std::string_view key) const {
    return root_ / "aggregated" / (std::string(key) + ".json");
}

template <class T>
std::optional<T> CacheManager::get_cache(std::string_view key) const {
    const fs::path path = entry_path(key);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    auto text = files::read_utf8(path);
    if (!text.ok()) return std::nullopt;
    auto entry = json::from_text<CachedData<T>>(*text);
    if (!entry.ok()) return std::nullopt;
    // The expiry second itself still counts as valid: an entry written at 1000 with lifetime 60 is
    // returned at 1060 and missed from 1061 on.
    if (now_seconds() > entry->expires_at) return std::nullopt;
    return std::move(entry->data);
}

// Callers must hold the entry's lock. The write result is discarded, so a failed write is not
// reported to them.
template <class T>
void CacheManager::write_entry(const fs::path& path, const T& value, std::uint64_t lifetime_seconds) const {
    CachedData<T> entry;
    entry.data = value;
    entry.cached_at = now_seconds();
    entry.expires_at = saturating_add(entry.cached_at, lifetime_seconds);
    (void)files::replace_atomic(path, json::to_pretty(entry));
}

template <class T>
void CacheManager::save_cache(std::string_view key, const T& value, std::uint64_t lifetime_seconds) const {
    const fs::path path = entry_path(key);
    auto lock = files::lock_path(path);
    write_entry(path, value, lifetime_seconds);
}

// The lock spans read, edit and write, so that another locked writer cannot slip in between and
// have its change overwritten. A missing, unreadable or expired entry gives false without calling
// edit. Success restarts the lifetime: an entry from 1000, updated at 1200 with 300, expires at
// 1500.
template <class T>
bool CacheManager::update_cache(std::string_view key, std::uint64_t lifetime_seconds,
                                const std::function<void(T&)>& edit) const {
    const fs::path path = entry_path(key);
    auto lock = files::lock_path(path);
    std::optional<T> current = get_cache<T>(key);
    if (!current) return false;
    edit(*current);
    // Not save_cache, which would request the lock already held here.
    write_entry(path, *current, lifetime_seconds);
    return true;
}

Status CacheManager::clear_cache(const std::optional<std::string>& pattern) const {
    return for_each_entry(root_, [&](const fs::path& path) {
        const std::string name = path.filename().string();
        if (!text::is_valid_utf8(name)) return;
        // A plain substring test on the whole file name, extension included; an empty pattern
        // matches every name.
        if (pattern && name.find(*pattern) == std::string::npos) return;
        // unlink, not remove: a subdirectory that happens to lie here is left alone.
        (void)::unlink(path.c_str());
    });
}

Result<CacheStatus> CacheManager::get_status() const {
    std::uint64_t total = 0;
    std::uint64_t count = 0;
    std::optional<std::int64_t> oldest;
    std::optional<std::int64_t> newest;
    const Status listed = for_each_entry(root_, [&](const fs::path& path) {
        struct stat st {};
        // lstat measures a link itself, not its target. An entry that vanished since the listing
        // is skipped.
        if (::lstat(path.c_str(), &st) != 0) return;
        total += static_cast<std::uint64_t>(st.st_size);
        ++count;
        const std::int64_t mtime = st.st_mtim.tv_sec;
        // Times before the epoch are left out of oldest and newest, though the entry still counts
        // towards size and number.
        if (mtime < 0) return;
        if (!oldest || mtime < *oldest) oldest = mtime;
        if (!newest || mtime > *newest) newest = mtime;
    });
    if (!listed.ok()) return make_error(listed.error());
    auto format = [](const std::optional<std::int64_t>& s) -> std::string {
        if (!s) return "N/A";
        return time::format_local(time::from_unix_seconds(*s), "%Y-%m-%d %H:%M:%S");
    };
    CacheStatus status;
    status.total_size_bytes = total;
    status.file_count = count;
    status.oldest_cache = format(oldest);
    status.newest_cache = format(newest);
    return status;
}

// The template bodies are visible only in this source file, so each cached type needs its three
// instantiations here or its callers fail to link.
template std::optional<UsageReport> CacheManager::get_cache<UsageReport>(std::string_view) const;
template std::optional<std::vector<DailyUsageItem>> CacheManager::get_cache<std::vector<DailyUsageItem>>(
    std::string_view) const;
template void CacheManager::save_cache<UsageReport>(std::string_view, const UsageReport&, std::uint64_t) const;
template void CacheManager::save_cache<std::vector<DailyUsageItem>>(std::string_view,
                                                                    const std::vector<DailyUsageItem>&,
                                                                    std::uint64_t) const;
template bool CacheManager::update_cache<UsageReport>(std::string_view, std::uint64_t,
                                                      const std::function<void(UsageReport&)>&) const;
template bool CacheManager::update_cache<std::vector<DailyUsageItem>>(
    std::string_view, std::uint64_t, const std::function<void(std::vector<DailyUsageItem>&)>&) const;

}  // namespace tw::usage_stats
