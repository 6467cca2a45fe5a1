/*
 * Forks helper servers and programs for the display tests, and gathers what they print. A Desktop
 * holds its session bus and X server, each of which reports through a pipe once it is up; its
 * display name and bus address then go into desktop_environment, which run_harness passes on and a
 * test can hand to Started. Background owns a child's pid and ends the child on destruction, so
 * the order in which a class declares its members decides what is stopped first. The notification
 * service runs a GLib loop on its own thread and shares its list of notifications with the test
 * under a mutex.
 */
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <gio/gio.h>

#include "test_support/files.hpp"

namespace tw::testing {

namespace {

// Starts argv with `fd` (a pipe's write end) kept open in the child and `env` set in its
// environment; returns the pid.
pid_t spawn_with_fd(const std::vector<std::string>& argv, int fd,
                    const std::map<std::string, std::string>& env = {}) {
    // The descriptor needs no work in the child: pipe() makes descriptors without close-on-exec,
    // so the write end survives execvp under the same number, which the caller has already put
    // into argv.
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        // The child leads its own process group, so that Background can signal the helper together
        // with whatever it started.
        setpgid(0, 0);
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        (void)fd;
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, and closing the pipe with it gives the reader end of file instead
        // of a line.
        _exit(127);
    }
    return pid;
}

// Returns the text before the first newline, without the newline. At end of file it returns what
// had arrived, so an empty string tells the callers that the helper ended without reporting.
std::string read_line_from(int fd, std::chrono::seconds limit) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        char c;
        // One byte at a time, so nothing after the newline is taken from the pipe.
        ssize_t n = read(fd, &c, 1);
        if (n == 1) {
            if (c == '\n') return out;
            out += c;
        } else if (n == 0) {
            break;
        }
    }
    return out;
}

}  // namespace

Background::~Background() {
    // The guard matters because kill treats 0 and negative values as process groups: the default
    // pid of -1 must never get that far.
    if (pid > 0) {
        kill(-pid, SIGTERM);
        // Signals the process directly as well, for a child that has not reached its setpgid yet
        // and so has no group of its own. The pid cannot have been reused in between, as the child
        // is not reaped until waitpid.
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }
}

