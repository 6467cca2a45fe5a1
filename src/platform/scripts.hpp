// The page-side scripts the platform injects (src/platform/js/*.js, compiled in at build time).
#pragma once

#include <string_view>

namespace tw::platform::scripts {

// Defines window.__TIDEWICK__; contains the marker "@TIDEWICK_TOKEN@" for the per-run token.
extern const std::string_view ipc;
// Replaces window.Notification with the notification service's object.
extern const std::string_view notification;

}  // namespace tw::platform::scripts
