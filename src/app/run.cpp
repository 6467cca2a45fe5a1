#include "app/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/dispatcher.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "logger/log_paths.hpp"
#include "notification/notifier.hpp"
#include "notification/receiver.hpp"
#include "platform/main_thread.hpp"
#include "platform/single_instance.hpp"
#include "platform/services/services.hpp"
#include "screenshot/clipboard.hpp"
#include "usage_stats/refresh.hpp"

namespace tw::app {

namespace {

// Ends the process at once: running tasks and the hook receiver's thread are abandoned, not
// joined. The child processes still being waited for (a long npx run, say) are sent SIGTERM with
// whatever they started, rather than left running after the program is gone (when the program
// ends any other way, the child guard does the same).
[[noreturn]] void end_process(int code) {
    tw::process::end_running();
    std::fflush(nullptr);
    std::_Exit(code);
}

// Termination requests (SIGTERM from the session's end or kill, SIGINT from Ctrl+C in a terminal,
// SIGHUP from a closed terminal) end the program the way the menu's Quit does, so that its
// children end with it; the exit code is the shell's for a signal, 128 + its number. The handler
// only writes the signal's number to a pipe: a thread of its own acts on it, so that a request is
// honoured even when the main loop no longer turns. Without a window yet, or on a second request,
// or when the quit has not ended the program within a few seconds, the program ends at once.
class TerminationWatch {
public:
    static void start() {
        static TerminationWatch watch;
        (void)watch;
    }

    // The window's quit, once there is a window; nullptr again when it is gone.
    static void set_quit(std::function<void(int)> quit) {
        std::lock_guard lock(mutex());
        quit_slot() = std::move(quit);
    }

private:
    static inline int write_fd = -1;

    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::function<void(int)>& quit_slot() {
        static std::function<void(int)> f;
        return f;
    }

    static void on_signal(int signal_number) {
        const int saved = errno;
        const unsigned char byte = static_cast<unsigned char>(signal_number);
        ssize_t ignored = ::write(write_fd, &byte, 1);
        (void)ignored;
        errno = saved;
    }

    TerminationWatch() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;  // the default dispositions stay
        write_fd = fds[1];
        std::thread([read_fd = fds[0]] { watch(read_fd); }).detach();
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal_number, &action, nullptr);
    }

    static int next_signal(int read_fd, int timeout_ms) {
        pollfd fd{read_fd, POLLIN, 0};
        for (;;) {
            const int n = ::poll(&fd, 1, timeout_ms);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;
            unsigned char byte = 0;
            const ssize_t got = ::read(read_fd, &byte, 1);
            if (got < 0 && errno == EINTR) continue;
            return got == 1 ? byte : 0;
        }
    }

    [[noreturn]] static void watch(int read_fd) {
        int signal_number = 0;
        while (signal_number == 0) signal_number = next_signal(read_fd, -1);
        {
            std::lock_guard lock(mutex());
            if (quit_slot()) {
                quit_slot()(128 + signal_number);
                // The quit ends the process; this thread ends it instead on a second request or
                // when the quit takes too long.
                std::function<void(int)>().swap(quit_slot());
            } else {
                end_process(128 + signal_number);
            }
        }
        (void)next_signal(read_fd, 5000);
        end_process(128 + signal_number);
    }
};

[[noreturn]] void fail_start(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    end_process(101);
}

}  // namespace

RunOptions options_from_arguments(int argc, const char* const* argv) {
    RunOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--automation") options.automation = true;
    }
    return options;
}

