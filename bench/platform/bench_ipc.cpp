// IPC: the round trip of get_notification_port from the page through the real web view and
// back, 1,000 calls one after another; prints p50 and p99 (goal: p50 under 1 ms).
#include <cstdio>
#include <string>

#include "support.hpp"

int main() {
    tw::testing::Desktop desktop;
    tw::testing::TempHome home;
    // The page's clock ticks in whole milliseconds, too coarse for one call: the 1,000 calls run
    // in 100 batches of 10 back-to-back calls and each batch gives the time of one call.
    const char* body = R"(
        const api = window.__TIDEWICK__;
        for (let i = 0; i < 50; i++) await api.invoke('get_notification_port');
        const samples = [];
        for (let b = 0; b < 100; b++) {
          const t0 = performance.now();
          for (let i = 0; i < 10; i++) await api.invoke('get_notification_port');
          samples.push((performance.now() - t0) / 10);
        }
        samples.sort((a, b) => a - b);
        const mean = samples.reduce((a, b) => a + b, 0) / samples.length;
        return {p50: samples[49], p99: samples[98], mean};)";
    auto run = tw::testing::run_harness(desktop, home, {"--eval", body});
    auto r = run.result();
    if (!r || !r->is_object()) {
        std::fprintf(stderr, "the benchmark did not run:\n%s\n", run.describe().c_str());
        return 1;
    }
    std::printf("get_notification_port round trip over 1000 calls (per call, batches of 10): "
                "p50 %.3f ms, p99 %.3f ms, mean %.3f ms\n",
                (*r)["p50"].get<double>(), (*r)["p99"].get<double>(), (*r)["mean"].get<double>());
    return 0;
}
