#include "app/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "api_config/commands.hpp"
#include "ccr/commands.hpp"
#include "claude/commands.hpp"
#include "core/runtime.hpp"
#include "app/system_info.hpp"
#include "logger/commands.hpp"
#include "notification/commands.hpp"
#include "screenshot/commands.hpp"
#include "usage_stats/commands.hpp"

namespace tw::app {

namespace {

constexpr RunsOn kMain = RunsOn::MainThread;
constexpr RunsOn kTask = RunsOn::Task;
constexpr RunsOn kWaits = RunsOn::BlockingTask;

// Only the four commands that read memory or one small file run on the main thread; everything
// that starts a child process, waits or writes a file runs as a task. Those that wait for a child
// process (ccusage, npm, which, the terminal's start once PATH is imported, the area selection)
// run on the blocking threads; the two coroutines that restart the router hand those runs there
// themselves.
constexpr auto kTable = std::to_array<CommandEntry>({
    {"get_usage_stats", kWaits, &tw::usage_stats::get_usage_stats},
    {"get_multiple_usage_stats", kWaits, &tw::usage_stats::get_multiple_usage_stats},
    {"clear_usage_cache", kTask, &tw::usage_stats::clear_usage_cache},
    {"get_cache_status", kTask, &tw::usage_stats::get_cache_status},
    {"get_yearly_usage_stats", kWaits, &tw::usage_stats::get_yearly_usage_stats},
    {"check_ccr_installed", kWaits, &tw::ccr::check_ccr_installed},
    {"install_ccr", kWaits, &tw::ccr::install_ccr},
    {"setup_ccr_config", kTask, &tw::ccr::setup_ccr_config, &tw::ccr::setup_ccr_config_async},
    {"read_ccr_config", kTask, &tw::ccr::read_ccr_config},
    {"update_claude_settings_for_ccr", kTask, &tw::api_config::update_claude_settings_for_ccr,
     &tw::api_config::update_claude_settings_for_ccr_async},
    {"switch_to_claude_official_mode", kTask, &tw::api_config::switch_to_claude_official_mode},
    {"save_api_config_to_claude", kTask, &tw::api_config::save_api_config_to_claude},
    {"launch_claude_code", kWaits, &tw::claude::launch_claude_code},
    {"setup_notification_hook", kTask, &tw::notification::setup_notification_hook},
    {"setup_task_completion_hook", kTask, &tw::notification::setup_task_completion_hook},
    {"check_notification_hook_enabled", kMain, &tw::notification::check_notification_hook_enabled},
    {"check_task_completion_hook_enabled", kMain,
     &tw::notification::check_task_completion_hook_enabled},
    {"get_notification_port", kMain, &get_notification_port},
    {"get_simple_system_info", kMain, &get_simple_system_info},
    {"read_logs", kTask, &tw::logger::read_logs},
    {"get_log_info", kTask, &tw::logger::get_log_info},
    {"clear_logs", kTask, &tw::logger::clear_logs},
    {"export_logs", kTask, &tw::logger::export_logs},
    {"take_screenshot", kWaits, &tw::screenshot::take_screenshot},
});

tw::CommandResult run_guarded(CommandBody body, const tw::CommandArgs& args) {
    return tw::guard_command([&] { return body(args); });
}

}  // namespace

std::span<const CommandEntry> command_table() { return kTable; }

const std::vector<std::string_view>& command_names() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> v;
        v.reserve(kTable.size());
        for (const CommandEntry& e : kTable) v.push_back(e.name);
        return v;
    }();
    return names;
}

bool dispatch_with(std::span<const CommandEntry> table, CommandRequest& request) {
    // std::string_view equality compares every byte, embedded NULs included.
    const std::string_view name(request.name);
    const auto entry = std::find_if(table.begin(), table.end(),
                                    [&](const CommandEntry& e) { return e.name == name; });
    if (entry == table.end()) return false;

    const CommandBody body = entry->body;
    if (entry->runs_on == RunsOn::MainThread) {
        request.respond(run_guarded(body, request.args));
        return true;
    }

    auto owned = std::make_shared<CommandRequest>(std::move(request));
    try {
        if (const AsyncCommandBody async_body = entry->async_body) {
            tw::runtime::spawn([owned, async_body]() -> boost::asio::awaitable<void> {
                std::optional<tw::CommandResult> result;
                try {
                    result.emplace(co_await async_body(owned->args));
                } catch (...) {
                    // The same answers as for a plain body, an argument error's text included.
                    const std::exception_ptr failure = std::current_exception();
                    result.emplace(tw::guard_command([&]() -> tw::CommandResult {
                        std::rethrow_exception(failure);
                    }));
                }
                owned->respond(std::move(*result));
            });
        } else if (entry->runs_on == RunsOn::BlockingTask) {
            tw::runtime::spawn_blocking([owned, body] { owned->respond(run_guarded(body, owned->args)); });
        } else {
            tw::runtime::spawn([owned, body] { owned->respond(run_guarded(body, owned->args)); });
        }
    } catch (const std::exception& e) {
        // The task never started: answer here so the page is not left waiting.
        owned->respond(tw::Error{std::string("internal error: the command could not be started: ") +
                                 e.what()});
    }
    return true;
}

bool dispatch(CommandRequest& request) { return dispatch_with(command_table(), request); }

}  // namespace tw::app
