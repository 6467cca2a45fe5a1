// The home directory, in the two forms the subsystems use.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace tw::env {

// HOME from the environment (subsystems 2 and 3); nullopt when unset.
std::optional<std::filesystem::path> home_from_env();

// HOME as UTF-8 text, for the commands that edit Claude Code's and the router's files. Fails with
// "Failed to get home directory: environment variable not found" when HOME is unset, and with
// "Failed to get home directory: environment variable was not valid unicode: " followed by the
// value between double quotes (bytes outside printable ASCII as \xNN) when it is not UTF-8.
Result<std::string> home_text_from_env();

// PATH from the user's login shell, imported while the program goes on starting. Children must
// start with the imported PATH, so every child-process start waits for the import
// (wait_for_path); nothing else does.
//
// start_path_import runs `import` on a thread of its own and, when it gives a value, replaces
// PATH with it. When the process has no PATH at all, the import runs at once on the calling
// thread instead: adding a variable may move the environment's table while other threads read
// it, whereas replacing an existing one only swaps one entry.
void start_path_import(std::function<std::optional<std::string>()> import);

// Returns once no PATH import is in progress (at once when none was started).
void wait_for_path();

// Runs fn once no PATH import is in progress, without waiting for it: at once on the calling
// thread when none is, otherwise on the import's thread right after the import has finished. For
// callers that must not be held by the login shell, such as the main thread (the window stops
// answering while it waits). Exceptions escaping fn are dropped.
void after_path_import(std::function<void()> fn);

// The platform's home-directory lookup (subsystem 1): HOME when set and not empty, otherwise the
// user database entry of the current user; nullopt when neither gives one.
std::optional<std::filesystem::path> home_dir();

}  // namespace tw::env