// The bus is a member, so it is already running when this body starts the X server. If the body
// throws, the members built so far are destroyed, which ends both processes.
Desktop::Desktop(Screen screen) {
    int x_pipe[2];
    if (pipe(x_pipe) != 0) throw std::runtime_error("pipe failed");
    // With -displayfd, Xvfb picks a free display number itself and writes it to the descriptor
    // once it accepts connections, so parallel tests do not collide. The default screen gives
    // "1600x1200x24"; a reported "99" becomes the display ":99".
    xvfb_.pid = spawn_with_fd({"Xvfb", "-displayfd", std::to_string(x_pipe[1]), "-screen", "0",
                               std::to_string(screen.width) + "x" + std::to_string(screen.height) + "x24",
                               "-nolisten", "tcp", "-noreset"},
                              x_pipe[1]);
    // The parent's copy of the write end has to go before reading: while it is open, a server that
    // dies would never produce end of file.
    close(x_pipe[1]);
    std::string number = read_line_from(x_pipe[0], std::chrono::seconds(20));
    close(x_pipe[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + number;
}

void Desktop::end_x_server() {
    if (xvfb_.pid <= 0) return;
    kill(xvfb_.pid, SIGTERM);
    int status = 0;
    waitpid(xvfb_.pid, &status, 0);
    // Marks the server as reaped, so that a second call returns at once and the destructor does
    // not signal a pid the system may have given to another process.
    xvfb_.pid = -1;
}

SessionBus::SessionBus(std::optional<fs::path> service_dir) {
    // By default no activatable services on the test's bus: nothing (such as a Secret Service the
    // page asks for its key) starts by itself outside the test's temporary home.
    std::string config = TW_TEST_BUS_CONFIG;
    if (service_dir) {
        // Copies the default configuration and puts the extra service directory just before the
        // last closing tag, so the rest of the setup stays the same. The copy lives in
        // config_dir_, which is declared before daemon_ and therefore removed after the daemon has
        // ended.
        std::string text = tw::test_support::read_file(config);
        const std::size_t end = text.rfind("</busconfig>");
        if (end == std::string::npos) throw std::runtime_error("unexpected bus configuration");
        text.insert(end, "  <servicedir>" + service_dir->string() + "</servicedir>\n");
        config = (config_dir_.path() / "session-bus.conf").string();
        tw::test_support::write_file(config, text);
    }
    int d_pipe[2];
    if (pipe(d_pipe) != 0) throw std::runtime_error("pipe failed");
    // --nofork keeps the daemon under the forked pid, which Background needs to end and reap it.
    // The printed address doubles as the sign that the bus is listening.
    daemon_.pid = spawn_with_fd({"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile",
                                 "--print-address=" + std::to_string(d_pipe[1])},
                                d_pipe[1]);
    close(d_pipe[1]);
    address_ = read_line_from(d_pipe[0], std::chrono::seconds(20));
    close(d_pipe[0]);
    if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");
}

WindowManager::WindowManager(const Desktop& desktop, int reserved_bottom) {
    const fs::path config = dir_.path() / "rc.xml";
    tw::test_support::write_file(
        config, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
                "  <margins><top>0</top><bottom>" + std::to_string(reserved_bottom) +
                "</bottom><left>0</left><right>0</right></margins>\n"
                "</openbox_config>\n");
    // Its own home and XDG directories: it keeps a session file and reads menus there.
    const std::string home = dir_.path().string();
    // There is no pipe to report on, hence the -1; readiness is found by asking the X server
    // below.
    process_.pid = spawn_with_fd({"openbox", "--config-file", config.string()}, -1,
                                 {{"DISPLAY", desktop.display()}, {"HOME", home},
                                  {"XDG_CONFIG_HOME", home + "/config"}, {"XDG_CACHE_HOME", home + "/cache"},
                                  {"XDG_DATA_HOME", home + "/data"}});
    // It manages the screen once it has published the work area.
    tw::process::Options x;
    x.env["DISPLAY"] = desktop.display();
    x.timeout = std::chrono::seconds(10);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        auto out = tw::process::run("xprop", {"-root", "_NET_WORKAREA"}, x);
        // xprop also runs successfully when the property is missing, with a different text, so the
        // exit code alone would not do. The typed form with the equals sign appears once a value
        // is set.
        if (out.ok() && out->success() && out->out.find("_NET_WORKAREA(CARDINAL) =") != std::string::npos) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("the window manager (openbox) did not start");
}

TempHome::TempHome() {
    root = dir_.path();
    home = root / "home";
    data = root / "data";
    config = root / "config";
    cache = root / "cache";
    runtime = root / "runtime";
    for (const auto& d : {home, data, config, cache, runtime}) fs::create_directories(d);
    // The XDG base directory rules want the runtime directory open to its owner alone, whatever
    // the umask left after creation.
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
}

std::vector<std::string> HarnessRun::lines(std::string_view prefix) const {
    std::vector<std::string> out;
    // The added space keeps longer words apart: for "@@RESULT", the line "@@RESULT 1" yields "1",
    // a bare "@@RESULT" yields an empty string, and "@@RESULTS 1" is passed over.
    std::string p = std::string(prefix) + " ";
    std::size_t pos = 0;
    const std::string& text = output.out;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // A last line without a newline still counts; pos then becomes one past the size, which
        // ends the loop.
        if (end == std::string::npos) end = text.size();
        std::string l = text.substr(pos, end - pos);
        if (l.rfind(p, 0) == 0) out.push_back(l.substr(p.size()));
        else if (l == prefix) out.push_back("");
        pos = end + 1;
    }
    return out;
}

// Takes the first result line. A run with several --eval scripts prints more than one, and its
// test reads them through lines(). A missing line and one that does not parse both give nullopt.
std::optional<tw::json::Json> HarnessRun::result() const {
    auto r = lines("@@RESULT");
    if (r.empty()) return std::nullopt;
    auto doc = tw::json::parse_document(r.front());
    if (!doc.ok()) return std::nullopt;
    return *doc;
}

std::string HarnessRun::describe() const {
    return "status " + output.status_text() + "\n--- stdout\n" + output.out + "\n--- stderr\n" +
           output.err;
}

std::map<std::string, std::optional<std::string>> desktop_environment(const Desktop& desktop,
                                                                      const TempHome& home) {
    // Removing WAYLAND_DISPLAY and naming the x11 backend keep GTK on the private X server even
    // when the tests run inside a Wayland session. SHELL is fixed so that the developer's own
    // login shell plays no part, and NO_AT_BRIDGE keeps GTK from starting its accessibility
    // bridge.
    return {
        {"DISPLAY", desktop.display()},
        {"DBUS_SESSION_BUS_ADDRESS", desktop.bus()},
        {"HOME", home.home.string()},
        {"XDG_DATA_HOME", home.data.string()},
        {"XDG_CONFIG_HOME", home.config.string()},
        {"XDG_CACHE_HOME", home.cache.string()},
        {"XDG_RUNTIME_DIR", home.runtime.string()},
        {"SHELL", "/bin/sh"},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"GDK_BACKEND", "x11"},
        {"NO_AT_BRIDGE", "1"},
    };
}

