// The router as a program: installing it with npm, starting it once after an installation,
// restarting it (freeing its port when the old service would not stop).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>  // Asio's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace tw::ccr {

// The router's package with the major version this program drives: the 2.x line keeps its
// configuration in config.json and has `ccr restart`; 3.x is a different program. Installing this
// range over a 3.x router replaces it.
inline constexpr std::string_view kRouterPackage = "@musistudio/claude-code-router@2";
// The router's fixed port; freed before the second restart attempt.
inline constexpr std::uint16_t kRouterPort = 34560;
// What `ccr restart` prints when it could not stop the previous service.
inline constexpr std::string_view kStopFailureText = "Service was not running or failed to stop";

// Standard output or standard error of a run, decoded as UTF-8 (invalid sequences replaced).
std::string decoded(std::string_view bytes);

// The error text of an installation whose retry failed too.
std::string install_retry_failure_text(std::string_view retry_stderr);

// `npm cache clean --force`. Errors: "Failed to execute npm cache clean: DESCRIPTION", or npm's
// standard error alone when it exits with a non-zero code.
Status clean_npm_cache();

// Ends (kill -9) every process that `lsof -ti :PORT` lists. Only positive decimal process ids
// reach kill; anything else in lsof's output is skipped with a warning.
Status kill_process_on_port(std::uint16_t port);

// `ccr restart`; when the old service failed to stop: frees the router's port, waits 500 ms on a
// timer and runs `ccr restart` once more. The child runs happen on the runtime's blocking
// threads; the coroutine holds no thread while it waits for them.
boost::asio::awaitable<Status> restart_ccr();

// The router start task: writes the configuration from the template, then runs `ccr start`.
// Outcomes go to the log only.
void initialize_and_start();

// Starts initialize_and_start on the runtime's blocking threads and returns at once.
void spawn_initialize_and_start();

}  // namespace tw::ccr
