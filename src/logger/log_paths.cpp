/*
 * Works out the log paths anew on each call and keeps no state between calls. The file path is the
 * directory plus a fixed name, so a failed directory lookup is passed on unchanged.
 */
#include "logger/log_paths.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "core/env.hpp"

namespace tw::logger {

namespace fs = std::filesystem;

namespace {

#ifndef __APPLE__
// XDG_DATA_HOME counts only when it is set to an absolute path; anything else is ignored, as the
// base-directory convention asks.
std::optional<fs::path> xdg_data_home() {
    const char* v = std::getenv("XDG_DATA_HOME");
    if (v == nullptr || *v == '\0') return std::nullopt;
    fs::path p(v);
    // A relative value such as "data" would make the log's place depend on the working directory.
    if (!p.is_absolute()) return std::nullopt;
    return p;
}
#endif

}  // namespace

tw::Result<fs::path> log_directory() {
    const std::string id(kAppIdentifier);
#ifdef __APPLE__
    std::optional<fs::path> home = tw::env::home_dir();
    if (!home) return tw::Error{std::string(kNoAppDataDirectory)};
    return *home / "Library" / "Logs" / id;
#else
    // Tried before the home lookup, so an absolute XDG_DATA_HOME suffices even when no home
    // directory is found.
    if (std::optional<fs::path> data = xdg_data_home()) return *data / id / "logs";
    std::optional<fs::path> home = tw::env::home_dir();
    if (!home) return tw::Error{std::string(kNoAppDataDirectory)};
    return *home / ".local" / "share" / id / "logs";
#endif
}

tw::Result<fs::path> log_file_path() {
    tw::Result<fs::path> dir = log_directory();
    if (!dir.ok()) return std::move(dir).take_error();
    return *dir / std::string(kLogFileName);
}

}  // namespace tw::logger