HarnessRun run_harness(const Desktop& desktop, const TempHome& home, std::vector<std::string> args,
                       std::map<std::string, std::optional<std::string>> env,
                       std::chrono::seconds timeout) {
    tw::process::Options options;
    options.env = desktop_environment(desktop, home);
    // Applied after the defaults, so a test's entry wins over the desktop's, and a nullopt removes
    // a variable such as DISPLAY.
    for (auto& [k, v] : env) options.env[k] = v;
    options.timeout = timeout;
    auto out = tw::process::run(harness_path(), args, options);
    HarnessRun run;
    if (out.ok()) {
        run.output = std::move(out).value();
    } else {
        // A harness that could not be run at all leaves the reason in the error text, where
        // describe() shows it in the test's failure message.
        run.output.err = out.error();
    }
    return run;
}

Started::Started(const std::string& program, const std::map<std::string, std::optional<std::string>>& env,
                 const std::vector<std::string>& args) {
    int fds[2];
    // Close-on-exec applies to both pipe ends, but dup2 clears it on the copies at 1 and 2. The
    // program thus holds the pipe through its output streams alone, and the pipe reaches end of
    // file once the program and the children that inherited those streams are gone.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        setpgid(0, 0);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        for (const auto& [k, v] : env) {
            if (v) setenv(k.c_str(), v->c_str(), 1);
            else unsetenv(k.c_str());
        }
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Unlike spawn_with_fd, this does no PATH search, so the program has to be given as a
        // path.
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    process_.pid = pid;
}

// The read end closes before process_ is destroyed, as members go after the body. A program stuck
// writing to a full pipe is released by that, and cannot hold up the wait for its end.
Started::~Started() { close(out_); }

bool Started::alive() const { return kill(process_.pid, 0) == 0; }

