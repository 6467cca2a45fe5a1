// The application framework of Tidewick: one GTK window "main" with a standard menu bar and a
// WebKitGTK web view that shows the page from the compiled-in asset table over the custom scheme
// "tidewick", the IPC bridge between page and native side, and the logging set-up. App wires the
// window and the event loop; the pieces it wires live in files of their own: asset_scheme,
// navigation, ipc_entry (with ipc, the toolkit-free core), menu_bar and log_setup. The services
// the page may call live in services/. Everything here runs on the main thread unless a comment
// says otherwise.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "platform/context/context.hpp"
#include "platform/ipc.hpp"
#include "platform/resource_table.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace tw::platform {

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
    // Runs when the page starts loading again (a reload or a navigation inside the page's
    // origin), before the new document's scripts run: what the old page registered belongs to
    // nobody any more. Several hooks may be added; they run in the order added.
    void add_page_reset_hook(std::function<void()> hook);
    // Lets a WebDriver session (WebKitWebDriver) drive the main web view. Off unless the program
    // was started with the explicit automation flag; must be set before run().
    void set_automation(bool allowed);

    // Sets up logging, opens the window with its web view and runs the event loop until the window
    // is closed or quit() is called; returns the loop's exit code. The error says why the
    // application could not be set up or run.
    tw::Result<int> run(context::Context context);

    // Ends the event loop; run() then returns exit_code.
    void quit(int exit_code);

    // Shows the main window in front of the others and gives it the focus (a later start of the
    // program asks for this); nothing before the window exists. Main thread.
    void present();

    const context::Context& context() const;   // during run()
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

}  // namespace tw::platform
