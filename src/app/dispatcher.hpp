// The command dispatcher: maps each of the application's 24 command names to its body and runs
// the body at once on the calling (main) thread, as a task on the async runtime's pool, or, when
// it waits on something outside the program (a child process, the user), on the runtime's
// blocking threads, so that it never holds the pool from the commands that answer at once.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/runtime.hpp"

namespace tw::app {

struct CommandRequest {
    std::string name;
    tw::CommandArgs args;                              // args.command == name
    std::function<void(tw::CommandResult)> respond;    // thread-safe; call exactly once
};

// Returns false (request untouched) when the name is not one of the 24. Otherwise the request
// has been answered (main-thread commands) or handed to a task that will answer it.
bool dispatch(CommandRequest& request);

// The names, for tests and the platform.
const std::vector<std::string_view>& command_names();

// ---- the table itself ----

// Task: on the pool. BlockingTask: on the blocking threads (tw::runtime::spawn_blocking); for
// bodies that wait on a child process or on the user. A coroutine body stays a Task and hands
// its waits to the blocking threads itself (tw::runtime::run_blocking).
enum class RunsOn { MainThread, Task, BlockingTask };

using CommandBody = tw::CommandResult (*)(const tw::CommandArgs&);
// A task body that waits on timers: it runs as a coroutine, so a wait gives its thread back.
using AsyncCommandBody = boost::asio::awaitable<tw::CommandResult> (*)(tw::CommandArgs);

struct CommandEntry {
    std::string_view name;
    RunsOn runs_on;
    CommandBody body;
    AsyncCommandBody async_body = nullptr;  // used instead of body for tasks when set
};

// The 24 commands with where they run.
std::span<const CommandEntry> command_table();

// Dispatches against the given table. dispatch() is dispatch_with(command_table(), request).
// Names are compared byte for byte. Every body runs inside tw::guard_command, so an exception
// (an argument error included) becomes the error answer instead of ending the process.
bool dispatch_with(std::span<const CommandEntry> table, CommandRequest& request);

}  // namespace tw::app
