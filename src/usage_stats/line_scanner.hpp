// Fast reading of one transcript line: validates the whole line as JSON and picks out the
// timestamp and the usage counters, without building a document. It only ever accepts lines
// that the typed reader accepts, with the same values; every line it is unsure about (any
// fault, escapes in the keys or values it reads, array forms, surrogate escapes, numbers that
// could overflow, very deep nesting) is handed back to the caller, who then runs the typed
// reader and takes its verdict and error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw::usage {

// Bytes that must be readable after the end of a line handed to scan_padded().
inline constexpr std::size_t kScanPadding = 64;

struct ScannedLine {
    bool has_timestamp = false;
    std::string_view timestamp;  // the raw text between the quotes (it holds no escapes)
    bool has_usage = false;      // "message" present and its "usage" present
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_creation_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    bool non_ascii = false;  // the line holds bytes >= 0x80 (its UTF-8 is not checked here)
};

enum class ScanVerdict {
    Accepted,  // valid JSON and a readable record; `out` holds what it carries
    Unsure,    // the typed reader must decide
};

class LineScanner {
public:
    LineScanner();

    // `data` must be followed by kScanPadding readable bytes (any content).
    ScanVerdict scan_padded(const char* data, std::size_t size, ScannedLine& out);

    // Copies the line into a padded buffer first (tests, odd callers).
    ScanVerdict scan(std::string_view line, ScannedLine& out);

    // Forces the portable code path instead of the vector one (tests compare the two).
    void force_portable(bool on) { portable_ = on; }

private:
    bool index_structure(const char* data, std::size_t size, bool& non_ascii);
    bool index_structure_portable(const char* data, std::size_t size, bool& non_ascii);
    bool index_structure_avx2(const char* data, std::size_t size, bool& non_ascii);

    std::vector<std::uint32_t> positions_;
    std::size_t count_ = 0;
    std::string padded_;
    bool portable_ = false;
    bool unsure_ = false;  // set by the structure pass when the typed reader must decide
};

}  // namespace tw::usage
