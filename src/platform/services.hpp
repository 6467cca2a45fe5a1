// The services the page may call (each offered operation is named "<service>|<operation>";
// the capability decides which of them the page may actually use). Each add_* registers one
// service with the application; run() in src/lib adds them in start-up order.
#pragma once

#include <functional>
#include <string>

#include "core/result.hpp"
#include "platform/app.hpp"

namespace tw::platform {

// "log|log": writes a record from the page to the log (the capability does not grant it).
void add_log_service(App& app);

// "opener|open_url" {url, with?}: opens the URL with the system's default handler after the URL
// check of the capability's URL scope.
void add_opener_service(App& app);

// "clipboard|write_text" {text, label?}: puts the text on the GTK clipboard.
void add_clipboard_service(App& app);

// Shows one desktop notification; called on a worker thread.
using ShowNotification = std::function<tw::Status(const std::string& title, const std::string& body)>;

// "notification|is_permission_granted" -> true, "notification|request_permission" -> "granted",
// "notification|notify" {title, body?}; also injects the page's replacement Notification object.
void add_notification_service(App& app, ShowNotification show);

// "global-shortcut|register" {shortcuts, handler: channel}, "|unregister" {shortcuts},
// "|is_registered" {shortcut}, "|unregister_all": X11 key grabs on the root window; each press
// and release goes to the channel as {"shortcut", "id", "state": "Pressed" | "Released"}.
void add_global_shortcut_service(App& app);

// "autostart|enable", "|disable", "|is_enabled": the XDG autostart entry of the application.
void add_autostart_service(App& app);

// "process|restart" (re-executes the running program) and "process|exit" {code?}.
void add_process_service(App& app);

// Writes text to the GTK clipboard. Main thread only.
tw::Status clipboard_write_text(const std::string& text);

// Replaces the running process with a fresh start of the same program and arguments; returns
// only on failure.
tw::Status restart_process();

}  // namespace tw::platform
