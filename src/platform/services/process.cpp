// The process service: the page restarts the application (after an update) or ends it.
#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "platform/services/services.hpp"

namespace tw::platform::services {

tw::Result<std::filesystem::path> running_executable() {
    // The static runs the lookup once and keeps its outcome for the life of the process, an error
    // as well as a path.
    static const tw::Result<std::filesystem::path> path = []() -> tw::Result<std::filesystem::path> {
        std::error_code ec;
        std::string p = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        if (ec) {
            return tw::Error{"failed to locate the running program: " + tw::text::os_error(ec.value())};
        }
        constexpr std::string_view deleted = " (deleted)";
        // For example, "/opt/app (deleted)" becomes "/opt/app", the path where the replacement
        // file now sits.
        if (p.ends_with(deleted)) p.resize(p.size() - deleted.size());
        return std::filesystem::path(p);
    }();
    return path;
}

tw::Status restart_process() {
    std::vector<std::string> args;
    {
        // The kernel ends each argument with a NUL, so "app\0--x\0" is split at 3 and 7 into "app"
        // and "--x", and the loop stops at start 8. Empty arguments are kept.
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t end = all.find('\0', start);
            if (end == std::string::npos) end = all.size();
            args.push_back(all.substr(start, end - start));
            start = end + 1;
        }
    }
    if (args.empty()) return tw::Error{"failed to restart: the program's arguments cannot be read"};
    std::vector<char*> argv;
    // These pointers refer to the strings in args, which must stay unchanged until execv.
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    // execv discards unwritten stdio buffers, so they are flushed while this program still runs.
    std::fflush(nullptr);
    // The new program must not inherit descriptors such as the hook receiver's listening socket.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Fallback when close_range refuses the call. Descriptors are marked, not closed, so they
        // keep working here if execv fails; numbers that are not open fail F_GETFD and are
        // skipped.
        for (int fd = 3; fd < 65536; ++fd) {
            int flags = fcntl(fd, F_GETFD);
            if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    // The path, not /proc/self/exe: after an update that link leads to the replaced (old) file.
    auto program = running_executable();
    if (!program.ok()) return tw::Error{"failed to restart: " + program.error()};
    // On success this never returns: the process keeps its id and environment.
    execv(program->c_str(), argv.data());
    return tw::Error{"failed to restart: " + tw::text::os_error(errno)};
}

void add_process_service(App& app) {
    App* a = &app;
    app.services().add_sync("process|restart", [](const ServiceCall&) {
        auto st = restart_process();
        // Reached only when the restart failed, so the page gets an answer only in that case.
        return tw::CommandResult(tw::Error{st.error()});
    });
    app.services().add_sync("process|exit", [a](const ServiceCall& call) {
        auto code = tw::optional_arg<std::int64_t>(call.args, "code").value_or(0);
        a->quit(static_cast<int>(code));
        return tw::ok_null();
    });
}

}  // namespace tw::platform::services
