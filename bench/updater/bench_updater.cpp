// The self-update service's download and signature check of a 50 MB package from the local HTTPS
// stand-in server, beside a plain curl of the same file in the same run, and the growth of the
// process's peak memory while it downloads and verifies a 5 MB and a 50 MB package (it should not
// depend on the size: the package is streamed to a file and verified in chunks).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "core/process.hpp"
#include "platform/services/updater.hpp"
#include "update_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace u = tw::platform::services::updater;
using namespace tw::test_support::updater;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(std::string(field) + ":", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
    }
    return -1;
}

// Starts counting the peak resident memory afresh from the current use.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void write_random(const fs::path& file, std::size_t size) {
    std::mt19937_64 gen(size);
    std::string block(1 << 20, '\0');
    std::ofstream out(file, std::ios::binary);
    for (std::size_t left = size; left > 0;) {
        for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
            const auto v = gen();
            std::memcpy(block.data() + i, &v, 8);
        }
        const std::size_t n = std::min(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

struct Published {
    std::string url;
    std::string signature;
};

// Downloads one package and checks its signature, as the service does (the check runs beside the
// download; install() then uses its outcome); throws on failure.
void fetch_and_verify(const u::Settings& s, const Published& p) {
    auto release = std::make_shared<u::Release>();
    release->version = "0.5.0";
    release->url = p.url;
    release->signature = p.signature;
    auto package = u::download(s, release);
    if (!package.ok()) throw std::runtime_error(package.error());
    const auto& checked = (*package)->checked();
    if (!checked || !checked->result.ok()) throw std::runtime_error("the signature was not checked or failed");
}

}  // namespace

int main() {
    UpdateServer server;
    Keys keys;
    TempDir box;
    const std::size_t sizes[] = {5u << 20, 50u << 20};
    std::vector<Published> published;
    for (std::size_t size : sizes) {
        const fs::path file = server.dir() / ("package-" + std::to_string(size));
        write_random(file, size);
        const std::string path = "/" + file.filename().string();
        server.route(path, {{"file", file.string()}});
        published.push_back({server.https(path), keys.sign(file)});
    }

    u::Settings s;
    s.pubkey = keys.pubkey_setting();
    s.current_version = *tw::platform::context::parse_semver("0.4.0");
    s.extra_ca_file = tls().ca.string();
    s.download_dir = box.path();

    // Peak memory growth first, while the process has done nothing else of the kind. One warm-up
    // download sets up the TLS library and the page cache.
    fetch_and_verify(s, published[0]);
    std::printf("peak memory growth while downloading and verifying:\n");
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        reset_peak();
        const long before = status_kb("VmRSS");
        fetch_and_verify(s, published[i]);
        const long peak = status_kb("VmHWM");
        std::printf("  %3zu MB package: %+ld kB (peak %.1f MB resident)\n", sizes[i] >> 20, peak - before,
                    peak / 1024.0);
    }

    // Throughput of the 50 MB package: best of five runs each, alternating.
    const Published& big = published.back();
    const double mb = static_cast<double>(sizes[1]) / (1 << 20);
    double ours = 1e9, download_only = 1e9, curl = 1e9;
    for (int run = 0; run < 5; ++run) {
        auto t0 = Clock::now();
        fetch_and_verify(s, big);
        ours = std::min(ours, seconds(Clock::now() - t0));

        // Without a signature to check.
        auto release = std::make_shared<u::Release>();
        release->url = big.url;
        t0 = Clock::now();
        auto package = u::download(s, release);
        download_only = std::min(download_only, seconds(Clock::now() - t0));
        if (!package.ok()) throw std::runtime_error(package.error());

        t0 = Clock::now();
        auto out = tw::process::run("curl", {"-sS", "--fail", "-o", "/dev/null", "--cacert", tls().ca.string(), big.url});
        curl = std::min(curl, seconds(Clock::now() - t0));
        if (!out.ok() || !out->success()) throw std::runtime_error("curl failed");
    }
    std::printf("50 MB package from the local HTTPS server (best of 5):\n");
    std::printf("  download + verification: %.3f s (%.0f MB/s)\n", ours, mb / ours);
    std::printf("  download alone:          %.3f s (%.0f MB/s)\n", download_only, mb / download_only);
    std::printf("  curl -o /dev/null:       %.3f s (%.0f MB/s)\n", curl, mb / curl);
    std::printf("  download + verification / curl: %.2fx (goal: within 1.5x)\n", ours / curl);
    return 0;
}
