#include "usage_stats/jsonl_parser.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "core/env.hpp"
#include "core/files.hpp"
#include "core/mapped_file.hpp"
#include "core/text.hpp"
#include "usage_stats/console.hpp"
#include "usage_stats/line_scanner.hpp"
#include "usage_stats/unicode.hpp"

namespace tw::usage_stats {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The local offset of an instant, remembered per quarter hour of UTC time: transcripts are
// mostly in time order, so most lines ask for the quarter hour of the line before. A quarter
// hour is only remembered when its first and last second have the same offset.
class OffsetCache {
public:
    std::int32_t offset(time::Instant t) {
        const std::int64_t s = time::unix_seconds(t);
        const std::int64_t slot = floor_div(s, 900);
        if (slot == slot_) return offset_;
        const long first = offset_at(slot * 900);
        if (first == offset_at(slot * 900 + 899)) {
            slot_ = slot;
            offset_ = static_cast<std::int32_t>(first);
            return offset_;
        }
        return static_cast<std::int32_t>(offset_at(s));
    }

private:
    static long offset_at(std::int64_t s) { return time::to_local(time::from_unix_seconds(s)).utc_offset_seconds; }

    std::int64_t slot_ = std::numeric_limits<std::int64_t>::min();
    std::int32_t offset_ = 0;
};

// Turns a readable record's timestamp and counters into an entry; false when the timestamp is
// not RFC 3339.
bool make_entry(std::string_view timestamp, std::uint64_t in, std::uint64_t out, std::uint64_t creation,
                std::uint64_t read, OffsetCache& offsets, UsageEntry& entry) {
    const auto instant = time::parse_rfc3339(timestamp);
    if (!instant) return false;
    entry.instant = *instant;
    entry.utc_offset_seconds = offsets.offset(*instant);
    entry.input_tokens = in;
    entry.output_tokens = out;
    entry.cache_creation_tokens = creation;
    entry.cache_read_tokens = read;
    return true;
}

// Reads lines with the fast scanner and falls back to the typed reader whenever the scanner
// is unsure, so that accepted and refused lines are exactly the typed reader's.
class LineReader {
public:
    LineScanner& scanner() { return scanner_; }

    // A line the scanner has looked at; `line` is its text without the line feed.
    LineResult::Kind read(const LineScan& scan, std::string_view line, UsageEntry& entry, std::string& error) {
        if (!scan.utf8) return LineResult::Kind::BadUtf8;
        if (scan.verdict == ScanVerdict::Accepted) {
            const ScannedLine& s = scan.line;
            if (!s.has_timestamp || !s.has_usage) return LineResult::Kind::Skip;
            return make_entry(s.timestamp, s.input_tokens, s.output_tokens, s.cache_creation_tokens,
                              s.cache_read_tokens, offsets_, entry)
                       ? LineResult::Kind::Entry
                       : LineResult::Kind::Skip;
        }
        // A carriage return before the line feed is not part of the line.
        if (scan.ends_with_line_feed && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        return read_typed(line, entry, error);
    }

    LineResult::Kind read_typed(std::string_view line, UsageEntry& entry, std::string& error) {
        if (is_blank(line)) return LineResult::Kind::Skip;
        auto record = json::from_text<JsonlRecord>(line);
        if (!record.ok()) {
            error = record.error();
            return LineResult::Kind::BadJson;
        }
        if (!record->timestamp || !record->message || !record->message->usage) return LineResult::Kind::Skip;
        const JsonlUsage& u = *record->message->usage;
        return make_entry(*record->timestamp, u.input_tokens.value_or(0), u.output_tokens.value_or(0),
                          u.cache_creation_input_tokens.value_or(0), u.cache_read_input_tokens.value_or(0),
                          offsets_, entry)
                   ? LineResult::Kind::Entry
                   : LineResult::Kind::Skip;
    }

private:
    LineScanner scanner_;
    OffsetCache offsets_;
};

// Reads a transcript one line at a time, with the line counter and the warnings of the
// transcript format. Only regular files are read, through a memory mapping, which spares copying
// every byte out of the page cache; a file that reports no size (or shrinks while it is mapped)
// through a large buffer.
class FileReader {
public:
    FileReader() = default;

