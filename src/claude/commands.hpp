// The command that opens Claude Code in a terminal.
#pragma once

#include "core/command.hpp"

namespace tw::claude {

// Opens a terminal window or tab running `claude` in the project directory that Claude Code's
// prompt history names last: iTerm or Terminal through osascript on macOS, the user's terminal
// emulator on Linux.
CommandResult launch_claude_code(const CommandArgs& args);

}  // namespace tw::claude
