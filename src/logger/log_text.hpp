// Streaming reader for the log file: checks that the text is UTF-8 and splits it into lines
// without holding more of the file in memory than the lines asked for.
//
// Lines: the text is split at each line feed; a carriage return directly before a line feed is
// not part of the line; a line feed at the very end does not start a further, empty line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace tw::logger::logtext {

struct Scan {
    std::uint64_t line_count = 0;
    std::deque<std::string> tail;  // the last `keep` lines, oldest first
};

inline constexpr std::size_t kDefaultChunk = 64 * 1024;

// Reads the whole file in chunks. The error text is the cause only: the operating system's
// error, or "stream did not contain valid UTF-8" when any part of the file is not UTF-8.
tw::Result<Scan> scan_file(const std::filesystem::path& path, std::uint64_t keep,
                           std::size_t chunk_size = kDefaultChunk);

// The last `keep` lines joined by single line feeds, with none after the last.
std::string join_lines(const std::deque<std::string>& lines);

}  // namespace tw::logger::logtext