// Searches the text kept so far before reading more, so a line that came during an earlier call is
// found again, and repeated calls with the same text return the same line. Text after the last
// newline is not searched until its newline arrives. output() grows only through the reads made
// here.
std::optional<std::string> Started::line_with(std::string_view text, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::size_t start = 0;
        for (std::size_t end; (end = output_.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = output_.substr(start, end - start);
            if (line.find(text) != std::string::npos) return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        // Waits no longer than what is left of the limit, recomputed on each round, so a program
        // that keeps printing other lines cannot extend it.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buffer[4096];
        ssize_t n = read(out_, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        output_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<std::vector<std::string>> visible_windows(const Desktop& desktop) {
    tw::process::Options x;
    x.env["DISPLAY"] = desktop.display();
    x.timeout = std::chrono::seconds(10);
    auto out = tw::process::run("xdotool", {"search", "--onlyvisible", "--class", "^com\\.quillmere\\.tidewick$"}, x);
    // xdotool ends with 1 both when nothing matched and when it died; only a death writes anything.
    if (!out.ok() || !out->exited || !out->err.empty()) return std::nullopt;
    std::vector<std::string> ids;
    std::size_t start = 0;
    for (std::size_t end; (end = out->out.find('\n', start)) != std::string::npos; start = end + 1) {
        if (end > start) ids.push_back(out->out.substr(start, end - start));
    }
    return ids;
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One last try after the deadline, for a condition that became true during the final sleep. It
    // also means that a limit of zero still asks once.
    return condition();
}

std::string harness_path() { return TW_HARNESS_PATH; }
std::string tidewick_path() { return TW_TIDEWICK_PATH; }

// ---- the stand-in notification service ----

struct NotificationService::Impl {
    // Guards shown, which the loop thread appends to while the test thread copies it. The GLib
    // objects are set up before that thread starts and released after it is joined.
    mutable std::mutex mutex;
    std::vector<Shown> shown;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* connection = nullptr;
    std::thread thread;
    guint owner = 0;
    guint registration = 0;
};

namespace {

// GDBus checks incoming calls against this description before on_call runs, so the argument types
// here must agree with the format string that unpacks Notify and with the replies.
const char kIntrospection[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "</interface></node>";

// Runs on the service's loop thread, and must answer each call, as the caller waits for the reply.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* impl = static_cast<NotificationService::Impl*>(data);
    std::string m = method;
    if (m == "Notify") {
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        // The & strings point into parameters and are not freed here; push_back copies them into
        // the record. The null pointers skip the actions, hints and timeout.
        g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                      nullptr, nullptr, nullptr);
        {
            std::lock_guard<std::mutex> lock(impl->mutex);
            impl->shown.push_back({app, summary, body});
        }
        // Each notification gets the id 1, and the id to replace is ignored, so a replacement is
        // recorded as a further entry.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    } else if (m == "GetCapabilities") {
        const gchar* caps[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "stand-in", "tests", "1", "1.2"));
    } else {
        // Of the methods described above, CloseNotification is the one left; it returns no values,
        // so its reply is empty.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

}  // namespace

NotificationService::NotificationService(const std::string& bus_address) : impl_(new Impl) {
    impl_->context = g_main_context_new();
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    // GDBus delivers an object's calls to the context that is the thread's default at
    // registration. Without this push they would go to the global context, which the service's
    // thread does not run.
    g_main_context_push_thread_default(impl_->context);
    GError* error = nullptr;
    // Both flags are needed for a bus: one performs the client's side of the authentication, the
    // other says hello to the bus to get a unique name.
    impl_->connection = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (impl_->connection == nullptr) {
        std::string text = error ? error->message : "?";
        g_clear_error(&error);
        g_main_context_pop_thread_default(impl_->context);
        throw std::runtime_error("cannot connect to the test bus: " + text);
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    impl_->registration = g_dbus_connection_register_object(
        impl_->connection, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, impl_,
        nullptr, nullptr);
    g_dbus_node_info_unref(info);
    // The name is asked for after the object is registered, so a client that sees the name finds
    // something behind it. Calls that arrive before the loop runs wait in the context.
    GVariant* reply = g_dbus_connection_call_sync(
        impl_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
    g_main_context_pop_thread_default(impl_->context);
    // The lambda takes a copy of the pointer rather than this, and the destructor joins the thread
    // before deleting what it points to.
    impl_->thread = std::thread([impl = impl_] {
        g_main_context_push_thread_default(impl->context);
        g_main_loop_run(impl->loop);
        g_main_context_pop_thread_default(impl->context);
    });
}

NotificationService::~NotificationService() {
    // Quit from inside the loop, so that a loop that has not started yet still ends.
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        impl_->loop, nullptr);
    g_source_attach(source, impl_->context);
    // The context keeps its own reference to the attached source, so this one can be dropped.
    g_source_unref(source);
    // The join comes before the releases below, because the loop thread uses the connection, loop
    // and context until it returns.
    impl_->thread.join();
    g_object_unref(impl_->connection);
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
    delete impl_;
}

// Returns a copy made under the lock, so the test can go through it while further notifications
// arrive.
std::vector<NotificationService::Shown> NotificationService::shown() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->shown;
}

}  // namespace tw::testing
