// Differential fuzzing of the transcript reader: the fast line scanner, in its vector and its
// portable pass, against the typed reader, on arbitrary bytes.
//
// Line by line, as the transcript reader meets the lines (each scan starts where the line before
// ended and sees the rest of the input):
//  - both passes end the line where a plain search for the line feed does, agree with each other
//    on the verdict and with the plain UTF-8 check, and a line they accept is one the typed
//    reader accepts, with the same timestamp and counters;
//  - the same line in a buffer of its own bytes (so that the sanitizer sees any read past them)
//    is incomplete while more data may follow and gets the same verdict at the end of the data;
//    with its line feed but nothing after it, the same verdict again.
// Then the whole input, written as a transcript in a temporary HOME, goes through
// JsonlParser::parse_today_sessions: its entries and its warnings, with their line numbers, must
// be those of the typed reader applied to each line on its own.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.hpp"
#include "core/time.hpp"
#include "core/typed.hpp"
#include "usage_stats/jsonl_parser.hpp"
#include "usage_stats/line_scanner.hpp"
#include "usage_stats/unicode.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tw;
using namespace tw::usage_stats;

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "fuzz_transcript_lines: check failed: %s\n%s\n", what,
                 text::debug_quoted(detail.substr(0, 4096)).c_str());
    std::abort();
}

