// The home directory, in the two forms the subsystems use.
#pragma once

#include <filesystem>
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

// The platform's home-directory lookup (subsystem 1): HOME when set and not empty, otherwise the
// user database entry of the current user; nullopt when neither gives one.
std::optional<std::filesystem::path> home_dir();

}  // namespace tw::env
