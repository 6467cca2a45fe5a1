// Text helpers shared by all subsystems.
#pragma once

#include <string>
#include <string_view>

namespace tw::text {

bool is_valid_utf8(std::string_view s);

// Decodes s as UTF-8, replacing each invalid sequence (maximal invalid subpart) by U+FFFD.
std::string lossy_utf8(std::string_view s);

// The operating system's text for errno value e with " (os error N)" appended,
// e.g. "Permission denied (os error 13)".
std::string os_error(int errnum);

// Debug-style quoting used by console lines: s between double quotes with '"', '\\' and control
// characters backslash-escaped (\n, \r, \t, \0, \u{1b} style for the rest).
std::string debug_quoted(std::string_view s);

}  // namespace tw::text
