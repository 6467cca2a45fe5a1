// The compiled-in asset table: bytes stored (brotli) and served per file and per file type, the
// whole page against its size goal, the time to serve the largest page file (one brotli
// decompression per request, as the web view asks for it), and the cost of building the context.
#include <algorithm>
#include <chrono>
#include <map>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/context/context.hpp"

using Clock = std::chrono::steady_clock;

namespace {

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

// Builds the context once, picks the largest file in a first pass over the keys, times requests
// for it, then prints the tables and summaries. Exits with 1 if the table is empty or the timed
// requests returned no bytes.
int main() {
    const auto t0 = Clock::now();
    const tw::platform::context::Context ctx = tw::platform::context::build_context();
    // A single sample of the first build in this process, with no warm-up, unlike the request
    // times below.
    const double build_us = micros(Clock::now() - t0);

    const tw::platform::context::AssetEntry* largest = nullptr;
    std::size_t stored_total = 0, served_total = 0;
    for (auto key : ctx.assets.keys()) {
        const auto* e = ctx.assets.entry(key);
        stored_total += e->stream.size();
        served_total += e->decoded_size;
        // The strict comparison keeps the first key when two files tie for the largest size.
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
    // Adding up the reply sizes gives each timed result a use, and the exit status depends on the
    // sum.
    std::size_t sink = 0;
    for (int i = 0; i < runs; ++i) {
        const auto s = Clock::now();
        const auto r = ctx.assets.serve(path);
        // The clock is read before the sample is stored and before r is destroyed, so neither cost
        // falls inside the interval.
        samples.push_back(micros(Clock::now() - s));
        sink += r.bytes.size();
    }
    std::sort(samples.begin(), samples.end());
    // Needs sorted samples and p from 0 to 1. The index is truncated: with 2000 samples, 0.99 *
    // 1999 = 1979.01 reads index 1979, and 0.50 reads index 999.
    const auto pct = [&](double p) { return samples[static_cast<std::size_t>(p * (runs - 1))]; };
    double sum = 0;
    for (double v : samples) sum += v;

    // Per file and per type (the extension).
    struct Sizes {
        std::size_t files = 0, stored = 0, served = 0;
    };
    std::map<std::string, Sizes> by_type;
    std::printf("%-44s %10s %10s\n", "file", "stored", "served");
    for (auto key : ctx.assets.keys()) {
        const auto* e = ctx.assets.entry(key);
        const std::string k(key);
        const auto dot = k.rfind('.');
        // The last dot decides, so "app.min.js" counts as "js". The first file of a type creates
        // its zeroed entry.
        Sizes& t = by_type[dot == std::string::npos ? "(none)" : k.substr(dot + 1)];
        ++t.files;
        t.stored += e->stream.size();
        t.served += e->decoded_size;
        std::printf("%-44s %10zu %10zu\n", k.c_str(), e->stream.size(), e->decoded_size);
    }
    std::printf("%-8s %6s %10s %10s %8s\n", "type", "files", "stored", "served", "ratio");
    for (const auto& [type, t] : by_type) {
        std::printf("%-8s %6zu %10zu %10zu %7.1f%%\n", type.c_str(), t.files, t.stored, t.served,
                    t.served ? 100.0 * t.stored / t.served : 0.0);
    }
    std::printf("whole page: %zu bytes stored (%.1f KB; goal <= 250 KB)\n", stored_total,
                stored_total / 1000.0);
    std::printf("assets: %zu files, %zu bytes stored, %zu bytes served (%.1f %%)\n",
                ctx.assets.keys().size(), stored_total, served_total,
                served_total ? 100.0 * stored_total / served_total : 0.0);
    std::printf("largest: %s, %zu bytes stored, %zu bytes served\n", path.c_str(),
                largest->stream.size(), largest->decoded_size);
    // Bytes per microsecond equal millions of bytes per second: 500,000 bytes at a mean of 250 us
    // give 2000 MB/s.
    std::printf("serve largest: p50 %.1f us, p99 %.1f us, mean %.1f us over %d requests (%.0f MB/s)\n",
                pct(0.50), pct(0.99), sum / runs, runs,
                largest->decoded_size / (sum / runs));
    std::printf("build_context: %.1f us\n", build_us);
    return sink == 0 ? 1 : 0;
}
