// Plain console lines of the usage statistics (warnings and progress), written to standard
// output, not to the log.
#pragma once

#include <string_view>

namespace tw::usage_stats {

// Writes text and a line feed to standard output as one write, then flushes.
void print_line(std::string_view text);

}  // namespace tw::usage_stats
