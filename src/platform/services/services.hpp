// The services the page may call. Each offered operation is named "<service>|<operation>"; the
// main window's capability decides which of them the page may actually use (the application's own
// commands skip that check). One file per service; add_services() in services.cpp registers them
// all, in start-up order, before the window and its page exist.
//
// Adding a service:
//   1. the service: src/platform/services/<service>.cpp with its add_<service>_service(App&),
//      declared below and called from add_services() at its place in the start-up order
//      (the folder's CMakeLists.txt picks the file up by itself);
//   2. its grants: the operations and the default set in config/services.json, and what the main
//      window may call in config/capability.json;
//   3. the page-side helper: a typed wrapper in ui/src/platform/services.ts, exported from
//      ui/src/platform/index.ts;
//   4. a test that calls it through the real page (tests/platform/test_app.cpp).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/app.hpp"

namespace tw::platform::services {

// Shows one desktop notification; called on a worker thread.
using ShowNotification = std::function<tw::Status(const std::string& title, const std::string& body)>;

// What the services take from the application.
struct ServiceSetup {
    // Where the log file lives; asked once while the logging is set up inside App::run().
    std::function<tw::Result<std::filesystem::path>()> log_file;
    // The notification service's way of showing a notification.
    ShowNotification show_notification;
    // Registers the application's setup hook and command handler, which come between the
    // notification and global-shortcut services in the start-up order.
    std::function<void(App&)> register_application;
};

// Registers every service in start-up order (see services.cpp).
void add_services(App& app, const ServiceSetup& setup);

// ---- the services, each in its own file ----

// "app|name", "|version", "|identifier", "|package_type", "|platform_version" (app_info.cpp).
void add_app_info_service(App& app);

// "resources|close" {rid}: releases an object a service handed to the page (resources.cpp).
void add_resources_service(App& app);

// Logging to standard output, the log file and the page (prepared inside App::run()), and
// "log|log" {level, message, location?}: a record from the page (log.cpp).
void add_log_service(App& app, std::function<tw::Result<std::filesystem::path>()> log_file);

// "opener|open_url" {url, with?}: opens the URL with the system's default handler after the URL
// check of the capability's URL scope (opener.cpp).
void add_opener_service(App& app);

// "clipboard|write_text" {text, label?}: puts the text on the GTK clipboard (clipboard.cpp).
void add_clipboard_service(App& app);

// "notification|is_permission_granted" -> whether a notification server is present (see below),
// "notification|request_permission" -> "granted" when one is, otherwise "denied",
// "notification|notify" {title, body?}; also injects the page's replacement Notification object
// (notification.cpp).
void add_notification_service(App& app, ShowNotification show);

// Whether a desktop-notification server can show notifications: the name
// org.freedesktop.Notifications has an owner on the bus, or the bus can start a service for it.
// bus_address names the bus to ask; empty: the session bus. Blocking (bus round trips): never on
// the main thread. Fails, naming the step, when the bus cannot be reached or asked.
tw::Result<bool> notification_server_present(const std::string& bus_address = {});

// "global-shortcut|register" {shortcuts, handler: channel}, "|unregister" {shortcuts},
// "|is_registered" {shortcut}, "|unregister_all": X11 key grabs on the root window; each press
// and release goes to the channel as {"shortcut", "id", "state": "Pressed" | "Released"}. A
// reload of the page drops every registration (global_shortcut.cpp).
void add_global_shortcut_service(App& app);

// "autostart|enable", "|disable", "|is_enabled": the XDG autostart entry of the application
// (autostart.cpp).
void add_autostart_service(App& app);

// "updater|check" {} -> null | {rid, version, currentVersion, date, body};
// "updater|download" {rid, onEvent: channel} -> the downloaded package's rid;
// "updater|install" {rid, bytesRid?} (without bytesRid: the package downloaded last for the
// update, while it is held); "updater|download_and_install" {rid, onEvent: channel}.
// Progress messages: {"event":"Started","data":{"contentLength":N|null}},
// {"event":"Progress","data":{"chunkLength":N}}, {"event":"Finished"}. Endpoints and key come
// from the application configuration's self-update settings (updater*.cpp, see updater.hpp).
void add_updater_service(App& app);

// "process|restart" (re-executes the running program) and "process|exit" {code?} (process.cpp).
void add_process_service(App& app);

// "keystore|get" -> the key as a JSON string ("" when none), "keystore|set" {key} (an empty key
// removes the entry), "keystore|delete": the provider API key in the Secret Service
// (key_store.cpp).
void add_key_store_service(App& app);

// Writes text to the GTK clipboard. Main thread only.
tw::Status clipboard_write_text(const std::string& text);

// Replaces the running process with a fresh start of the program file and arguments it was
// started with (the new program when an update has replaced that file); returns only on failure.
tw::Status restart_process();

// The path of the program file this process was started from, taken on the first call (call it
// early: once an update has replaced the file, the kernel names the old one "... (deleted)",
// which is then cut off).
tw::Result<std::filesystem::path> running_executable();

// The key store's entry: the values of its "service" and "account" attributes. The application's
// entry has its identifier as the service and kApiKeyAccount as the account.
struct KeyStoreEntry {
    std::string service;
    std::string account;
};
inline constexpr std::string_view kApiKeyAccount = "provider-api-key";

// The key store's operations for the entry that entry_of gives (add_key_store_service(App&)
// passes the application's own).
void add_key_store_service(ServiceRegistry& services, std::function<KeyStoreEntry()> entry_of);

// The blocking key-store steps (D-Bus round trips; never call them on the main thread). Each
// failure names its step ("Failed to read the API key from the Secret Service: ...", "Failed to
// store ...", "Failed to delete ...") and never contains the key. No prompt is ever opened: a
// locked keyring is reported as such.
tw::Result<std::string> read_api_key(const KeyStoreEntry& entry);       // "" when none stored
tw::Status store_api_key(const KeyStoreEntry& entry, const std::string& key);  // "" deletes
tw::Status delete_api_key(const KeyStoreEntry& entry);                   // none stored: success

}  // namespace tw::platform::services
