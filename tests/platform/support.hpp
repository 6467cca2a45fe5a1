// Test support for the display tests: a private X server (Xvfb) and session bus per test
// process, a temporary home, the harness program run inside them, and a stand-in desktop
// notification service on the private bus.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"
#include "test_support/temp.hpp"

namespace tw::testing {

namespace fs = std::filesystem;

// A child process started in the background (killed and reaped on destruction).
class Background {
public:
    Background() = default;
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    pid_t pid = -1;
};

// A dbus-daemon session bus. It has no activatable services unless service_dir is given: then
// the bus lists the services described by the ".service" files in that directory.
class SessionBus {
public:
    explicit SessionBus(std::optional<fs::path> service_dir = std::nullopt);  // throws when it cannot start
    const std::string& address() const { return address_; }

private:
    tw::test_support::TempDir config_dir_{"tw-bus"};
    Background daemon_;
    std::string address_;
};

// The size of the X server's one screen, in pixels.
struct Screen {
    int width = 1600;
    int height = 1200;
};

// Xvfb on a free display number, and a dbus-daemon session bus.
class Desktop {
public:
    explicit Desktop(Screen screen = {});  // throws std::runtime_error when either cannot start
    const std::string& display() const { return display_; }
    const std::string& bus() const { return bus_.address(); }
    // Ends the X server (SIGTERM, as at the end of a desktop session) and waits until it is gone.
    void end_x_server();

private:
    Background xvfb_;
    SessionBus bus_;
    std::string display_;
};

// A window manager (openbox) on a desktop's display that keeps a strip of `reserved_bottom`
// pixels at the bottom of the screen out of the work area, as a panel would, and publishes the
// work area to the windows (_NET_WORKAREA). Without one, a window's work area is its whole monitor.
class WindowManager {
public:
    WindowManager(const Desktop& desktop, int reserved_bottom);  // throws when it does not start

private:
    tw::test_support::TempDir dir_{"tw-wm"};
    Background process_;
};

// A temporary directory tree with home, data, config, cache and runtime directories (handed to
// the harness through its environment; the test's own environment is left alone).
class TempHome {
public:
    TempHome();

private:
    tw::test_support::TempDir dir_{"tw-platform"};

public:
    fs::path root, home, data, config, cache, runtime;
};

struct HarnessRun {
    tw::process::Output output;
    std::vector<std::string> lines(std::string_view prefix) const;   // values after "prefix "
    std::optional<tw::json::Json> result() const;                    // the @@RESULT value
    std::string describe() const;                                    // for failure messages
};

// The environment a program of the tests runs in: the desktop's display and bus, the temporary
// home and its XDG directories (values to set, nullopt to remove).
std::map<std::string, std::optional<std::string>> desktop_environment(const Desktop& desktop,
                                                                      const TempHome& home);

// Runs the harness with the desktop and home in the environment.
HarnessRun run_harness(const Desktop& desktop, const TempHome& home, std::vector<std::string> args,
                       std::map<std::string, std::optional<std::string>> env = {},
                       std::chrono::seconds timeout = std::chrono::seconds(60));

// Path of the harness and of the tidewick program (compile-time definitions).
std::string harness_path();
std::string tidewick_path();

// A program started in the background (with `args`, and `env` changed in its environment) with
// its standard output and standard error on one pipe, read line by line; ended with its process group at the end.
class Started {
public:
    Started(const std::string& program, const std::map<std::string, std::optional<std::string>>& env,
            const std::vector<std::string>& args = {});
    ~Started();
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    pid_t pid() const { return process_.pid; }
    bool alive() const;
    const std::string& output() const { return output_; }

    // The first line of output (from the start) containing `text`; nullopt when none came in time.
    std::optional<std::string> line_with(std::string_view text, std::chrono::seconds limit);

private:
    Background process_;
    int out_ = -1;
    std::string output_;
};

// The visible top-level windows of the application (by its window class), or nothing when the
// search itself failed: xdotool dies of an X error when a window goes away while it walks the
// tree (the program and its web process make and drop windows of their own while they start),
// and that must not read as "no window".
std::optional<std::vector<std::string>> visible_windows(const Desktop& desktop);

// Whether `condition` holds within `limit`, asked every 100 ms.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(15));

// A freedesktop Notifications service on the given bus that records what it is asked to show.
class NotificationService {
public:
    struct Shown {
        std::string app_name, summary, body;
    };
    explicit NotificationService(const std::string& bus_address);
    ~NotificationService();
    std::vector<Shown> shown() const;

    struct Impl;

private:
    Impl* impl_;
};

}  // namespace tw::testing
