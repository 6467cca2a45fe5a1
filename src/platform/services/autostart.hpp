// The launch-at-login service's entry file: an XDG autostart entry at
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop (~/.config/autostart/... when XDG_CONFIG_HOME is
// not an absolute path), starting the running program with no extra arguments and showing the
// application's icon (the theme icon named after the application identifier, which `make install`
// puts into the hicolor theme). The service's
// operations (add_autostart_service) are registered from autostart.cpp.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tw::platform::services::autostart {

// The entry's path for the application identifier; error when no home directory is known.
tw::Result<std::filesystem::path> entry_path(std::string_view identifier);

// The entry's text: a desktop entry of type Application whose Exec line runs `program`, with the
// theme icon `icon`.
std::string desktop_entry(std::string_view name, const std::filesystem::path& program, std::string_view icon);

// One argument of an Exec line, quoted and escaped as desktop entries require.
std::string exec_argument(std::string_view arg);

// The Exec value that starts exactly `program`, with no arguments, whatever its path holds (a
// path with % runs through /bin/sh, see autostart.cpp).
std::string exec_line(const std::filesystem::path& program);

// Writes the entry whole (a symbolic link keeps pointing where it did; its target is rewritten).
// Something other than a regular file at the path is refused and left in place.
tw::Status enable(const std::filesystem::path& entry, std::string_view name,
                  const std::filesystem::path& program, std::string_view icon);
// Removes the entry when it is a regular file or a symbolic link (the link, never its target);
// nothing at the path is not an error; anything else there is refused and left in place.
tw::Status disable(const std::filesystem::path& entry);
// Whether the entry starts the program at the next login: a regular file (or a link to one) that
// loads as an application, is not hidden or turned off (Hidden, X-GNOME-Autostart-enabled), and is
// shown in the current desktop (OnlyShowIn, NotShowIn).
bool is_enabled(const std::filesystem::path& entry);

// The running program's own path (running_executable()).
tw::Result<std::filesystem::path> current_program();

}  // namespace tw::platform::services::autostart