    void read_file(const fs::path& path, std::vector<UsageEntry>& entries) {
        // Only a regular file is read: a FIFO named *.jsonl would hold the reader waiting for a
        // writer, and a link to a device such as /dev/zero would never end.
        const std::string quoted = text::debug_quoted(path.string());
        Result<int> opened = files::open_regular(path, O_RDONLY);
        if (!opened.ok()) {
            print_line("Warning: Failed to parse " + quoted + ": Failed to open file " + quoted + ": " + opened.error());
            return;
        }
        const int fd = *opened;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_size > 0 &&
            static_cast<std::uintmax_t>(st.st_size) <= std::numeric_limits<std::size_t>::max()) {
            if (auto mapped = files::MappedFile::map(fd, static_cast<std::size_t>(st.st_size))) {
                if (read_mapped(*mapped, quoted, entries)) {
                    ::close(fd);
                    return;
                }
                // The file shrank while it was read: read it again, as it is now (mapping it left
                // the descriptor's offset at the start).
            }
        }
        read_buffered(fd, quoted, entries);
        ::close(fd);
    }

private:
    static constexpr std::size_t kInitial = std::size_t(1) << 20;

    // Reads the lines of a mapped file. Its entries and warnings are kept back until the whole
    // file is read: if pages were lost on the way (another program truncated the file), what was
    // read from the zeros standing in for them is dropped and false returned.
    bool read_mapped(files::MappedFile& file, const std::string& quoted, std::vector<UsageEntry>& entries) {
        const std::size_t first = entries.size();
        pending_.clear();
        {
            files::MappedFile::Reading reading(file);
            file.fault_in();
            std::uint64_t line_no = 0;
            const char* p = file.data();
            const char* const end = p + file.size();
            while (p != end) {
                const LineScan scan = lines_.scanner().scan_line(p, static_cast<std::size_t>(end - p), true);
                handle_line(scan, std::string_view(p, scan.length), line_no++, quoted, entries, &pending_);
                p += scan.length + (scan.ends_with_line_feed ? 1 : 0);
            }
        }
        if (file.cut_short()) {
            entries.resize(first);
            return false;
        }
        for (const auto& warning : pending_) print_line(warning);
        return true;
    }

    void read_buffered(int fd, const std::string& quoted, std::vector<UsageEntry>& entries) {
        // The buffer is made on first use: most transcripts are mapped and never need it.
        if (!buffer_) {
            buffer_.reset(new char[kInitial]);
            capacity_ = kInitial;
        }
        std::uint64_t line_no = 0;
        std::size_t filled = 0;  // bytes of data at the front of the buffer
        bool eof = false;
        while (!eof) {
            ssize_t n;
            do {
                n = ::read(fd, buffer_.get() + filled, capacity_ - filled);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                // Reading fails at the same place every time (a directory named *.jsonl, an I/O
                // error): report it once and leave the file.
                const int err = errno;
                print_line("Warning: Failed to read line " + std::to_string(line_no) + " in " + quoted + ": " +
                           text::os_error(err));
                break;
            }
            if (n == 0) eof = true;
            filled += static_cast<std::size_t>(n);

            const char* begin = buffer_.get();
            const char* p = begin;
            const char* end = begin + filled;
            while (p != end) {
                const LineScan scan = lines_.scanner().scan_line(p, static_cast<std::size_t>(end - p), eof);
                if (!scan.complete) break;  // the rest of the line is still in the file
                handle_line(scan, std::string_view(p, scan.length), line_no++, quoted, entries, nullptr);
                p += scan.length + (scan.ends_with_line_feed ? 1 : 0);
            }
            const std::size_t rest = static_cast<std::size_t>(end - p);
            if (p != begin && rest > 0) std::memmove(buffer_.get(), p, rest);
            filled = rest;
            if (filled == capacity_) grow();  // a line longer than the buffer
        }
        if (capacity_ > kInitial * 8) {
            buffer_.reset(new char[kInitial]);
            capacity_ = kInitial;
        }
    }

    void grow() {
        std::unique_ptr<char[]> bigger(new char[capacity_ * 2]);
        std::memcpy(bigger.get(), buffer_.get(), capacity_);
        buffer_ = std::move(bigger);
        capacity_ *= 2;
    }

    // Warnings go to standard output at once, or into `pending` when one is given.
    void handle_line(const LineScan& scan, std::string_view line, std::uint64_t line_no, const std::string& quoted,
                     std::vector<UsageEntry>& entries, std::vector<std::string>* pending) {
        UsageEntry entry;
        std::string warning;
        switch (lines_.read(scan, line, entry, error_)) {
            case LineResult::Kind::Entry:
                entries.push_back(entry);
                return;
            case LineResult::Kind::Skip:
                return;
            case LineResult::Kind::BadUtf8:
                warning = "Warning: Failed to read line " + std::to_string(line_no) + " in " + quoted +
                          ": stream did not contain valid UTF-8";
                break;
            case LineResult::Kind::BadJson:
                warning = "Warning: Failed to parse JSON at line " + std::to_string(line_no) + " in " + quoted + ": " +
                          error_;
                break;
        }
        if (pending != nullptr) {
            pending->push_back(std::move(warning));
        } else {
            print_line(warning);
        }
    }

