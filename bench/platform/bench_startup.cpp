// Start-up: the time from exec of the application to the page's first rendered frame, and the
// resident memory of the application's main process at that moment, under a private Xvfb.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support.hpp"

namespace {
std::int64_t monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}
}  // namespace

int main() {
    tw::testing::Desktop desktop;
    tw::testing::TempHome home;
    const char* first_frame =
        "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
        "return document.title;";
    std::vector<double> ms;
    std::vector<long> rss;
    const int runs = 6;  // the first run also creates the web view's storage
    for (int i = 0; i < runs; ++i) {
        const std::int64_t start = monotonic_ns();
        auto run = tw::testing::run_harness(desktop, home, {"--print-render", "--eval", first_frame});
        auto rendered = run.lines("@@RENDERED");
        auto kb = run.lines("@@RSS");
        if (rendered.empty() || kb.empty()) {
            std::fprintf(stderr, "the application did not render:\n%s\n", run.describe().c_str());
            return 1;
        }
        ms.push_back(double(std::stoll(rendered.front()) - start) / 1e6);
        rss.push_back(std::stol(kb.front()));
    }
    std::vector<double> sorted(ms.begin() + 1, ms.end());
    std::sort(sorted.begin(), sorted.end());
    std::printf("exec to first render (cold, first run): %.1f ms\n", ms.front());
    std::printf("exec to first render (warm, median of %zu): %.1f ms\n", sorted.size(),
                sorted[sorted.size() / 2]);
    std::printf("resident memory of the main process after start: %.1f MiB\n",
                double(rss.back()) / 1024.0);
    return 0;
}
