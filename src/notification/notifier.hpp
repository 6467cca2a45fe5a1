// The desktop-notification operation: given a title and a body, post a notification under the
// application's identity and report whether the notification service took it.
#pragma once

#include <memory>
#include <string>

#include "core/result.hpp"

namespace tw::notification {

struct DesktopNotifier {
    virtual ~DesktopNotifier() = default;
    // Hands the notification to the system and returns without waiting for it to appear. An
    // error carries the notification service's text.
    virtual tw::Status show(const std::string& title, const std::string& body) = 0;
};

// Posts through libnotify (the freedesktop Notifications service on the session bus) under
// app_name, which is the application's bundle identifier. Only the title and the body are set:
// no icon, sound, urgency, category, actions or time-out of our own. Both show as plain text: the
// body is escaped for servers that read markup in it. Thread-safe.
std::shared_ptr<DesktopNotifier> make_libnotify_notifier(std::string app_name);

}  // namespace tw::notification
