/*
 * Turns the results of child processes and of the configuration file functions into command
 * results. An installation goes through one shared run, tries npm at most twice and calls
 * spawn_initialize_and_start only after an attempt has succeeded. The configuration is stored
 * first and the router restarted second, so a failed restart leaves the new settings on disk and
 * is still answered with ok_text, its error in the message.
 */
#include "ccr/commands.hpp"

#include "core/runtime.hpp"

#include <string>
#include <vector>

#include "ccr/config_file.hpp"
#include "ccr/process_control.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/shared_runs.hpp"

namespace tw::ccr {

namespace {

// A case-sensitive substring search in which one match is enough for the forced retry: "npm ERR!
// code EACCES" matches, while "Permission denied" with a capital P does not by itself.
bool has_retry_marker(std::string_view err) {
    for (std::string_view marker : {"EACCES", "EEXIST", "permission denied", "_cacache"}) {
        if (err.find(marker) != std::string_view::npos) return true;
    }
    return false;
}

// One installation with npm, from the first attempt to the outcome.
CommandResult run_installation() {
    const std::string package(kRouterPackage);
    log::info(log::kCcr, "Starting CCR installation...");

    auto first = process::run("npm", {"install", "-g", package});
    if (!first.ok()) return make_error("Failed to execute npm: " + first.error());
    if (first->success()) {
        log::info(log::kCcr, "CCR installed successfully on first attempt");
        spawn_initialize_and_start();
        return ok_text("CCR installation completed");
    }

    const std::string first_err = decoded(first->err);
    log::warn(log::kCcr, "First installation attempt failed: " + first_err);
    if (!has_retry_marker(first_err)) return make_error("Failed to install ccr: " + first_err);

    log::info(log::kCcr, "Detected npm cache/permission error, attempting to fix...");
    // A failed cleaning is only logged; the forced retry below runs either way.
    if (Status cleaned = clean_npm_cache(); cleaned.ok()) {
        log::info(log::kCcr, "npm cache cleaned successfully");
    } else {
        log::warn(log::kCcr, "Failed to clean npm cache: " + cleaned.error());
    }

    log::info(log::kCcr, "Retrying installation with --force flag...");
    auto retry = process::run("npm", {"install", "-g", package, "--force"});
    if (!retry.ok()) return make_error("Failed to execute npm retry: " + retry.error());
    if (!retry->success()) return make_error(install_retry_failure_text(decoded(retry->err)));

    log::info(log::kCcr, "CCR installed successfully on retry");
    spawn_initialize_and_start();
    return ok_text("CCR installation completed (after cache cleanup)");
}

// Two global npm installs of one package at once would race on the same directories, so a call
// that finds an installation running waits for it and shares its outcome instead of starting
// another; a call after it ended installs again.
SharedRuns<CommandResult>& installs() {
    static SharedRuns<CommandResult> runs;
    return runs;
}

}  // namespace

// A `which` that ran but found nothing answers false; only a failure of process::run is an error.
CommandResult check_ccr_installed(const CommandArgs&) {
    auto out = process::run("which", {"ccr"});
    if (!out.ok()) return make_error("Failed to check ccr: " + out.error());
    return ok_bool(out->success());
}

CommandResult install_ccr(const CommandArgs&) {
    return installs().run("install", run_installation, [] {
        log::info(log::kCcr, "CCR installation already in progress, waiting for it to finish...");
    });
}

// args is taken by value so that the coroutine's frame owns it across the suspension at co_await.
boost::asio::awaitable<CommandResult> setup_ccr_config_async(CommandArgs args) {
    const auto provider_key = required_arg<std::string>(args, "openrouterApiKey");
    const auto base_url = required_arg<std::string>(args, "openrouterBaseUrl");

    // Lives for the whole coroutine, as its note is appended to all three outcomes, the failure
    // included.
    files::CopyKeeper kept(log::kCcr);
    // Content that reads neither as JSON nor as JSON5 makes this fail, and the router is then not
    // restarted.
    auto stored = setup_ccr_config_internal(provider_key, base_url, kept);
    if (!stored.ok()) co_return make_error(stored.error() + kept.note());

    Status restarted = co_await restart_ccr();
    if (!restarted.ok()) {
        co_return ok_text("CCR configuration saved, but restart failed: " + restarted.error() + kept.note());
    }
    co_return ok_text("CCR configuration saved and service restarted successfully" + kept.note());
}

CommandResult setup_ccr_config(const CommandArgs& args) {
    return runtime::block_on(setup_ccr_config_async(args));
}

CommandResult read_ccr_config(const CommandArgs&) {
    // Picks the overload without parameters from config_file, so this is not a recursive call.
    auto config = read_ccr_config();
    if (!config.ok()) return std::move(config).take_error();
    return ok_json(*config);
}

}  // namespace tw::ccr
