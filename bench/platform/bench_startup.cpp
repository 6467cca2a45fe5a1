// Start-up, measured on the real application (the harness build of it) under a private Xvfb,
// beside a bare GTK window with a WebKitGTK view showing an empty page (bare_window). Every
// figure is the moment the window draws the web view, as it reaches the screen:
//   - bare window: exec to the empty page's first drawn frame (the floor for any such program);
//   - program: exec to the first drawn frame of its page document, whatever its scripts have
//     done by then: what the program itself costs;
//   - Home with figures: exec to the first drawn frame in which the sidebar and the Home page
//     show today's three totals (read from today's transcripts): what the page and its first
//     answer add on top. The page notes when the frame that first holds them has been painted
//     (the task after that frame's rAF callback); the window's first draw from then on shows it;
//   and the resident memory of the application's main process at that moment.
// The login shell of these runs is a stand-in that takes 300 ms, as a user's interactive zsh with
// its plugins does, so that the figures include what the PATH import costs the start. Before each
// start the cached short-range reports are removed, so today's totals are computed from the
// transcripts as on any start more than two minutes after the last one.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "support.hpp"
#include "usage_stats/cache.hpp"
#include "usage_stats/service.hpp"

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

// The value below which a share q of the runs lie (nearest rank).
double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(q * double(v.size())))];
}

double best(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

// How long one fixed loop of integer work takes on each core this process may use, fastest and
// slowest (ms). On a shared host some cores run at a fraction of the others' speed at times, and
// the web view's main thread lands on any of them: the spread says how quiet the machine was.
struct CoreSpread {
    double fastest = 0, slowest = 0;
    int cores = 0;
};

CoreSpread core_spread() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
    CoreSpread spread;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        double took = 0;
        std::thread probe([cpu, &took] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0) return;
            volatile std::uint64_t sink = 0;
            const std::int64_t start = monotonic_ns();
            for (std::uint64_t i = 0; i < 50'000'000; ++i) sink = sink + i * i;
            took = double(monotonic_ns() - start) / 1e6;
        });
        probe.join();
        if (took <= 0) continue;
        spread.fastest = spread.cores == 0 ? took : std::min(spread.fastest, took);
        spread.slowest = std::max(spread.slowest, took);
        ++spread.cores;
    }
    return spread;
}

void print_spread(const char* when, const CoreSpread& s) {
    if (s.cores == 0) return;
    std::printf("  the same loop on each of the %d cores %s: %.1f to %.1f ms (slowest %.2f x the fastest)\n", s.cores,
                when, s.fastest, s.slowest, s.slowest / s.fastest);
}

// Today's transcript: assistant turns of the last minutes, so that all three totals are above 0.
void write_today_transcript(const std::filesystem::path& home) {
    const auto dir = home / ".claude" / "projects" / "bench-project";
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / "5e000000-1d2c-4e5f-8a9b-000000000001.jsonl");
    const std::time_t now = std::time(nullptr);
    for (int i = 0; i < 1000; ++i) {
        // One second ago: still today unless the bench runs in the first second after midnight.
        const std::time_t at = now - 1;
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S.000Z", std::gmtime(&at));
        out << R"({"parentUuid":"p-)" << i << R"(","isSidechain":false,"userType":"external","cwd":"/home/dev/project",)"
            << R"("sessionId":"5e000000-1d2c-4e5f-8a9b-000000000001","version":"1.0.62","message":{"id":"msg_)" << i
            << R"(","type":"message","role":"assistant","model":"claude-sonnet-4-20250514","content":[{"type":"text",)"
            << R"("text":"Updated the handler and ran the tests."}],"stop_reason":"end_turn","usage":{"input_tokens":120,)"
            << R"("cache_creation_input_tokens":900,"cache_read_input_tokens":30000,"output_tokens":800}},)"
            << R"("requestId":"req_)" << i << R"(","type":"assistant","uuid":"a-)" << i << R"(","timestamp":")" << stamp
            << "\"}\n";
    }
}

// The cached reports of the two short ranges (the usage cache lives under the home directory).
void remove_short_range_cache(const std::filesystem::path& home) {
    for (std::string_view key : {tw::usage_stats::kTodayKey, tw::usage_stats::kLast5HoursKey}) {
        std::error_code ec;
        std::filesystem::remove(
            home / std::string(tw::usage_stats::kCacheDirName) / "aggregated" / (std::string(key) + ".json"), ec);
    }
}

