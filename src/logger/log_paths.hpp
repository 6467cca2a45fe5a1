// Where the application's log file lives. The logging set-up at start-up writes it and the
// log-file commands read, measure, clear and copy it.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace tw::logger {

// The bundle identifier that names the per-application log directory.
inline constexpr std::string_view kAppIdentifier = "com.quillmere.tidewick";
// The configured name "app.log" with the ".log" extension the file target appends.
inline constexpr std::string_view kLogFileName = "app.log.log";
// Error text when no directory can be determined (no home directory).
inline constexpr std::string_view kNoAppDataDirectory = "Failed to get app data directory";

// The per-application log directory:
//   Linux: $XDG_DATA_HOME/com.quillmere.tidewick/logs when XDG_DATA_HOME is an absolute path,
//          otherwise ~/.local/share/com.quillmere.tidewick/logs;
//   macOS: ~/Library/Logs/com.quillmere.tidewick.
// Does not touch the file system. Error: "Failed to get app data directory".
tw::Result<std::filesystem::path> log_directory();

// log_directory() / "app.log.log".
tw::Result<std::filesystem::path> log_file_path();

}  // namespace tw::logger
