// Throughput of the transcript reader: generates about 256 MB of realistic transcripts in a
// temporary HOME, then times parse_today_sessions plus the two short-range reports (files in the
// page cache, one thread) beside a plain read of the same bytes and the pinned ccusage's
// `daily --json` over the same files.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/time.hpp"
#include "test_support/temp.hpp"
#include "usage_stats/jsonl_parser.hpp"
#include "usage_stats/service.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// 268435456 bytes in all, which generate() shares out as 6710886 per file. Each file runs on to
// the end of the line that crosses its share, so the real total, kept in Dataset::bytes, is a
// little higher.
constexpr std::size_t kTargetBytes = 256u << 20;
constexpr int kFiles = 40;
// Files go to projects by index modulo 6, so projects 0 to 3 get seven of the 40 files and
// projects 4 and 5 get six.
constexpr int kProjects = 6;

// Text pieces: code with the characters JSON must escape, English and Chinese prose, emoji,
// and terminal output with escape sequences.
const std::vector<std::string> kCode = {
    "#include <vector>", "int main(int argc, char** argv) {", "    return 0;", "}", "    if (x == \"quoted\") {",
    "        path = \"C:\\\\Users\\\\dev\\\\file.txt\";", "\tfor (auto& e : entries) total += e.tokens;",
    "const re = /\\d+\\.\\d+/g;", "    printf(\"%s\\n\", name);", "def parse(line):", "    return json.loads(line)",
    "SELECT * FROM usage WHERE day = '2025-01-15';", "    // handle the edge case first", "<div className=\"chart\">"};
// The last piece holds real line breaks. They must be escaped by quoted(), or one transcript entry
// would spread over several lines of the file.
const std::vector<std::string> kProse = {
    "I'll look at the transcript reader first.", "The tests pass now.", "Let me check the cache directory.",
    "这个函数读取会话记录并统计令牌用量。", "缓存文件在一天后过期。", "Größe der Datei: 12 KiB — done ✓",
    "Résumé of the changes:", "🚀 Deployed.", "✅ All checks passed", "日本語のテキストも少し。",
    "The report now shows **input**, *output* and `cache` tokens.", "- step 1\n- step 2\n- step 3"};
// A hex escape takes in every hex digit that follows it; here the bracket ends it. A piece with a
// digit or a letter from a to f right after \x1b would need its literal split.
const std::vector<std::string> kTerminal = {"\x1b[32mPASS\x1b[0m tests/usage.test.ts (1.2 s)",
                                            "\x1b[31mFAIL\x1b[0m expected 3 got 4", "npm WARN deprecated",
                                            "  ✓ parses lines (3 ms)", "Compiling tidewick v0.4.0"};

// Joins whole pieces until the size is reached, so a multi-byte character is never cut and the
// result can run over by part of a piece; the 128 spare bytes cover that. The size counts bytes
// before JSON escaping, which makes the written line longer.
std::string text_of(std::mt19937_64& rng, std::size_t size) {
    std::string out;
    out.reserve(size + 128);
    while (out.size() < size) {
        const auto pick = rng() % 10;
        // Of the picks 0 to 9, six give code, three prose and one terminal output.
        const auto& pool = pick < 6 ? kCode : pick < 9 ? kProse : kTerminal;
        out += pool[rng() % pool.size()];
        out += '\n';
    }
    return out;
}

// The callers put no quotation marks around the result, so it has to be a complete JSON string,
// quotes included.
std::string quoted(const std::string& s) {
    std::string out;
    tw::json::append_quoted(out, s);
    return out;
}

// Builds one transcript entry without its line break. With usage it is an assistant message with
// token counts, otherwise a tool result without any. The number n goes into the ids, so a caller
// that never repeats it gets distinct message and request ids.
std::string line_of(std::mt19937_64& rng, tw::time::Instant at, int n, bool usage) {
    // Sizes from 200 bytes to 60 KB, most of them small.
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    // The powers push an even draw towards the small end: u = 0.5 gives 1100 bytes for a usage
    // line and about 13 KB for a tool result, where an unskewed draw would give 4100 bytes and
    // about 30 KB.
    const std::size_t body = usage ? 100 + static_cast<std::size_t>(std::pow(u, 3) * 8000)
                                   : 100 + static_cast<std::size_t>(std::pow(u, 2.2) * 59500);
    // The milliseconds are fixed, so lines within the same second carry equal timestamps.
    std::string ts = tw::time::format_utc(at, "%Y-%m-%dT%H:%M:%S") + ".123Z";
    const std::string head = R"({"parentUuid":"7b0a6f0e-1d2c-4e5f-8a9b-)" + std::to_string(100000 + n) +
                             R"(","isSidechain":false,"userType":"external","cwd":"/home/dev/tidewick","sessionId":"9f1c1c7e-5d0b-4a61-9c1e-2b7f3a0c1d11","version":"1.0.62","gitBranch":"main",)";
    if (usage) {
        return head + R"("message":{"id":"msg_01)" + std::to_string(n) +
               R"(","type":"message","role":"assistant","model":"claude-sonnet-4-20250514","content":[{"type":"text","text":)" +
               quoted(text_of(rng, body)) +
               R"(}],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":)" + std::to_string(rng() % 5000) +
               R"(,"cache_creation_input_tokens":)" + std::to_string(rng() % 20000) +
               R"(,"cache_read_input_tokens":)" + std::to_string(rng() % 200000) + R"(,"output_tokens":)" +
               std::to_string(rng() % 4000) + R"(,"service_tier":"standard"}},"requestId":"req_01)" + std::to_string(n) +
               R"(","type":"assistant","uuid":"a3c1e2f0-)" + std::to_string(n) + R"(","timestamp":")" + ts + "\"}";
    }
    // This form has no usage object. The final check in main() relies on such lines yielding no
    // entry.
    return head + R"("type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_01)" + std::to_string(n) +
           R"(","type":"tool_result","content":)" + quoted(text_of(rng, body)) +
           R"(}]},"uuid":"u-)" + std::to_string(n) + R"(","timestamp":")" + ts + R"(","toolUseResult":{"stdout":"","stderr":"","interrupted":false}})";
}

