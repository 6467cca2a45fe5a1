// IPC: the round trip of get_notification_port from the page through the real web view and
// back, 1,000 calls one after another; prints p50 and p99.
#include <cstdio>
#include <string>

#include "support.hpp"

int main() {
    tw::testing::Desktop desktop;
    tw::testing::TempHome home;
    // performance.now() may be coarsened by the web view; its resolution is reported and used
    // to decide whether single calls can be timed.
    const char* body = R"(
        const api = window.__TIDEWICK__;
        for (let i = 0; i < 50; i++) await api.invoke('get_notification_port');
        const times = [];
        for (let i = 0; i < 1000; i++) {
          const t0 = performance.now();
          await api.invoke('get_notification_port');
          times.push(performance.now() - t0);
        }
        const t0 = performance.now();
        for (let i = 0; i < 1000; i++) await api.invoke('get_notification_port');
        const mean = (performance.now() - t0) / 1000;
        let resolution = Infinity, last = performance.now();
        for (let i = 0; i < 100000; i++) { const n = performance.now(); if (n > last) { resolution = Math.min(resolution, n - last); last = n; } }
        times.sort((a, b) => a - b);
        return {p50: times[499], p99: times[989], mean, resolution};)";
    auto run = tw::testing::run_harness(desktop, home, {"--eval", body});
    auto r = run.result();
    if (!r || !r->is_object()) {
        std::fprintf(stderr, "the benchmark did not run:\n%s\n", run.describe().c_str());
        return 1;
    }
    std::printf("get_notification_port round trip over 1000 calls: p50 %.3f ms, p99 %.3f ms\n",
                (*r)["p50"].get<double>(), (*r)["p99"].get<double>());
    std::printf("mean of 1000 back-to-back calls: %.3f ms (timer resolution %.3f ms)\n",
                (*r)["mean"].get<double>(), (*r)["resolution"].get<double>());
    return 0;
}
