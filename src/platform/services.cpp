/*
 * Registers the page's built-in services by name on the application. Synchronous handlers return
 * their result directly; opening a URL and showing a notification answer later through a copied
 * responder. Failures travel back as error results with a readable text. Handlers that need the
 * application keep a raw pointer to it, so it must outlive them. Restarting replaces the process
 * image and therefore answers just when it fails.
 */
#include "platform/services.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "platform/autostart.hpp"
#include "platform/main_thread.hpp"
#include "platform/scripts.hpp"

namespace tw::platform {

void add_log_service(App& app) {
    app.services().add_sync("log|log", [](const ServiceCall& call) {
        auto level = tw::required_arg<std::uint64_t>(call.args, "level");
        auto message = tw::required_arg<std::string>(call.args, "message");
        auto location = tw::optional_arg<std::string>(call.args, "location");
        // The range is checked before the cast below, which would otherwise produce a level that
        // names no enumerator.
        if (level < 1 || level > 5) {
            return tw::CommandResult(tw::Error{tw::invalid_args_prefix("level", call.name) +
                                               "level must be 1 to 5"});
        }
        std::string target = "webview";
        // A location is appended to the target: "app.js" gives "webview:app.js".
        if (location) target += ":" + *location;
        tw::log::write(static_cast<tw::log::Level>(level), target, message);
        return tw::ok_null();
    });
}

void add_opener_service(App& app) {
    App* a = &app;
    app.services().add("opener|open_url", [a](ServiceCall& call) {
        auto url = tw::required_arg<std::string>(call.args, "url");
        auto with = tw::optional_arg<std::string>(call.args, "with");
        std::optional<std::string_view> with_view;
        // The view points into `with`, which lives until the handler returns, long enough for the
        // check.
        if (with) with_view = *with;
        auto allowed = a->context().capability.check_url(url, with_view);
        if (!allowed.ok()) {
            call.respond(tw::Error{allowed.error()});
            return;
        }
        struct Pending {
            Respond respond;
            std::string url;
        };
        // The launch completes after this handler has returned, so the callback needs its own
        // copies of the responder and the URL. It takes ownership and frees them on both outcomes.
        auto* pending = new Pending{call.respond, url};
        g_app_info_launch_default_for_uri_async(
            url.c_str(), nullptr, nullptr,
            [](GObject*, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                GError* error = nullptr;
                if (g_app_info_launch_default_for_uri_finish(result, &error)) {
                    p->respond(tw::ok_null());
                } else {
                    std::string text = "Failed to open url " + p->url + ": " +
                                       (error != nullptr ? error->message : "unknown error");
                    g_clear_error(&error);
                    p->respond(tw::Error{text});
                }
            },
            pending);
    });
}

tw::Status clipboard_write_text(const std::string& text) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return tw::Error{"no display to hold the clipboard"};
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    // GTK copies the text, so the caller's string may go away afterwards. The explicit length
    // spares GTK the search for a terminating NUL.
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    return {};
}

void add_clipboard_service(App& app) {
    app.services().add_sync("clipboard|write_text", [](const ServiceCall& call) {
        auto text = tw::required_arg<std::string>(call.args, "text");
        (void)tw::optional_arg<std::string>(call.args, "label");  // no labels on this desktop
        auto st = clipboard_write_text(text);
        if (!st.ok()) return tw::CommandResult(tw::Error{"failed to write the clipboard: " + st.error()});
        return tw::ok_null();
    });
}

void add_notification_service(App& app, ShowNotification show) {
    app.add_page_script(std::string(scripts::notification));
    // Desktop notifications need no permission here; the page's questions are answered as such.
    app.services().add_sync("notification|is_permission_granted",
                            [](const ServiceCall&) { return tw::ok_bool(true); });
    app.services().add_sync("notification|request_permission",
                            [](const ServiceCall&) { return tw::ok_text("granted"); });
    // Shared ownership lets each notification task use the callback independently of this
    // function's and the handler's lifetime.
    auto shared = std::make_shared<ShowNotification>(std::move(show));
    app.services().add("notification|notify", [shared](ServiceCall& call) {
        auto title = tw::required_arg<std::string>(call.args, "title");
        auto body = tw::optional_arg<std::string>(call.args, "body").value_or("");
        Respond respond = call.respond;
        // Showing runs as a spawned task, and the answer is sent from there once the result is
        // known. The task captures copies and must not refer to `call`, which belongs to the
        // handler's caller.
        tw::runtime::spawn([shared, title, body, respond]() {
            tw::Status st = (*shared)(title, body);
            if (st.ok()) respond(tw::ok_null());
            else respond(tw::Error{"failed to show the notification: " + st.error()});
        });
    });
}