void run(const RunOptions& options) {
    // A console or log line written after whoever reads our standard output went away must not end
    // the process; child processes start with the default disposition again.
    std::signal(SIGPIPE, SIG_IGN);
    TerminationWatch::start();

    // 0. One instance per user. A later start asks the running instance to show its window
    // and ends here: it never imports PATH, binds a hook receiver's port or rewrites a hook, so
    // the hooks keep pointing at the instance that listens.
    tw::platform::SingleInstance instance{std::string(tw::platform::context::application_identifier())};
    // Why the hook receiver must leave Claude Code's hooks as they are; empty when it may re-point them.
    std::string keep_hooks;
    switch (instance.role()) {
        case tw::platform::SingleInstance::Role::secondary: {
            tw::Status asked = instance.activate_primary();
            if (!asked.ok()) fail_start("tidewick is already running; " + asked.error());
            std::printf("tidewick is already running: showing its window\n");
            end_process(0);
        }
        case tw::platform::SingleInstance::Role::locked_out:
            // Found through the lock file alone: the running instance is not on this start's
            // session bus, so nothing can ask it for its window.
            std::printf("tidewick is already running: %s; its window cannot be brought forward without a "
                        "session bus shared with it\n",
                        instance.reason().c_str());
            end_process(0);
        case tw::platform::SingleInstance::Role::alone:
            std::fprintf(stderr, "Running without the single-instance check: %s\n", instance.reason().c_str());
            // Another instance may be running unseen and own the hooks: moving them to this
            // start's port would leave them pointing nowhere once this start ends.
            keep_hooks = "without the single-instance check this start cannot tell whether another tidewick "
                         "runs and owns them";
            break;
        case tw::platform::SingleInstance::Role::primary:
            if (!instance.reason().empty()) {
                std::fprintf(stderr, "Single-instance check: %s\n", instance.reason().c_str());
            }
            break;
    }

    // The child guard, which ends the children still being waited for however the program
    // ends; started now, while the process is small, since it is a forked copy of it. Its
    // failure goes to standard error now and to the log once the log is set up.
    std::string guard_failure;
    if (tw::Status guard = tw::process::start_child_guard(); !guard.ok()) {
        guard_failure = guard.error() + "; children still running when tidewick is killed will be left running";
        std::fprintf(stderr, "%s\n", guard_failure.c_str());
    }

    // 1. PATH from the login shell.
    import_login_shell_path();

    // 2. The framework with its standard menu bar.
    tw::platform::App app;
    TerminationWatch::set_quit([&app](int code) { app.quit(code); });
    // A later start's request (dispatched by the window's event loop) brings the window forward.
    instance.on_activate([&app] { app.present(); });

    // The desktop notifier is made once the context names the application; the hook receiver
    // and the page's notification service share it.
    auto notifier = std::make_shared<std::shared_ptr<tw::notification::DesktopNotifier>>();

    // 3 to 9. The services in start-up order (logging, URL opening, clipboard, notifications,
    // then the setup hook and the command dispatcher, then global shortcuts, launch at login and
    // process control); see src/platform/services/services.cpp.
    tw::platform::services::ServiceSetup services;
    services.log_file = [] { return tw::logger::log_file_path(); };
    services.show_notification = [notifier](const std::string& title, const std::string& body) {
        if (!*notifier) return tw::Status(tw::Error{"no desktop notifier"});
        return (*notifier)->show(title, body);
    };
    services.register_application = [notifier, keep_hooks, guard_failure](tw::platform::App& a) {
        // The setup hook: the log (set up by now) learns of a child guard that could not be
        // started; then the hook receiver, then the usage refresh task. Neither start can fail in
        // normal operation; should the system refuse a thread, the application goes on without
        // that part and says so, rather than aborting.
        a.set_setup_hook([notifier, keep_hooks, guard_failure](tw::platform::App&) {
            if (!guard_failure.empty()) tw::log::warn(tw::log::kLogger, guard_failure);
            try {
                tw::notification::start_notification_server(*notifier, keep_hooks);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "Failed to start the notification server: %s\n", e.what());
            }
            try {
                tw::usage_stats::start_cache_update_task();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "Failed to start the usage refresh task: %s\n", e.what());
            }
        });
        // The command dispatcher for the application's own commands.
        a.set_command_handler([](const std::string& name, tw::CommandArgs args,
                                 tw::platform::Respond& respond) {
            tw::app::CommandRequest request{name, std::move(args), respond};
            return tw::app::dispatch(request);
        });
    };
    tw::platform::services::add_services(app, services);

    if (options.on_page_loaded) app.set_page_loaded_hook(options.on_page_loaded);
    if (options.on_page_committed) {
        tw::platform::App* a = &app;
        app.add_page_reset_hook([a, hook = options.on_page_committed] { hook(*a); });
    }
    app.set_automation(options.automation);

    // The screenshot command hands its path to the GTK clipboard on the main thread.
    tw::screenshot::set_clipboard_writer([](const std::string& text) -> tw::Status {
        auto done = tw::platform::call_on_main<tw::Status>(
            [text] { return tw::platform::services::clipboard_write_text(text); }, std::chrono::seconds(10));
        if (!done) return tw::Error{"the clipboard did not answer"};
        return *done;
    });

    // 10. The context, built on the start-up thread.
    std::optional<tw::platform::context::Context> context;
    std::string failure;
    auto started = run_on_startup_thread(options.context_stack_size, [&] {
        try {
            context.emplace(options.build_context ? options.build_context()
                                                  : tw::platform::context::build_context());
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown failure";
        }
    });
    if (!started.ok()) fail_start(started.error());
    if (!context) {
        fail_start("the generated application context failed during its creation: " + failure);
    }
    *notifier = tw::notification::make_libnotify_notifier(context->identity.identifier);

    // 11. Run: set up the plugins, open the window and run the event loop.
    auto code = app.run(std::move(*context));
    TerminationWatch::set_quit(nullptr);
    if (!code.ok()) fail_start("error while running tidewick application: " + code.error());
    end_process(*code);
}

}  // namespace tw::app
