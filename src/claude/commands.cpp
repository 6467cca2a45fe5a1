/*
 * Prints the chosen launch command to standard output, then opens it through osascript on macOS or
 * a terminal emulator elsewhere, returning the launcher's result unchanged.
 */
#include "claude/commands.hpp"

#include <cstdio>
#include <string>

#include "claude/launcher.hpp"

namespace tw::claude {

CommandResult launch_claude_code(const CommandArgs&) {
    const std::string command = choose_launch_command();
    const std::string line = "open claude script: " + command + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
#ifdef __APPLE__
    return launch_with_osascript(command);
#else
    return launch_in_terminal_emulator(command);
#endif
}

}  // namespace tw::claude
