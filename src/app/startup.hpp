// The start-up steps of the application that can be run and tested on their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tw::app {

// The stack of the start-up thread that builds the application context.
inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// Asks the login shell for its PATH: runs `shell -ilc <command>` with DISABLE_AUTO_UPDATE=true,
// in `home` when given, where the command prints the environment between two markers. Returns
// the PATH when the shell exits with status 0 and its environment has one; nullopt otherwise
// (the shell cannot be started, fails, times out or names no PATH).
std::optional<std::string> login_shell_path(const std::string& shell,
                                            const std::optional<std::filesystem::path>& home,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(15));

// The PATH in the output of the command that login_shell_path runs; nullopt when absent.
std::optional<std::string> path_from_shell_output(std::string_view output);

// Step 1 of the start: the shell named by SHELL (else /bin/zsh) provides PATH; every failure is
// ignored and PATH stays as it was. The import runs beside the rest of the start (the window and
// the web view are created meanwhile); every child process waits for it before it starts
// (tw::env::wait_for_path).
void import_login_shell_path();

// Runs fn on a new thread with a stack of stack_bytes and waits for it to end. The error, when the
// thread cannot be created, includes "unable to create thread with 8MiB stack" and the reason.
tw::Status run_on_startup_thread(std::size_t stack_bytes, const std::function<void()>& fn);

}  // namespace tw::app
