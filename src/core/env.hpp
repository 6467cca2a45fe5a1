// The home directory, in the two forms the subsystems use.
#pragma once

#include <filesystem>
#include <optional>

namespace tw::env {

// HOME from the environment (subsystems 2 and 3); nullopt when unset.
std::optional<std::filesystem::path> home_from_env();

// The platform's home-directory lookup (subsystem 1): HOME when set and not empty, otherwise the
// user database entry of the current user; nullopt when neither gives one.
std::optional<std::filesystem::path> home_dir();

}  // namespace tw::env