// What was written, kept so that later steps can check themselves: plain_read() compares its total
// with bytes, and main() compares the reader's entries with usage_lines.
struct Dataset {
    fs::path home;
    std::vector<fs::path> files;
    std::size_t bytes = 0;
    std::size_t lines = 0;
    std::size_t usage_lines = 0;
};

Dataset generate(const fs::path& home) {
    Dataset d;
    d.home = home;
    // The fixed seed repeats the same sequence of draws in each run; the timestamps still depend
    // on the current time of day.
    std::mt19937_64 rng(42);
    const tw::time::Instant now = tw::time::now();
    const auto start_of_day = tw::time::start_of_local_day(tw::time::to_local(now).date());
    // Seconds since local midnight, at least 60. Exactly at midnight the difference is 0, and the
    // modulo by span below would divide by zero. At 10:00 on an ordinary day it is 36000.
    const auto span = std::max<std::int64_t>(60, std::chrono::duration_cast<std::chrono::seconds>(now - start_of_day).count());
    // Counts on across all files rather than restarting in each, which keeps the ids distinct over
    // the whole data set.
    int n = 0;
    for (int f = 0; f < kFiles; ++f) {
        const fs::path dir = d.home / ".claude" / "projects" / ("-home-dev-project" + std::to_string(f % kProjects));
        fs::create_directories(dir);
        const fs::path file = dir / ("session-" + std::to_string(f) + ".jsonl");
        std::string content;
        const std::size_t target = kTargetBytes / kFiles;
        // The extra room is for the last line, which may cross the target.
        content.reserve(target + 70000);
        std::int64_t offset = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(span));
        while (content.size() < target) {
            const bool usage = rng() % 3 == 0;
            // Moves on by 0 to 4 seconds per line, so times within a file never go backwards. The
            // cap keeps them inside the span; once it is reached, the remaining lines share its
            // last second.
            offset = std::min<std::int64_t>(span - 1, offset + static_cast<std::int64_t>(rng() % 5));
            content += line_of(rng, start_of_day + std::chrono::seconds(offset), ++n, usage);
            content += '\n';
            ++d.lines;
            d.usage_lines += usage ? 1 : 0;
        }
        // The temporary stream is closed at the end of this statement, so the file is flushed
        // before anything reads it.
        std::ofstream(file, std::ios::binary) << content;
        d.bytes += content.size();
        d.files.push_back(file);
    }
    return d;
}

// Reads every file through a 1 MiB buffer, as a program that only reads would.
double plain_read(const Dataset& d) {
    // Allocated before the clock starts, so that only opening, reading and closing are timed.
    std::vector<char> buf(1 << 20);
    std::size_t total = 0;
    const auto t0 = Clock::now();
    for (const auto& f : d.files) {
        const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += static_cast<std::size_t>(n);
        ::close(fd);
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // A file that cannot be opened or read adds nothing to the total and shows up here. This is
    // only a warning: the time is returned all the same.
    if (total != d.bytes) std::fprintf(stderr, "short read: %zu of %zu bytes\n", total, d.bytes);
    return s;
}

// The reader and both short-range reports, as one refresh tick runs them.
double parse_and_report(std::size_t& entries, std::uint64_t& today_tokens) {
    const auto t0 = Clock::now();
    // Takes no path, so the transcripts must already be in place under the temporary HOME.
    auto parsed = tw::usage_stats::JsonlParser::parse_today_sessions();
    if (!parsed.ok()) {
        std::fprintf(stderr, "parse_today_sessions failed: %s\n", parsed.error().c_str());
        std::exit(1);
    }
    const auto five = tw::usage_stats::UsageStatsService::generate_last5hours_report(*parsed);
    const auto today = tw::usage_stats::UsageStatsService::generate_today_report(*parsed);
    // The clock stops before the results are copied out and checked, so it covers the parse and
    // both reports only.
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    entries = parsed->size();
    today_tokens = today.totals.total_tokens;
    if (five.data_points.size() != 10) std::fprintf(stderr, "unexpected last-5-hours report\n");
    return s;
}


}  // namespace

