// Time to serve the largest page file from the compiled-in asset table (one brotli
// decompression per request, as the web view asks for it), and the cost of building the context.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/context/context.hpp"

using Clock = std::chrono::steady_clock;

namespace {

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main() {
    const auto t0 = Clock::now();
    const tw::platform::context::Context ctx = tw::platform::context::build_context();
    const double build_us = micros(Clock::now() - t0);

    const tw::platform::context::AssetEntry* largest = nullptr;
    std::size_t stored_total = 0, served_total = 0;
    for (auto key : ctx.assets.keys()) {
        const auto* e = ctx.assets.entry(key);
        stored_total += e->stream.size();
        served_total += e->decoded_size;
        if (!largest || e->decoded_size > largest->decoded_size) largest = e;
    }
    if (!largest) {
        std::printf("the asset table is empty\n");
        return 1;
    }
    const std::string path(largest->key);

    // Warm up, then time single requests.
    for (int i = 0; i < 20; ++i) (void)ctx.assets.serve(path);
    const int runs = 2000;
    std::vector<double> samples;
    samples.reserve(runs);
    std::size_t sink = 0;
    for (int i = 0; i < runs; ++i) {
        const auto s = Clock::now();
        const auto r = ctx.assets.serve(path);
        samples.push_back(micros(Clock::now() - s));
        sink += r.bytes.size();
    }
    std::sort(samples.begin(), samples.end());
    const auto pct = [&](double p) { return samples[static_cast<std::size_t>(p * (runs - 1))]; };
    double sum = 0;
    for (double v : samples) sum += v;

    std::printf("assets: %zu files, %zu bytes stored, %zu bytes served (%.1f %%)\n",
                ctx.assets.keys().size(), stored_total, served_total,
                served_total ? 100.0 * stored_total / served_total : 0.0);
    std::printf("largest: %s, %zu bytes stored, %zu bytes served\n", path.c_str(),
                largest->stream.size(), largest->decoded_size);
    std::printf("serve largest: p50 %.1f us, p99 %.1f us, mean %.1f us over %d requests (%.0f MB/s)\n",
                pct(0.50), pct(0.99), sum / runs, runs,
                largest->decoded_size / (sum / runs));
    std::printf("build_context: %.1f us\n", build_us);
    return sink == 0 ? 1 : 0;
}
