#include "platform/log_setup.hpp"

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
    // Something other than a regular file at the log file's name (a FIFO, a directory) has no
    // size to go by and is never deleted; install_logging then logs to standard error instead.
    if (tw::files::not_regular(file)) return {};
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
        // A FIFO, a directory or a device where the log file belongs is no reason to refuse to
        // start: the records that would go to the file go to standard error, and one line there
        // says why. Any other failure to open the file stops the start.
        if (!tw::files::not_regular(file)) {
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
