// File helpers: whole-file reads and the atomic, locked rewrite used for every shared file
// (Claude Code's settings and state files, the router configuration, the usage cache entries).
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/result.hpp"

namespace tw::files {

namespace fs = std::filesystem;

// Reads the whole file. Errors: the OS text with " (os error N)".
Result<std::string> read_all(const fs::path& path);

// Reads the whole file and checks that it is UTF-8.
// Invalid UTF-8 gives "stream did not contain valid UTF-8".
Result<std::string> read_utf8(const fs::path& path);

// A process-wide lock for one file. Paths are resolved (symbolic links followed, made absolute)
// first, so two spellings of the same file share a lock. Hold it around a whole
// read-modify-write.
std::unique_lock<std::mutex> lock_path(const fs::path& path);

// Replaces the file's whole content: writes a temporary file in the same directory, flushes it to
// disk and renames it over the target. An existing file keeps its permission bits; a target that
// is a symbolic link has its link target replaced (the link stays a link); a new file is created
// with create_mode (default 0644 masked by umask; use 0600 for files holding keys).
// Does not take the path lock: callers that read-modify-write hold lock_path() themselves.
Status replace_atomic(const fs::path& path, std::string_view content,
                      std::optional<mode_t> create_mode = std::nullopt);

// Read-modify-write under the path lock: calls edit with the current content (nullopt when the
// file does not exist) and, when edit returns a new content, replaces the file atomically.
// edit returning Error aborts without writing; returning nullopt leaves the file as it is.
using Editor = std::function<Result<std::optional<std::string>>(const std::optional<std::string>&)>;
Status edit_locked(const fs::path& path, const Editor& edit,
                   std::optional<mode_t> create_mode = std::nullopt);

}  // namespace tw::files