#define CHECK(cond, detail)                  \
    do {                                     \
        if (!(cond)) fail(#cond, (detail)); \
    } while (0)

struct Setup {
    fs::path home;
    fs::path transcript;
    int out = -1;  // standard output: a memory file the reader's warnings go to
};
Setup* setup;

bool same_fields(const ScannedLine& a, const ScannedLine& b) {
    return a.has_timestamp == b.has_timestamp && a.timestamp == b.timestamp && a.has_usage == b.has_usage &&
           a.input_tokens == b.input_tokens && a.output_tokens == b.output_tokens &&
           a.cache_creation_tokens == b.cache_creation_tokens && a.cache_read_tokens == b.cache_read_tokens;
}

bool same_scan(const LineScan& a, const LineScan& b) {
    return a.complete == b.complete && a.length == b.length && a.ends_with_line_feed == b.ends_with_line_feed &&
           a.utf8 == b.utf8 && a.verdict == b.verdict &&
           (a.verdict != ScanVerdict::Accepted || same_fields(a.line, b.line));
}

// A line the scanner accepted (and that is valid UTF-8) must read the same with the typed reader.
void check_accepted(std::string_view line, const ScannedLine& s) {
    const auto record = json::from_text<JsonlRecord>(line);
    CHECK(record.ok(), line);
    CHECK(s.has_timestamp == record->timestamp.has_value(), line);
    if (record->timestamp) CHECK(s.timestamp == *record->timestamp, line);
    const bool usage = record->message && record->message->usage;
    CHECK(s.has_usage == usage, line);
    if (!usage) return;
    const JsonlUsage& u = *record->message->usage;
    CHECK(s.input_tokens == u.input_tokens.value_or(0), line);
    CHECK(s.output_tokens == u.output_tokens.value_or(0), line);
    CHECK(s.cache_creation_tokens == u.cache_creation_input_tokens.value_or(0), line);
    CHECK(s.cache_read_tokens == u.cache_read_input_tokens.value_or(0), line);
}

void check_lines(const char* data, std::size_t size) {
    static LineScanner vector_pass;
    static LineScanner portable_pass;
    portable_pass.force_portable(true);
    std::size_t at = 0;
    while (at < size) {
        const char* p = data + at;
        const std::size_t rest = size - at;
        const auto* lf = static_cast<const char*>(std::memchr(p, '\n', rest));
        const std::size_t len = lf ? static_cast<std::size_t>(lf - p) : rest;
        const std::string_view line(p, len);

        const LineScan v = vector_pass.scan_line(p, rest, true);
        const LineScan q = portable_pass.scan_line(p, rest, true);
        CHECK(v.complete && v.length == len && v.ends_with_line_feed == (lf != nullptr), line);
        CHECK(same_scan(v, q), line);
        CHECK(v.utf8 == text::is_valid_utf8(line), line);
        if (v.verdict == ScanVerdict::Accepted && v.utf8) check_accepted(line, v.line);

        // The line's bytes alone (buffers of exactly that size): incomplete while more may
        // follow, the same verdict at the end of the data; with the line feed and nothing after
        // it, the same verdict while more may follow.
        const std::unique_ptr<char[]> own(new char[len]);
        std::memcpy(own.get(), p, len);
        const std::unique_ptr<char[]> own_lf(new char[len + 1]);
        std::memcpy(own_lf.get(), p, len);
        own_lf[len] = '\n';
        for (LineScanner* pass : {&vector_pass, &portable_pass}) {
            CHECK(!pass->scan_line(own.get(), len, false).complete, line);
            LineScan alone = pass->scan_line(own.get(), len, true);
            CHECK(!alone.ends_with_line_feed, line);
            alone.ends_with_line_feed = v.ends_with_line_feed;
            CHECK(same_scan(alone, v), line);
            LineScan with_lf = pass->scan_line(own_lf.get(), len + 1, false);
            CHECK(with_lf.ends_with_line_feed, line);
            with_lf.ends_with_line_feed = v.ends_with_line_feed;
            CHECK(same_scan(with_lf, v), line);
        }
        at += len + (lf ? 1 : 0);
    }
}

// What the transcript reader must make of the input: the typed reader applied to each line.
struct Expected {
    std::vector<UsageEntry> entries;
    std::string out;
};

Expected expected(std::string_view data, const std::string& quoted) {
    Expected e;
    std::uint64_t line_no = 0;
    std::size_t at = 0;
    while (at < data.size()) {
        const std::size_t lf = data.find('\n', at);
        std::string_view line = data.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
        at = lf == std::string_view::npos ? data.size() : lf + 1;
        const std::uint64_t n = line_no++;
        if (!text::is_valid_utf8(line)) {
            e.out += "Warning: Failed to read line " + std::to_string(n) + " in " + quoted +
                     ": stream did not contain valid UTF-8\n";
            continue;
        }
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (is_blank(line)) continue;
        const auto record = json::from_text<JsonlRecord>(line);
        if (!record.ok()) {
            e.out += "Warning: Failed to parse JSON at line " + std::to_string(n) + " in " + quoted + ": " +
                     record.error() + "\n";
            continue;
        }
        if (!record->timestamp || !record->message || !record->message->usage) continue;
        const auto instant = time::parse_rfc3339(*record->timestamp);
        if (!instant) continue;
        const JsonlUsage& u = *record->message->usage;
        UsageEntry entry;
        entry.instant = *instant;
        entry.utc_offset_seconds = static_cast<std::int32_t>(time::to_local(*instant).utc_offset_seconds);
        entry.input_tokens = u.input_tokens.value_or(0);
        entry.output_tokens = u.output_tokens.value_or(0);
        entry.cache_creation_tokens = u.cache_creation_input_tokens.value_or(0);
        entry.cache_read_tokens = u.cache_read_input_tokens.value_or(0);
        e.entries.push_back(entry);
    }
    return e;
}

void check_reader(std::string_view data) {
    {
        const int fd = ::open(setup->transcript.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) std::abort();
        for (std::size_t done = 0; done < data.size();) {
            const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    std::fflush(stdout);
    if (::ftruncate(setup->out, 0) != 0 || ::lseek(setup->out, 0, SEEK_SET) != 0) std::abort();

    const auto entries = JsonlParser::parse_today_sessions();
    std::fflush(stdout);
    std::string out(static_cast<std::size_t>(::lseek(setup->out, 0, SEEK_CUR)), '\0');
    if (::pread(setup->out, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) std::abort();

    const Expected want = expected(data, text::debug_quoted(setup->transcript.string()));
    CHECK(entries.ok(), data);
    CHECK(out == want.out, out + "\n--- expected ---\n" + want.out);
    CHECK(*entries == want.entries, data);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setup = new Setup;
    // Local times with a daylight-saving rule, so that the entries' offsets differ.
    ::setenv("TZ", "Europe/Berlin", 1);
    time::reload_zone();
    std::string templ = (fs::temp_directory_path() / "tw-fuzz-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    setup->home = templ;
    ::setenv("HOME", templ.c_str(), 1);
    ::unsetenv("CLAUDE_CONFIG_DIR");
    fs::create_directories(setup->home / ".claude" / "projects" / "p");
    setup->transcript = setup->home / ".claude" / "projects" / "p" / "session.jsonl";
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(setup->home, ec);
    });
    // The reader's warnings go to standard output: into a memory file instead (libFuzzer writes
    // to standard error).
    const int mem = ::memfd_create("warnings", MFD_CLOEXEC);
    if (mem < 0 || ::dup2(mem, STDOUT_FILENO) < 0) std::abort();
    ::close(mem);
    setup->out = STDOUT_FILENO;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto* text = reinterpret_cast<const char*>(data);
    check_lines(text, size);
    check_reader(std::string_view(text, size));
    return 0;
}
