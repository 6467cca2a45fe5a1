// Fast reading of transcript lines. One pass over each line finds where it ends, checks that it
// is UTF-8, validates it as JSON and picks out the timestamp and the usage counters, without
// building a document. It only ever accepts lines that the typed reader accepts, with the same
// values; every line it is unsure about (any fault, escapes in the keys or values it reads,
// array forms, surrogate escapes, numbers that could overflow, very deep nesting) is handed
// back to the caller, who then runs the typed reader and takes its verdict and error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw::usage_stats {

struct ScannedLine {
    bool has_timestamp = false;
    std::string_view timestamp;  // the raw text between the quotes (it holds no escapes)
    bool has_usage = false;      // "message" present and its "usage" present
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_creation_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
};

enum class ScanVerdict {
    Accepted,  // valid JSON and a readable record; the ScannedLine holds what it carries
    Unsure,    // the typed reader must decide
};

struct LineScan {
    bool complete = false;  // false: no line feed in the data and more data may follow
    std::size_t length = 0;  // bytes of the line, without its line feed
    bool ends_with_line_feed = false;
    bool utf8 = true;  // the line is valid UTF-8
    ScanVerdict verdict = ScanVerdict::Unsure;
    ScannedLine line;  // meaningful when verdict is Accepted
};

class LineScanner {
public:
    LineScanner();

    // Scans the line that starts at data and ends at the first line feed among the `size`
    // bytes. Without a line feed the line is the whole data when at_end is set; otherwise the
    // result is incomplete and the caller supplies more data. Never reads outside the data.
    LineScan scan_line(const char* data, std::size_t size, bool at_end);

    // One whole line (without its line feed), for tests and odd callers.
    LineScan scan(std::string_view line) { return scan_line(line.data(), line.size(), true); }

    // Forces the portable code path instead of the vector one (tests compare the two).
    void force_portable(bool on) { portable_ = on; }

private:
    LineScan scan_portable(const char* data, std::size_t size, bool at_end);
    LineScan scan_avx2(const char* data, std::size_t size, bool at_end);
    void walk(const char* data, LineScan& scan);

    std::vector<std::uint32_t> positions_;
    std::size_t count_ = 0;
    bool portable_ = false;
};

}  // namespace tw::usage_stats
