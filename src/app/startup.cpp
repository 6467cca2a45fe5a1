#include "app/startup.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "core/env.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace tw::app {

namespace {

// Interactive shells may print greetings or prompts; only what lies between the markers counts.
constexpr std::string_view kMarker = "__TIDEWICK_SHELL_ENV__";

// The marker is printed from two halves: a shell that exports `_` (the last argument of the
// previous command, as an interactive dash does) must not carry the whole marker into the
// environment that is printed between the two.
std::string env_command() {
    const std::string_view m(kMarker);
    const std::string halves = "'" + std::string(m.substr(0, m.size() / 2)) + "' '" +
                               std::string(m.substr(m.size() / 2)) + "'";
    return "printf '%s%s' " + halves + "; env -0; printf '%s%s' " + halves + "; exit";
}

}  // namespace

std::optional<std::string> path_from_shell_output(std::string_view output) {
    std::size_t begin = output.find(kMarker);
    if (begin == std::string_view::npos) return std::nullopt;
    begin += kMarker.size();
    // The environment ends at the last marker; a value inside it may hold the marker's text.
    std::size_t end = output.rfind(kMarker);
    if (end < begin) return std::nullopt;
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view env = output.substr(begin, end - begin);
    std::optional<std::string> path;
    std::size_t pos = 0;
    while (pos < env.size()) {
        std::size_t stop = env.find('\0', pos);
        if (stop == std::string_view::npos) stop = env.size();
        std::string_view entry = env.substr(pos, stop - pos);
        if (entry.substr(0, 5) == "PATH=") path = std::string(entry.substr(5));
        pos = stop + 1;
    }
    return path;
}

std::optional<std::string> login_shell_path(const std::string& shell,
                                            const std::optional<std::filesystem::path>& home,
                                            std::chrono::milliseconds timeout) {
    tw::process::Options options;
    options.env["DISABLE_AUTO_UPDATE"] = "true";
    if (home) options.cwd = home->string();
    options.timeout = timeout;
    options.during_path_import = true;
    auto out = tw::process::run(shell, {"-ilc", env_command()}, options);
    if (!out.ok() || !out->success()) return std::nullopt;
    return path_from_shell_output(out->out);
}

void import_login_shell_path() {
    const char* shell_env = std::getenv("SHELL");
    const std::string shell = shell_env != nullptr ? shell_env : "/bin/zsh";
    auto home = tw::env::home_dir();
    tw::env::start_path_import([shell, home] { return login_shell_path(shell, home); });
}

tw::Status run_on_startup_thread(std::size_t stack_bytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread{};
    if (rc == 0) {
        rc = pthread_create(
            &thread, &attr,
            [](void* data) -> void* {
                (*static_cast<const std::function<void()>*>(data))();
                return nullptr;
            },
            const_cast<std::function<void()>*>(&fn));
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) return tw::Error{"unable to create thread with 8MiB stack: " + tw::text::os_error(rc)};
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace tw::app
