#include "logger/log_text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "core/files.hpp"
#include "core/text.hpp"

namespace tw::logger::logtext {

namespace {

constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// Number of bytes at the end of s that start a multi-byte sequence whose remaining bytes have
// not been read yet. Those bytes are checked together with the next chunk.
std::size_t incomplete_tail(std::string_view s) {
    const std::size_t n = s.size();
    for (std::size_t i = 1; i <= 3 && i <= n; ++i) {
        const auto b = static_cast<unsigned char>(s[n - i]);
        if ((b & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead
        const std::size_t want = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        return want > i ? i : 0;
    }
    return 0;
}

// Closes the descriptor on every way out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

tw::Result<Scan> scan_file(const std::filesystem::path& path, std::uint64_t keep,
                           std::size_t chunk_size) {
    if (chunk_size == 0) chunk_size = kDefaultChunk;
    Fd file;
    tw::Result<int> opened = tw::files::open_regular(path, O_RDONLY);
    if (!opened.ok()) return std::move(opened).take_error();
    file.fd = *opened;

    Scan scan;
    std::string carry;         // incomplete UTF-8 sequence from the previous chunk
    std::string line;          // the line being read (only kept when lines are wanted)
    bool line_started = false; // bytes seen since the last line feed
    std::vector<char> buf(chunk_size);

    // ended_by_lf: a carriage return right before the line feed is not part of the line; the
    // last line of a text without a final line feed keeps all its bytes.
    auto finish_line = [&](bool ended_by_lf) {
        ++scan.line_count;
        if (keep == 0) return;
        if (ended_by_lf && !line.empty() && line.back() == '\r') line.pop_back();
        scan.tail.push_back(std::move(line));
        if (scan.tail.size() > keep) scan.tail.pop_front();
        line.clear();
    };

    for (;;) {
        ssize_t got = ::read(file.fd, buf.data(), buf.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return tw::Error{tw::text::os_error(errno)};
        }
        if (got == 0) break;
        std::string_view chunk(buf.data(), static_cast<std::size_t>(got));

        // UTF-8: check everything up to the last complete sequence; carry the rest over.
        std::string checked = carry;
        checked.append(chunk);
        const std::size_t tail = incomplete_tail(checked);
        if (!tw::text::is_valid_utf8(std::string_view(checked).substr(0, checked.size() - tail))) {
            return tw::Error{std::string(kInvalidUtf8)};
        }
        carry.assign(checked, checked.size() - tail, tail);

        // Lines: a line feed never occurs inside a multi-byte sequence, so the raw bytes can be
        // split independently of the UTF-8 check.
        std::size_t start = 0;
        while (start < chunk.size()) {
            const std::size_t lf = chunk.find('\n', start);
            const std::size_t end = lf == std::string_view::npos ? chunk.size() : lf;
            if (keep != 0) line.append(chunk.substr(start, end - start));
            if (end > start) line_started = true;
            if (lf == std::string_view::npos) break;
            finish_line(true);
            line_started = false;
            start = lf + 1;
        }
    }
    if (!carry.empty()) return tw::Error{std::string(kInvalidUtf8)};
    if (line_started) finish_line(false);
    return scan;
}

std::string join_lines(const std::deque<std::string>& lines) {
    std::string out;
    std::size_t total = 0;
    for (const auto& l : lines) total += l.size() + 1;
    out.reserve(total);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != 0) out.push_back('\n');
        out.append(lines[i]);
    }
    return out;
}

}  // namespace tw::logger::logtext