void add_autostart_service(App& app) {
    App* a = &app;
    // The path is worked out anew on each request, so a failure to find it is reported to that
    // request and does not stop registration.
    auto entry = [a]() { return autostart::entry_path(a->context().identity.identifier); };
    app.services().add_sync("autostart|enable", [a, entry](const ServiceCall&) {
        auto path = entry();
        if (!path.ok()) return tw::CommandResult(tw::Error{path.error()});
        auto program = autostart::current_program();
        if (!program.ok()) return tw::CommandResult(tw::Error{program.error()});
        auto st = autostart::enable(*path, a->context().identity.product_name, *program);
        if (!st.ok()) return tw::CommandResult(tw::Error{st.error()});
        return tw::ok_null();
    });
    app.services().add_sync("autostart|disable", [entry](const ServiceCall&) {
        auto path = entry();
        if (!path.ok()) return tw::CommandResult(tw::Error{path.error()});
        auto st = autostart::disable(*path);
        if (!st.ok()) return tw::CommandResult(tw::Error{st.error()});
        return tw::ok_null();
    });
    app.services().add_sync("autostart|is_enabled", [entry](const ServiceCall&) {
        auto path = entry();
        if (!path.ok()) return tw::CommandResult(tw::Error{path.error()});
        return tw::ok_bool(autostart::is_enabled(*path));
    });
}

// Reads the current arguments, marks the descriptors for closing and executes the same program
// again. On success it does not return, and the process keeps its id.
tw::Status restart_process() {
    std::vector<std::string> args;
    {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t start = 0;
        // Arguments are separated by NUL bytes. For "prog\0--x\0" the first round takes 0 to 4,
        // the second 5 to 8, and start then reaches the size, 9, which ends the loop. Empty
        // arguments in between are kept.
        while (start < all.size()) {
            std::size_t end = all.find('\0', start);
            if (end == std::string::npos) end = all.size();
            args.push_back(all.substr(start, end - start));
            start = end + 1;
        }
    }
    if (args.empty()) return tw::Error{"failed to restart: the program's arguments cannot be read"};
    // These pointers refer into `args`, which must stay unchanged until execv. The closing null is
    // required by execv.
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    // Text still buffered in C streams would be lost when the process image is replaced.
    std::fflush(nullptr);
    // The new program must not inherit descriptors such as the hook receiver's listening socket.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Fallback for when close_range is refused, for example by a kernel without it. F_GETFD
        // fails for numbers that are not open, and those are skipped. Standard input, output and
        // error stay open in both variants.
        for (int fd = 3; fd < 65536; ++fd) {
            int flags = fcntl(fd, F_GETFD);
            if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    // This link leads to the running executable, so the restart depends neither on argv[0] nor on
    // the search path. Reaching the next line means that execv failed.
    execv("/proc/self/exe", argv.data());
    return tw::Error{"failed to restart: " + tw::text::os_error(errno)};
}

void add_process_service(App& app) {
    App* a = &app;
    app.services().add_sync("process|restart", [](const ServiceCall&) {
        // A return from the call means that the restart failed, so the answer is an error in every
        // case.
        auto st = restart_process();
        return tw::CommandResult(tw::Error{st.error()});
    });
    app.services().add_sync("process|exit", [a](const ServiceCall& call) {
        // Without a code the application quits with 0.
        auto code = tw::optional_arg<std::int64_t>(call.args, "code").value_or(0);
        a->quit(static_cast<int>(code));
        return tw::ok_null();
    });
}

}  // namespace tw::platform