    std::unique_ptr<char[]> buffer_;  // not zero-filled: every byte is read into before use
    std::size_t capacity_ = 0;
    LineReader lines_;
    std::string error_;
    std::vector<std::string> pending_;
};

// The extension as the platform's path functions see it: the text after the last dot, unless
// that dot is the name's first character.
std::string_view extension_of(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

}  // namespace

std::string format_timestamp(const time::LocalTime& t) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d", t.hour(), t.minute());
    return buf;
}

LineResult read_transcript_line(std::string_view line) {
    LineReader reader;  // fresh: its offset memory must not outlive a change of time zone
    LineResult result;
    const LineScan scan = reader.scanner().scan(line);
    result.kind = reader.read(scan, line, result.entry, result.error);
    return result;
}

Result<std::vector<UsageEntry>> JsonlParser::parse_today_sessions() {
    const auto home = env::home_dir();
    if (!home) return make_error("Failed to get home directory");
    const fs::path projects = *home / ".claude" / "projects";
    struct stat st {};
    if (::stat(projects.c_str(), &st) != 0) return std::vector<UsageEntry>{};

    const time::Date today = time::to_local(time::now()).date();
    const time::Date yesterday = time::add_days(today, -1);

    std::error_code ec;
    fs::directory_iterator outer(projects, ec);
    if (ec) return make_error("Failed to read projects directory: " + text::os_error(ec.value()));

    std::vector<fs::path> files;
    for (; outer != fs::directory_iterator(); outer.increment(ec)) {
        if (ec) break;
        const fs::path project = outer->path();
        std::error_code dir_ec;
        if (!fs::is_directory(project, dir_ec)) continue;
        fs::directory_iterator inner(project, dir_ec);
        if (dir_ec) continue;
        for (; inner != fs::directory_iterator(); inner.increment(dir_ec)) {
            if (dir_ec) break;
            const fs::path file = inner->path();
            if (extension_of(file.filename().native()) != "jsonl") continue;
            struct stat fst {};
            if (::stat(file.c_str(), &fst) != 0) continue;
            const auto mtime = time::Instant(std::chrono::seconds(fst.st_mtim.tv_sec) +
                                             std::chrono::nanoseconds(fst.st_mtim.tv_nsec));
            const time::Date day = time::to_local(mtime).date();
            if (day == today || day == yesterday) files.push_back(file);
        }
    }

    std::vector<UsageEntry> entries;
    FileReader reader;
    for (const auto& file : files) reader.read_file(file, entries);
    return entries;
}

std::vector<DataPoint> JsonlParser::aggregate_by_time_window(const std::vector<UsageEntry>& entries,
                                                            time::Instant start, time::Instant end, bool hourly) {
    const auto step = std::chrono::seconds(hourly ? 3600 : 1800);
    std::vector<DataPoint> buckets;
    // Bucket index per minute of the day of its label.
    std::array<std::int16_t, 1440> index;
    index.fill(-1);
    for (time::Instant t = start; t < end; t += step) {
        const time::LocalTime lt = time::to_local(t);
        const int key = lt.hour() * 60 + lt.minute();
        if (index[static_cast<std::size_t>(key)] >= 0) continue;
        index[static_cast<std::size_t>(key)] = static_cast<std::int16_t>(buckets.size());
        DataPoint point;
        point.timestamp = format_timestamp(lt);
        buckets.push_back(std::move(point));
    }
    for (const auto& e : entries) {
        if (e.instant < start || !(e.instant < end)) continue;
        const std::int64_t local = time::unix_seconds(e.instant) + e.utc_offset_seconds;
        const std::int64_t of_day = local - floor_div(local, 86400) * 86400;
        const int hour = static_cast<int>(of_day / 3600);
        int minute = static_cast<int>((of_day % 3600) / 60);
        minute = hourly ? 0 : (minute < 30 ? 0 : 30);
        const std::int16_t b = index[static_cast<std::size_t>(hour * 60 + minute)];
        if (b < 0) continue;
        DataPoint& point = buckets[static_cast<std::size_t>(b)];
        point.input_tokens = sat_add(point.input_tokens, e.input_tokens);
        point.output_tokens = sat_add(point.output_tokens, e.output_tokens);
        point.cache_read_tokens = sat_add(point.cache_read_tokens, e.cache_read_tokens);
        point.cache_creation_tokens = sat_add(point.cache_creation_tokens, e.cache_creation_tokens);
        const std::uint64_t all = sat_add(sat_add(e.input_tokens, e.output_tokens),
                                          sat_add(e.cache_read_tokens, e.cache_creation_tokens));
        point.total_tokens = sat_add(point.total_tokens, all);
    }
    return buckets;
}

}  // namespace tw::usage_stats
