// The application with a test driver: runs the real start-up (tw::app::run) and, once the page
// has loaded, runs a JavaScript function body in it and prints what it returned. Built only for
// the tests and benchmarks; the tidewick program has none of this.
//
//   platform_harness [--eval BODY]... [--print-path] [--print-clipboard] [--context-fails]
//                    [--stack BYTES] [--stay] [--print-render] [--print-draws]
//                    [--automation] [--alarm SECONDS]
//                    [--updater-endpoint URL] [--updater-pubkey BASE64] [--updater-ca PEM-FILE]
//                    [--updater-executable FILE]
//
// The n-th --eval body runs after the n-th load of the page (a body may reload the page for the
// next one); the program quits after the last.
//
// The process ends by SIGALRM after 90 s (a hung test ends instead of blocking the suite), or
// after --alarm SECONDS (0: never; the soak program runs longer).
//
// The --updater-* flags point the self-update service at a test server, key, certificate
// authority and program file in place of the compiled-in settings (and of the harness itself).
//
// Output lines: "@@LOADED", "@@PATH <value>", "@@RESULT <json>" or "@@ERROR <text>",
// "@@CLIPBOARD <json string>", "@@RENDERED <CLOCK_MONOTONIC ns>", "@@RSS <kB>" and
// "@@DRAW <CLOCK_REALTIME µs> <CLOCK_MONOTONIC ns>" (each time the window draws the web view,
// from the first document's commit on: what reaches the screen, whatever the page's scripts are
// doing; the wall clock is the one the page's performance.timeOrigin counts from; the program
// then quits 300 ms after the last --eval, not at once).
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "core/env.hpp"
#include "core/json.hpp"
#include "app/run.hpp"
#include "platform/services/updater.hpp"

namespace {

struct Flags {
    std::vector<std::string> evals;
    bool print_path = false;
    bool print_clipboard = false;
    bool stay = false;
    bool print_render = false;
    bool print_draws = false;
    unsigned alarm_seconds = 90;
};

// Resident memory of this process in kB, from /proc/self/status.
std::string resident_kb() {
    std::ifstream in("/proc/self/status");
    std::string l;
    while (std::getline(in, l)) {
        if (l.rfind("VmRSS:", 0) == 0) {
            std::istringstream fields(l.substr(6));
            std::string kb;
            fields >> kb;
            return kb;
        }
    }
    return "0";
}

void line(const std::string& text) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Prints "@@DRAW <CLOCK_REALTIME µs> <CLOCK_MONOTONIC ns>" for each draw of the web view.
gboolean on_draw(GtkWidget*, cairo_t*, gpointer) {
    timespec wall{}, mono{};
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    line("@@DRAW " + std::to_string(std::int64_t(wall.tv_sec) * 1000000 + wall.tv_nsec / 1000) + " " +
         std::to_string(std::int64_t(mono.tv_sec) * 1000000000 + mono.tv_nsec));
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    Flags flags;
    tw::app::RunOptions options;
    tw::platform::services::updater::Overrides updater;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--eval" && i + 1 < argc) flags.evals.push_back(argv[++i]);
        else if (a == "--automation") options.automation = true;
        else if (a == "--print-path") flags.print_path = true;
        else if (a == "--print-clipboard") flags.print_clipboard = true;
        else if (a == "--stay") flags.stay = true;
        else if (a == "--print-render") flags.print_render = true;
        else if (a == "--print-draws") flags.print_draws = true;
        else if (a == "--alarm" && i + 1 < argc) flags.alarm_seconds = static_cast<unsigned>(std::stoul(argv[++i]));
        else if (a == "--context-fails") {
            options.build_context = []() -> tw::platform::context::Context {
                throw tw::platform::context::ContextError("invalid version text `x.y`");
            };
        } else if (a == "--stack" && i + 1 < argc) {
            options.context_stack_size = std::stoull(argv[++i]);
        } else if (a == "--updater-endpoint" && i + 1 < argc) {
            updater.endpoints = std::vector<std::string>{argv[++i]};
        } else if (a == "--updater-pubkey" && i + 1 < argc) {
            updater.pubkey = argv[++i];
        } else if (a == "--updater-ca" && i + 1 < argc) {
            updater.extra_ca_file = argv[++i];
        } else if (a == "--updater-executable" && i + 1 < argc) {
            updater.executable = argv[++i];
        } else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    tw::platform::services::updater::set_overrides(updater);
    // A hung test ends instead of blocking the suite.
    alarm(flags.alarm_seconds);

    if (flags.print_draws) {
        auto first = std::make_shared<bool>(true);
        options.on_page_committed = [first](tw::platform::App& app) {
            if (!*first) return;
            *first = false;
            g_signal_connect_after(GTK_WIDGET(app.web_view()), "draw", G_CALLBACK(on_draw), nullptr);
        };
    }
    auto loads = std::make_shared<std::size_t>(0);
    options.on_page_loaded = [flags, loads](tw::platform::App& app) {
        const std::size_t load = (*loads)++;
        if (load > 0 && load >= flags.evals.size()) return;
        const bool last = load + 1 >= flags.evals.size();
        line("@@LOADED");
        if (flags.print_path) {
            // PATH as a child process would start with it.
            tw::env::wait_for_path();
            const char* path = std::getenv("PATH");
            line(std::string("@@PATH ") + (path ? path : ""));
        }
        if (flags.evals.empty()) {
            if (!flags.stay) app.quit(0);
            return;
        }
        app.call_page_function(flags.evals[load], [&app, flags, last](tw::Result<std::string> result) {
            if (flags.print_render) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                line("@@RENDERED " + std::to_string(std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec));
                line("@@RSS " + resident_kb());
            }
            if (result.ok()) line("@@RESULT " + *result);
            else line("@@ERROR " + result.error());
            if (flags.print_clipboard) {
                GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
                gchar* text = gtk_clipboard_wait_for_text(cb);
                std::string quoted;
                tw::json::append_quoted(quoted, text ? text : "");
                g_free(text);
                line("@@CLIPBOARD " + quoted);
            }
            if (last && !flags.stay) {
                // With --print-draws the window gets a moment to draw what the page last painted.
                if (flags.print_draws) {
                    g_timeout_add(
                        300, [](gpointer data) -> gboolean {
                            static_cast<tw::platform::App*>(data)->quit(0);
                            return G_SOURCE_REMOVE;
                        },
                        &app);
                } else {
                    app.quit(0);
                }
            }
        });
    };
    tw::app::run(options);
}