// Returns the page's path and the wall-clock time (ms, as CLOCK_REALTIME) at which the first
// frame holding the figures had been painted; two more frames follow so that the window has
// drawn it before the answer goes back.
const char* kHomeFrame =
    "const shown = () => document.querySelector('aside.sidebar .nav-item') &&"
    "                    [...document.querySelectorAll('main.content #page-home .stat-value')]"
    "                      .filter(v => v.textContent !== '0').length === 3;"
    "while (!shown()) await new Promise(r => requestAnimationFrame(r));"
    "await new Promise(r => setTimeout(r, 0));"
    "const painted = performance.timeOrigin + performance.now();"
    "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
    "return {path: location.pathname, painted};";

struct Draw {
    double wall_ms;
    std::int64_t mono_ns;
};

// The "@@DRAW <wall µs> <monotonic ns>" lines of a harness run.
std::vector<Draw> draws_of(const std::vector<std::string>& lines) {
    std::vector<Draw> out;
    for (const auto& l : lines) {
        const auto space = l.find(' ');
        if (space == std::string::npos) continue;
        out.push_back({double(std::stoll(l.substr(0, space))) / 1000.0, std::stoll(l.substr(space + 1))});
    }
    return out;
}

}  // namespace

int main() {
    tw::testing::Desktop desktop;
    tw::testing::TempHome home;
    const auto shell = home.root / "slow-login-shell";
    std::ofstream(shell) << "#!/bin/sh\nsleep 0.3\nexec /bin/sh -c \"$2\"\n";
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    const std::map<std::string, std::optional<std::string>> env = {{"SHELL", shell.string()}};
    write_today_transcript(home.home);

    const CoreSpread before = core_spread();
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

        remove_short_range_cache(home.home);
        start = monotonic_ns();
        auto shown = tw::testing::run_harness(
            desktop, home, {"--print-draws", "--print-render", "--eval", kHomeFrame}, env);
        const auto draws = draws_of(shown.lines("@@DRAW"));
        auto kb = shown.lines("@@RSS");
        auto result = shown.lines("@@RESULT");
        std::optional<double> painted;
        if (result.size() == 1) {
            auto value = tw::json::parse_document(result.front());
            if (value.ok() && value->is_object() && value->value("path", "") == "/home" &&
                value->contains("painted") && (*value)["painted"].is_number())
                painted = (*value)["painted"].get<double>();
        }
        // The first draw at or after the painted frame (the page's clock counts whole
        // milliseconds at best, hence the 1 ms allowance).
        auto home_draw = painted ? std::find_if(draws.begin(), draws.end(),
                                                [&](const Draw& d) { return d.wall_ms >= *painted - 1.0; })
                                 : draws.end();
        if (draws.empty() || home_draw == draws.end() || kb.empty()) {
            std::fprintf(stderr, "the Home page did not show its figures:\n%s\n", shown.describe().c_str());
            return 1;
        }
        const double program_ms = double(draws.front().mono_ns - start) / 1e6;
        const double home_ms = double(home_draw->mono_ns - start) / 1e6;
        if (i == 0) continue;
        bare.push_back(bare_ms);
        program.push_back(program_ms);
        homepage.push_back(home_ms);
        rss.push_back(std::stol(kb.front()));
    }
    std::printf("warm runs: %zu, interleaved; login shell: a stand-in taking 300 ms; today's totals computed from\n"
                "the transcripts at each start (%s)\n",
                bare.size(), "1000 turns written today");
    std::vector<double> after_first;
    for (std::size_t k = 0; k < program.size(); ++k) after_first.push_back(homepage[k] - program[k]);
    std::printf("best runs: bare window %.1f ms, tidewick first frame %.1f ms (%.2f x), Home with figures %.1f ms\n",
                best(bare), best(program), best(program) / best(bare), best(homepage));
    const double b = median(bare), p = median(program), h = median(homepage);
    std::printf("medians:\n");
    std::printf("bare GTK window + WebKitGTK view, empty page, exec to first frame:  %.1f ms\n", b);
    std::printf("tidewick, exec to the first frame of its page document:          %.1f ms (%.2f x the bare window; goal <= 1.20 x)\n",
                p, p / b);
    std::printf("tidewick, exec to Home with its figures:                         %.1f ms (%.2f x the bare window's first frame)\n",
                h, h / b);
    std::printf("  Home with its figures after tidewick's own first frame:          %.1f ms (median of the runs; goal <= 150 ms)\n",
                median(after_first));
    // The machine's own spread: a shared machine moves every figure by tens of milliseconds.
    std::printf("    middle half of the runs: %.1f to %.1f ms\n", quantile(after_first, 0.25), quantile(after_first, 0.75));
    std::printf("    each run:");
    for (double v : after_first) std::printf(" %.0f", v);
    std::printf(" ms\n");
    print_spread("before the runs", before);
    print_spread("after them", core_spread());
    std::printf("resident memory of the main process after start: %.1f MiB\n", double(rss.back()) / 1024.0);
    return 0;
}
