/*
 * Runs npm, lsof, kill and ccr as child processes and keeps two outcomes apart: a program that
 * could not be run, reported with the process layer's error, and one that ran but exited with a
 * failure, judged case by case from its exit status. A restart is a coroutine that hands each
 * blocking step to other threads and turns to the port only after the first attempt printed the
 * stop-failure text. The start task has no caller to answer, so its errors end in the log.
 */
#include "ccr/process_control.hpp"

#include <chrono>
#include <climits>
#include <exception>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "ccr/config_file.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"

namespace tw::ccr {

namespace {

constexpr auto kRestartRetryDelay = std::chrono::milliseconds(500);

// An ok result means only that the program ran; callers must still look at success() for its exit
// status.
Result<process::Output> run(const std::string& program, std::vector<std::string> args) {
    return process::run(program, args);
}

std::string trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    // A first non-space character exists here, so a last one does too and the length cannot wrap:
    // " 42\n" gives first 1, last 2 and a length of 2.
    const auto last = s.find_last_not_of(kSpace);
    return std::string(s.substr(first, last - first + 1));
}

// A process id as kill must receive it: decimal digits only, greater than zero and within the
// range of pid_t. "0" and "-1" would address the whole process group or every process.
bool is_process_id(std::string_view s) {
    // INT_MAX, 2147483647, has ten digits. The length limit also keeps value below 10^10, so the
    // sum cannot overflow; 2147483648 passes here and is turned away by the final range test.
    if (s.empty() || s.size() > 10) return false;
    unsigned long long value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value > 0 && value <= static_cast<unsigned long long>(INT_MAX);
}

}  // namespace

std::string decoded(std::string_view bytes) { return text::lossy_utf8(bytes); }

std::string install_retry_failure_text(std::string_view retry_stderr) {
    std::string text = "Failed to install CCR after retry.\n\nError: ";
    text += retry_stderr;
    // Adjacent literals join before + is applied, so each + has a std::string on one side; a bare
    // string_view would not compile here.
    text +=
        "\n\nPlease try manually:\n"
        "1. Clean npm cache: npm cache clean --force\n"
        "2. Install CCR: npm install -g " + std::string(kRouterPackage) + " --force\n"
        "3. If permission denied, try: sudo npm install -g " + std::string(kRouterPackage);
    return text;
}

Status clean_npm_cache() {
    log::debug(log::kCcr, "Executing: npm cache clean --force");
    auto out = run("npm", {"cache", "clean", "--force"});
    if (!out.ok()) return make_error("Failed to execute npm cache clean: " + out.error());
    if (!out->success()) return make_error(decoded(out->err));
    return Status::success();
}

Status kill_process_on_port(std::uint16_t port) {
    const std::string port_text = std::to_string(port);
    // With -t lsof prints bare process ids, one to a line, which the splitting below relies on.
    auto out = run("lsof", {"-ti", ":" + port_text});
    if (!out.ok()) return make_error("Failed to execute lsof: " + out.error());
    // lsof exits with a non-zero code when nothing matches, so this outcome counts as a free port
    // and not as an error.
    if (!out->success()) {
        log::warn(log::kCcr, "No process found on port " + port_text);
        return Status::success();
    }

    // Trimming first removes the final line feed, so "812\n815\n" splits into 812 and 815 with no
    // empty line after them, and blank output yields no lines.
    const std::string listing = trim(decoded(out->out));
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < listing.size();) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    if (lines.empty()) {
        log::warn(log::kCcr, "No process found on port " + port_text);
        return Status::success();
    }

    for (const std::string& line : lines) {
        const std::string pid = trim(line);
        if (pid.empty()) continue;
        if (!is_process_id(pid)) {
            log::warn(log::kCcr, "Failed to kill process " + pid + ": not a process id");
            continue;
        }
        log::info(log::kCcr, "Killing process " + pid + " on port " + port_text);
        auto killed = run("kill", {"-9", pid});
        // A kill that cannot be run ends the loop, since the next id would need the same program.
        // A kill that ran and failed, for example because the process had already gone, is only
        // logged, and the remaining ids still get their turn.
        if (!killed.ok()) return make_error("Failed to kill process " + pid + ": " + killed.error());
        if (!killed->success()) {
            log::warn(log::kCcr, "Failed to kill process " + pid + ": " + decoded(killed->err));
            continue;
        }
        log::info(log::kCcr, "Successfully killed process " + pid);
    }
    return Status::success();
}

boost::asio::awaitable<Status> restart_ccr() {
    // Every child run goes to the blocking threads: the coroutine's own thread serves other work
    // while `ccr restart`, lsof or kill run.
    auto first = co_await runtime::run_blocking([] { return run("ccr", {"restart"}); });
    if (!first.ok()) co_return make_error("Failed to execute ccr restart: " + first.error());
    // The exit status is judged before the text: a restart that exits with a failure is returned
    // at once, and only a clean exit that carries the stop-failure text leads to the second
    // attempt.
    if (!first->success()) co_return make_error("CCR restart failed: " + decoded(first->err));

    // The stop-failure text may be split between the two streams, so they are searched joined.
    const std::string joined = decoded(first->out) + decoded(first->err);
    if (joined.find(kStopFailureText) == std::string::npos) {
        log::info(log::kCcr, "CCR restarted successfully");
        co_return Status::success();
    }

    log::warn(log::kCcr, "CCR restart showed service stop failure, attempting to kill port 34560 process");
    // Finding no process on the port is a success here, so the retry still follows; only an lsof
    // or kill that could not be run ends the restart.
    if (Status freed = co_await runtime::run_blocking([] { return kill_process_on_port(kRouterPort); });
        !freed.ok()) {
        co_return freed;
    }

    // kill returns once the signal is sent, not once the process is gone; the pause gives the
    // system time to release the port.
    co_await runtime::sleep_for(kRestartRetryDelay);

    log::info(log::kCcr, "Retrying ccr restart after killing process...");
    auto second = co_await runtime::run_blocking([] { return run("ccr", {"restart"}); });
    if (!second.ok()) co_return make_error("Failed to execute ccr restart retry: " + second.error());
    // The output is not searched for the stop-failure text again, so there is at most one retry.
    if (!second->success()) co_return make_error("CCR restart failed after retry: " + decoded(second->err));
    log::info(log::kCcr, "CCR restarted successfully after retry");
    co_return Status::success();
}

void initialize_and_start() {
    // Without its configuration in place the router is not started.
    if (Status initialized = initialize_ccr_config(); !initialized.ok()) {
        log::error(log::kCcr, "Failed to initialize ccr: " + initialized.error());
        return;
    }
    // `ccr start` is the router itself, serving in the foreground until it is stopped: it is
    // waited for like any command, but keeps running after the program.
    auto started = process::run("ccr", {"start"}, process::Options{.outlives_program = true});
    if (!started.ok()) {
        log::error(log::kCcr, "Failed to start ccr: " + started.error());
    } else if (!started->success()) {
        log::error(log::kCcr, "Failed to start ccr: " + decoded(started->err));
    } else {
        log::info(log::kCcr, "CCR started successfully");
    }
}

// The catch covers only handing the task over; once it runs, initialize_and_start logs its own
// failures.
void spawn_initialize_and_start() {
    // The task waits for `ccr start`: it runs on the blocking threads.
    try {
        runtime::spawn_blocking(initialize_and_start);
    } catch (const std::exception& e) {
        // The installation itself succeeded; only the start is missing.
        log::error(log::kCcr, std::string("Failed to start ccr: the start task could not be started: ") + e.what());
    }
}

}  // namespace tw::ccr
