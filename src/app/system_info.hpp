// The two commands the dispatcher answers itself, both on the main thread.
#pragma once

#include <string_view>

#include "core/command.hpp"

namespace tw::app {

// The name of the operating system this program is built for.
#if defined(__APPLE__)
inline constexpr std::string_view kOsName = "macos";
#elif defined(__linux__)
inline constexpr std::string_view kOsName = "linux";
#else
#error "Tidewick is built for Linux or macOS"
#endif

// get_simple_system_info: kOsName as a JSON string, whatever the arguments.
tw::CommandResult get_simple_system_info(const tw::CommandArgs& args);

// get_notification_port: the hook receiver's bound port as a JSON number, 0 until it has bound.
tw::CommandResult get_notification_port(const tw::CommandArgs& args);

}  // namespace tw::app
