// The home directory as the configuration commands need it: HOME from the environment, as text.
#pragma once

#include <string>

#include "core/result.hpp"

namespace tw::ccr {

// HOME as text. Fails with "Failed to get home directory: environment variable not found" when it
// is unset, and with "Failed to get home directory: environment variable was not valid unicode: "
// followed by the quoted value when it is not UTF-8.
Result<std::string> home_directory();

}  // namespace tw::ccr
