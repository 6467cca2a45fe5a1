// The application framework of Tidewick: one GTK window "main" with a standard menu bar and a
// WebKitGTK web view that shows the page from the compiled-in asset table over the custom scheme
// "tidewick", the IPC bridge between page and native side, and the logging set-up; the services
// the page may call live in services/. Everything here runs on the main thread unless a comment
// says otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/result.hpp"
#include "platform/context/context.hpp"
#include "platform/ipc.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace tw::platform {

// The scheme and address of the application's own page.
inline constexpr std::string_view kScheme = "tidewick";
inline constexpr std::string_view kPageRoot = "tidewick://localhost/";

// Objects that services hand out to the page by numeric id (the page releases them through
// "resources|close"). Thread-safe.
class ResourceTable {
public:
    std::uint32_t add(std::shared_ptr<void> resource);
    std::shared_ptr<void> get(std::uint32_t rid) const;
    bool close(std::uint32_t rid);

private:
    mutable std::mutex mutex_;
    std::uint32_t next_ = 1;
    std::map<std::uint32_t, std::shared_ptr<void>> items_;
};

class App {
public:
    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Where the log file lives; asked once while the logging is set up inside run().
    void set_log_file(std::function<tw::Result<std::filesystem::path>()> locate);
    // The operations offered to the page (services/ registers them).
    ServiceRegistry& services();
    // A script injected at document start into the top frame of the page, after the IPC script.
    void add_page_script(std::string source);
    // Runs once on the main thread when the loop is ready, after the window and web view exist.
    void set_setup_hook(std::function<void(App&)> hook);
    // Handles the application's own commands (names without "|").
    void set_command_handler(CommandHandler handler);
    // Runs after every completed load of the page (used by the test harness).
    void set_page_loaded_hook(std::function<void(App&)> hook);

    // Sets up logging, opens the window with its web view and runs the event loop until the window
    // is closed or quit() is called; returns the loop's exit code. The error says why the
    // application could not be set up or run.
    tw::Result<int> run(Context context);

    // Ends the event loop; run() then returns exit_code.
    void quit(int exit_code);

    const Context& context() const;   // during run()
    GtkWindow* window() const;        // null before the window exists
    WebKitWebView* web_view() const;  // null before the web view exists
    std::shared_ptr<PageSink> page() const;
    ResourceTable& resources();

    // Runs `body` as the body of an async JavaScript function in the page (main world) and hands
    // its awaited result as JSON text (or the exception's text as an error) to done.
    void call_page_function(const std::string& body,
                            std::function<void(tw::Result<std::string>)> done);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The page's origin check for navigation: the application's own page, about:blank / about:srcdoc
// (which inherit the parent's origin) and blob URLs of the page origin stay in the web view.
bool navigation_allowed(std::string_view uri);

// Whether a link that would open a new window goes to the system's default handler.
bool opens_externally(std::string_view uri);

}  // namespace tw::platform