int main(int argc, char** argv) {
    // --no-ccusage: only the reader and the plain read (quick runs while tuning the reader).
    const bool with_ccusage = !(argc > 1 && std::string(argv[1]) == "--no-ccusage");
    // One thread, kept on the processor it starts on, so that moves between processors (and
    // their caches) do not blur the figures.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // Gives -1 on failure, and the program then runs without being pinned. Child processes inherit
    // the mask, so the ccusage run below starts out on the same single processor.
    const int cpu = ::sched_getcpu();
    if (cpu >= 0) {
        CPU_SET(cpu, &cpus);
        ::sched_setaffinity(0, sizeof cpus, &cpus);
    }
    std::printf("generating transcripts...\n");
    std::fflush(stdout);
    // The transcripts live in a temporary HOME, removed when the program ends.
    const tw::test_support::TempHome home("tw-bench");
    const Dataset d = generate(home.path());
    // Decimal megabytes, while the target size is binary: 256 MiB shows as about 268.4 MB. All the
    // speeds below use this unit.
    const double mb = static_cast<double>(d.bytes) / 1e6;
    std::printf("transcripts: %d files in %d projects, %.1f MB, %zu lines (%zu with usage)\n", kFiles, kProjects, mb,
                d.lines, d.usage_lines);

    plain_read(d);  // into the page cache
    std::size_t entries = 0;
    std::uint64_t tokens = 0;
    // An untimed first run, so that one-time costs stay out of the figures; the loop overwrites
    // its results.
    parse_and_report(entries, tokens);
    // The two are timed in turns, so that both see the same state of a shared machine; each
    // figure is the best of its runs.
    double read_s = 1e30;
    // Larger than any real run, so the first measurement replaces it.
    double parse_s = 1e30;
    for (int i = 0; i < 21; ++i) {
        read_s = std::min(read_s, plain_read(d));
        parse_s = std::min(parse_s, parse_and_report(entries, tokens));
    }
    // Each run overwrites entries, so this checks the last one. A speed reached by missing or
    // inventing entries must not be reported, hence the exit before any figure is printed.
    if (entries != d.usage_lines) {
        std::fprintf(stderr, "expected %zu usage entries, read %zu\n", d.usage_lines, entries);
        return 1;
    }

    std::printf("plain read (page cache, 1 MiB reads)      %8.3f s  %7.0f MB/s\n", read_s, mb / read_s);
    std::printf("parse_today_sessions + both short reports %8.3f s  %7.0f MB/s  (%.2fx the plain read; %zu entries, "
                "%llu tokens today)\n",
                parse_s, mb / parse_s, parse_s / read_s, entries, static_cast<unsigned long long>(tokens));
    // Both conditions must hold. For 268.4 MB the first allows about 0.179 s; a parse of 0.15 s
    // passes it, but then the plain read must have taken at least 0.05 s. A missed goal is only
    // printed and does not change the exit code.
    const bool met = mb / parse_s >= 1500 && parse_s <= 3 * read_s;
    std::printf("goal >= 1500 MB/s and within 3x of the plain read: %s\n", met ? "met" : "NOT met");

    if (!with_ccusage) return 0;
    tw::process::Options install_options;
    install_options.timeout = std::chrono::minutes(11);
    // Installs into the same prefix from which index.js is started below. A failure only skips the
    // comparison, since the reader's own figures are already printed.
    auto install = tw::process::run("bash", {TW_CCUSAGE_INSTALLER, TW_CCUSAGE_PREFIX}, install_options);
    if (!install.ok() || !install->success()) {
        std::printf("ccusage daily --json: skipped (ccusage 18.0.11 could not be installed with npm)\n");
    } else {
        tw::process::Options options;
        // Points ccusage at the generated transcripts. The two configuration variables are
        // overridden as well, so that values from the caller's environment do not lead it
        // elsewhere.
        options.env["HOME"] = d.home.string();
        options.env["CLAUDE_CONFIG_DIR"] = std::nullopt;
        options.env["XDG_CONFIG_HOME"] = (d.home / ".config").string();
        // A single run that includes the start of node, set against the best of 21 runs of the
        // reader.
        const auto t0 = Clock::now();
        auto run = tw::process::run("node", {std::string(TW_CCUSAGE_PREFIX) + "/node_modules/ccusage/dist/index.js",
                                             "daily", "--json"},
                                    options);
        const double cc_s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!run.ok() || !run->success()) {
            // Two kinds of failure: if the process ran but did not succeed, the first 200 bytes of
            // its error output are shown, otherwise the error from trying to run it.
            std::printf("ccusage daily --json: failed (%s)\n",
                        run.ok() ? run->err.substr(0, 200).c_str() : run.error().c_str());
        } else {
            std::printf("ccusage 18.0.11 daily --json               %8.3f s  %7.0f MB/s  (%.0fx the time of the reader)\n",
                        cc_s, mb / cc_s, cc_s / parse_s);
        }
    }
    return 0;
}
