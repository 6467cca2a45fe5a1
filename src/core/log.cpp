/*
 * Keeps one process-wide list of sinks and hands them the log records that pass the level filter.
 * write() turns a record away by level before it copies or locks anything; otherwise it stamps the
 * time, takes the registry's mutex and calls the sinks one after another on the caller's thread. A
 * slow sink therefore holds up other threads that log. The mutex is not recursive, so a sink must
 * not add or remove sinks, nor log at an enabled level itself.
 */
#include "core/log.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/files.hpp"

namespace tw::log {

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::pair<int, Sink>> sinks;
    // Only ever counts up, even across clear_sinks(), so an old id does not come to name a later
    // sink.
    int next_id = 1;
    // Atomic instead of guarded by the mutex, so that enabled() need not wait while a sink is
    // writing.
    std::atomic<int> max_level{static_cast<int>(Level::Info)};
};

Registry& registry() {
    // Never destroyed: pool threads may still log while the process exits.
    static auto* r = new Registry;
    return *r;
}

// Not copyable, since two owners would close the same descriptor number twice.
class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser() { ::close(fd_); }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

const char* level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    // Reached only by a value cast from outside the enumerators.
    return "INFO";
}

std::string format_line(const Record& record) {
    const std::time_t s = static_cast<std::time_t>(time::unix_seconds(record.time));
    std::tm tm{};
    gmtime_r(&s, &tm);
    char stamp[64];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
    std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d][", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string line = stamp;
    // The 10 covers "][", "] " and the longest level name: 2 + 2 + 5 = 9.
    line.reserve(line.size() + record.target.size() + record.message.size() + 10);
    line += record.target;
    line += "][";
    line += level_name(record.level);
    line += "] ";
    line += record.message;
    return line;
}

int add_sink(Sink sink) {
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    const int id = r.next_id++;
    r.sinks.emplace_back(id, std::move(sink));
    return id;
}

void remove_sink(int id) {
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    std::erase_if(r.sinks, [id](const auto& entry) { return entry.first == id; });
}

void clear_sinks() {
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.sinks.clear();
}

void set_max_level(Level level) { registry().max_level.store(static_cast<int>(level)); }

// Smaller numbers are more severe: at Info (3), Warn (2) passes and Debug (4) does not.
bool enabled(Level level) { return static_cast<int>(level) <= registry().max_level.load(); }

void write(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level)) return;
    // Stamped before the lock is taken, so records of two threads may reach the sinks slightly out
    // of time order.
    const Record record{time::now(), level, std::string(target), std::string(message)};
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    for (const auto& [id, sink] : r.sinks) {
        // A failing sink must not keep the record from the others, nor fail the caller.
        try {
            sink(record);
        } catch (...) {
        }
    }
}

Sink stdout_sink() {
    return [](const Record& record) {
        const std::string line = format_line(record) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    };
}

Sink stderr_sink() {
    return [](const Record& record) {
        const std::string line = format_line(record) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    };
}

Result<Sink> open_file_sink(const std::string& path) {
    // Only a regular file: a FIFO without a reader would block the open (and then every record).
    Result<int> fd = files::open_regular(path, O_WRONLY | O_APPEND | O_CREAT);
    if (!fd.ok()) return std::move(fd).take_error();
    // std::function needs a copyable callable; copies of the sink share this descriptor, which
    // closes with the last of them.
    auto file = std::make_shared<FdCloser>(*fd);
    return Sink([file](const Record& record) {
        // One write per record: with O_APPEND each line lands whole at the end of the file.
        const std::string line = format_line(record) + "\n";
        const char* p = line.data();
        std::size_t left = line.size();
        // A short write goes on with the remainder: 60 of 100 bytes written leaves 40 for the next
        // turn.
        while (left > 0) {
            const ssize_t n = ::write(file->fd(), p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    });
}

Sink file_sink(const std::string& path) {
    Result<Sink> sink = open_file_sink(path);
    if (!sink.ok()) throw std::runtime_error(sink.error());
    return std::move(sink).value();
}

}  // namespace tw::log
