// The logging facade: records with a level, a target (module path) and a message, sent to the
// sinks configured at start-up (standard output, the log file, the page).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/time.hpp"

namespace tw::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

const char* level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Record {
    time::Instant time;
    Level level;
    std::string target;
    std::string message;
};

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC, without line feed.
std::string format_line(const Record& record);

using Sink = std::function<void(const Record&)>;

// Adds a sink; returns an id for remove_sink (tests).
int add_sink(Sink sink);
void remove_sink(int id);
void clear_sinks();

// Records above this level (less severe) are dropped. Default Info.
void set_max_level(Level level);
bool enabled(Level level);

// Logs a record (thread-safe; sinks are called under one mutex, in the order they were added).
void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view m) { write(Level::Error, target, m); }
inline void warn(std::string_view target, std::string_view m) { write(Level::Warn, target, m); }
inline void info(std::string_view target, std::string_view m) { write(Level::Info, target, m); }
inline void debug(std::string_view target, std::string_view m) { write(Level::Debug, target, m); }

// Ready-made sinks.
Sink stdout_sink();                                // format_line + "\n" to standard output
Sink stderr_sink();                                // format_line + "\n" to standard error
Sink file_sink(const std::string& path);           // appends format_line + "\n"; opened once
// As file_sink, but reports a file that cannot be opened (created if missing, opened for
// appending) with the OS text and " (os error N)", or files::not_regular_text when the path holds
// something other than a regular file. file_sink throws std::runtime_error instead.
Result<Sink> open_file_sink(const std::string& path);

// Targets used by the modules that log.
inline constexpr std::string_view kUsageStats = "tidewick_lib::usage_stats";
inline constexpr std::string_view kCcr = "tidewick_lib::ccr";
inline constexpr std::string_view kLogger = "tidewick_lib::logger";
inline constexpr std::string_view kNotification = "tidewick_lib::notification";

}  // namespace tw::log
