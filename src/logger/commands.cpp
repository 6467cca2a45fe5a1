#include "logger/commands.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "logger/log_paths.hpp"
#include "logger/log_text.hpp"

namespace tw::logger {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoLogFile = "日志文件不存在";
constexpr std::string_view kCleared = "日志已清空";
constexpr std::string_view kExportedTo = "日志已导出到: ";

// The file exists when the file system can report its metadata; any failure counts as missing.
bool log_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Writes all of data to fd; errno text on failure.
tw::Status write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tw::Error{tw::text::os_error(errno)};
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Copies the bytes of from into to, creating to or replacing its content. Both must be regular
// files (a FIFO at either end would hold the command for good). A target that is the log file
// itself (same file, perhaps by another name or a link) already holds those bytes and is left
// alone: truncating it would wipe the log.
tw::Status copy_bytes(const fs::path& from, const std::string& to) {
    // A NUL inside the text would silently cut the path short at the system call.
    if (to.find('\0') != std::string::npos) {
        return tw::Error{"file name contained an unexpected NUL byte"};
    }
    Fd in;
    tw::Result<int> source = tw::files::open_regular(from, O_RDONLY);
    if (!source.ok()) return std::move(source).take_error();
    in.fd = *source;
    struct stat src {};
    if (::fstat(in.fd, &src) != 0) return tw::Error{tw::text::os_error(errno)};

    Fd out;
    tw::Result<int> target = tw::files::open_regular(to, O_WRONLY | O_CREAT, 0644);
    if (!target.ok()) return std::move(target).take_error();
    out.fd = *target;
    struct stat dst {};
    if (::fstat(out.fd, &dst) != 0) return tw::Error{tw::text::os_error(errno)};
    if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) return {};
    if (::ftruncate(out.fd, 0) != 0) return tw::Error{tw::text::os_error(errno)};

    std::vector<char> buf(64 * 1024);
    for (;;) {
        ssize_t got = ::read(in.fd, buf.data(), buf.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return tw::Error{tw::text::os_error(errno)};
        }
        if (got == 0) break;
        tw::Status w = write_all(out.fd, buf.data(), static_cast<std::size_t>(got));
        if (!w.ok()) return w;
    }
    if (::close(out.fd) != 0) {
        out.fd = -1;
        return tw::Error{tw::text::os_error(errno)};
    }
    out.fd = -1;
    return {};
}

}  // namespace

tw::CommandResult read_logs(const tw::CommandArgs& args) {
    const std::optional<std::uint64_t> lines = tw::optional_arg<std::uint64_t>(args, "lines");

    tw::Result<fs::path> path = log_file_path();
    if (!path.ok()) return std::move(path).take_error();
    if (!log_exists(*path)) return tw::ok_text(kNoLogFile);

    if (!lines) {
        tw::Result<std::string> text = tw::files::read_utf8(*path);
        if (!text.ok()) return tw::Error{"Failed to read log file: " + text.error()};
        return tw::ok_text(*text);
    }
    // Only the wanted lines are kept while the file is streamed; the whole file is still checked
    // for valid UTF-8, so the answer does not depend on how many lines were asked for.
    tw::Result<logtext::Scan> scan = logtext::scan_file(*path, *lines);
    if (!scan.ok()) return tw::Error{"Failed to read log file: " + scan.error()};
    return tw::ok_text(logtext::join_lines(scan->tail));
}

tw::CommandResult get_log_info(const tw::CommandArgs& /*args*/) {
    tw::Result<fs::path> path = log_file_path();
    if (!path.ok()) return std::move(path).take_error();

    LogInfo info;
    info.path = tw::text::lossy_utf8(path->native());
    if (!log_exists(*path)) return tw::ok_json(info);

    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
        return tw::Error{"Failed to get log file metadata: " + tw::text::os_error(errno)};
    }
    info.size = static_cast<std::uint64_t>(st.st_size);

    tw::Result<logtext::Scan> scan = logtext::scan_file(*path, 0);
    if (!scan.ok()) return tw::Error{"Failed to read log file: " + scan.error()};
    info.lines = scan->line_count;
    info.exists = true;
    return tw::ok_json(info);
}

tw::CommandResult clear_logs(const tw::CommandArgs& /*args*/) {
    tw::Result<fs::path> path = log_file_path();
    if (!path.ok()) return std::move(path).take_error();
    if (!log_exists(*path)) return tw::ok_text(kNoLogFile);

    // Only a regular file is emptied.
    if (auto why = tw::files::not_regular(*path)) return tw::Error{"Failed to clear log file: " + *why};
    // truncate(2) keeps the file (same inode, same permissions) and never creates one, even if
    // the file vanished since the check above.
    if (::truncate(path->c_str(), 0) != 0) {
        return tw::Error{"Failed to clear log file: " + tw::text::os_error(errno)};
    }
    tw::log::info(tw::log::kLogger, "Log file cleared");
    return tw::ok_text(kCleared);
}

tw::CommandResult export_logs(const tw::CommandArgs& args) {
    const std::string target = tw::required_arg<std::string>(args, "targetPath");

    tw::Result<fs::path> path = log_file_path();
    if (!path.ok()) return std::move(path).take_error();
    if (!log_exists(*path)) return tw::Error{std::string(kNoLogFile)};

    tw::Status copied = copy_bytes(*path, target);
    if (!copied.ok()) return tw::Error{"Failed to export log file: " + copied.error()};

    tw::log::info(tw::log::kLogger, "Log file exported to: " + target);
    return tw::ok_text(std::string(kExportedTo) + target);
}

}  // namespace tw::logger
