// Start-up, measured on the real application (the harness build of it) under a private Xvfb,
// beside a bare GTK window with a WebKitGTK view showing an empty page (bare_window):
//   - bare window: exec to the empty page's first rendered frame (the floor for any such program);
//   - program: exec to the first rendered frame of its page document (two frames drawn of the
//     document, whatever its scripts have done by then): what the program itself costs;
//   - Home route: exec to the first frame in which the sidebar and the Home page are shown: what
//     the page adds on top;
//   and the resident memory of the application's main process at that moment.
// The login shell of these runs is a stand-in that takes 300 ms, as a user's interactive zsh with
// its plugins does, so that the figures include what the PATH import costs the start.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

std::int64_t monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

double best(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

const char* kHomeFrame =
    "const shown = () => document.querySelector('aside.sidebar .nav-item') &&"
    "                    document.querySelector('main.content #page-home');"
    "while (!shown()) await new Promise(r => requestAnimationFrame(r));"
    "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
    "return location.pathname;";

}  // namespace

int main() {
    tw::testing::Desktop desktop;
    tw::testing::TempHome home;
    const auto shell = home.root / "slow-login-shell";
    std::ofstream(shell) << "#!/bin/sh\nsleep 0.3\nexec /bin/sh -c \"$2\"\n";
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    const std::map<std::string, std::optional<std::string>> env = {{"SHELL", shell.string()}};

    std::vector<double> bare, program, homepage;
    std::vector<long> rss;
    // The first run of each also warms the disk cache and creates the storage. The machine may be
    // shared: the best run shows what the program costs, the median what a user may see.
    const int runs = 11;
    for (int i = 0; i < runs; ++i) {
        std::int64_t start = monotonic_ns();
        tw::process::Options options;
        options.env = {{"DISPLAY", desktop.display()}, {"DBUS_SESSION_BUS_ADDRESS", desktop.bus()},
                       {"HOME", home.home.string()},   {"XDG_RUNTIME_DIR", home.runtime.string()},
                       {"GDK_BACKEND", "x11"},         {"NO_AT_BRIDGE", "1"}};
        options.timeout = std::chrono::seconds(60);
        auto b = tw::process::run(TW_BARE_WINDOW_PATH, {}, options);
        if (!b.ok() || b->out.rfind("@@RENDERED ", 0) != 0) {
            std::fprintf(stderr, "the bare window did not render: %s\n", b.ok() ? b->err.c_str() : b.error().c_str());
            return 1;
        }
        const double bare_ms = double(std::stoll(b->out.substr(11)) - start) / 1e6;

        start = monotonic_ns();
        auto shown = tw::testing::run_harness(
            desktop, home, {"--print-first-frame", "--print-render", "--eval", kHomeFrame}, env);
        auto first_at = shown.lines("@@FIRSTFRAME");
        auto shown_at = shown.lines("@@RENDERED");
        auto kb = shown.lines("@@RSS");
        if (first_at.empty() || shown_at.empty() || kb.empty() ||
            shown.lines("@@RESULT") != std::vector<std::string>{"\"/home\""}) {
            std::fprintf(stderr, "the Home route did not render:\n%s\n", shown.describe().c_str());
            return 1;
        }
        const double program_ms = double(std::stoll(first_at.front()) - start) / 1e6;
        const double home_ms = double(std::stoll(shown_at.front()) - start) / 1e6;
        if (i == 0) continue;
        bare.push_back(bare_ms);
        program.push_back(program_ms);
        homepage.push_back(home_ms);
        rss.push_back(std::stol(kb.front()));
    }
    std::printf("warm runs: %zu, interleaved; login shell: a stand-in taking 300 ms\n", bare.size());
    std::printf("best runs: bare window %.1f ms, tidewick first render %.1f ms (%.2f x), Home route %.1f ms\n",
                best(bare), best(program), best(program) / best(bare), best(homepage));
    const double b = median(bare), p = median(program), h = median(homepage);
    std::printf("medians:\n");
    std::printf("bare GTK window + WebKitGTK view, empty page, exec to first render: %.1f ms\n", b);
    std::printf("tidewick, exec to the first render of its page document:          %.1f ms (%.2f x the bare window; goal <= 1.20 x)\n",
                p, p / b);
    std::printf("tidewick, exec to the Home route with the sidebar:                 %.1f ms (%.1f ms after the empty page, %.1f ms after its own first render; goal <= 150 ms)\n",
                h, h - b, h - p);
    std::printf("resident memory of the main process after start: %.1f MiB\n", double(rss.back()) / 1024.0);
    return 0;
}
