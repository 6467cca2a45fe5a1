#include "platform/log_setup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/files.hpp"
#include "core/json.hpp"
#include "platform/ipc.hpp"

namespace tw::platform {

namespace fs = std::filesystem;

namespace {
std::string os_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// Whether `file` is a symbolic link that leads to no place where a file can be opened or made: a
// loop (or a chain too long to follow), or a target whose folder is missing or is not a folder.
// A link to a file not made yet in an existing folder leads somewhere (opening it for appending
// creates the file), and so does any link whose target the system can find.
bool unresolvable_link(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    if (::stat(file.c_str(), &st) == 0) return false;
    if (errno == ELOOP || errno == ENOTDIR) return true;
    if (errno != ENOENT) return false;
    // Nothing at the end of the chain: follow it to its last name and look at that name's folder.
    fs::path at = file;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(at, ec);
        if (ec) break;  // `at` is no link (any more): the last name
        at = target.is_absolute() ? target : at.parent_path() / target;
    }
    const fs::path folder = at.parent_path();
    return ::stat(folder.empty() ? "." : folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

// Whether what stands at the log file's path keeps it from serving as the log file: something
// other than a regular file (links followed), or a link that leads nowhere.
bool unusable_as_file(const fs::path& file) { return tw::files::not_regular(file) || unresolvable_link(file); }
}  // namespace

tw::Status prepare_log_file(const fs::path& file, std::uintmax_t size_limit) {
    std::error_code ec;
    const fs::path dir = file.parent_path();
    if (!dir.empty()) {
        fs::create_directories(dir, ec);
        if (ec) {
            return tw::Error{"failed to create the log directory " + dir.string() + ": " + os_text(ec)};
        }
    }
    // Something other than a regular file at the log file's name (a FIFO, a directory, a link
    // that leads nowhere) has no size to go by and is never deleted; install_logging then logs to
    // standard error instead.
    if (unusable_as_file(file)) return {};
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return {};
        return tw::Error{"failed to read the size of the log file " + file.string() + ": " + os_text(ec)};
    }
    if (size > size_limit) {
        fs::remove(file, ec);
        if (ec) {
            return tw::Error{"failed to delete the oversized log file " + file.string() + ": " + os_text(ec)};
        }
    }
    return {};
}

std::string log_event_payload(const tw::log::Record& record) {
    std::string out = "{\"message\":";
    tw::json::append_quoted(out, tw::log::format_line(record));
    out += ",\"level\":";
    out += std::to_string(static_cast<int>(record.level));
    out += '}';
    return out;
}

tw::log::Sink page_sink(std::weak_ptr<PageSink> page) {
    return [page = std::move(page)](const tw::log::Record& record) {
        if (auto p = page.lock()) p->emit("log://log", log_event_payload(record));
    };
}

tw::Status install_logging(const fs::path& file, std::uintmax_t size_limit,
                           std::weak_ptr<PageSink> page) {
    if (auto st = prepare_log_file(file, size_limit); !st.ok()) return st;
    auto sink = tw::log::open_file_sink(file.string());
    if (!sink.ok()) {
        // A FIFO, a directory, a device or a link that leads nowhere (a loop, a target in a
        // missing folder) where the log file belongs is no reason to refuse to start: the records
        // that would go to the file go to standard error, and one line there says why. Any other
        // failure to open the file (no permission, say) stops the start.
        if (!unusable_as_file(file)) {
            return tw::Error{"failed to open the log file " + file.string() + ": " + sink.error()};
        }
        std::fprintf(stderr, "Logging to standard error instead of the log file %s: %s\n", file.c_str(),
                     sink.error().c_str());
        sink = tw::log::stderr_sink();
    }
    tw::log::set_max_level(tw::log::Level::Info);
    tw::log::add_sink(tw::log::stdout_sink());
    tw::log::add_sink(std::move(sink).value());
    tw::log::add_sink(page_sink(std::move(page)));
    return {};
}

}  // namespace tw::platform
