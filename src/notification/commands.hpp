// The commands that switch, query and re-point the application's hook entries in Claude Code's
// settings file (HOME + "/.claude/settings.json", member `hooks`).
#pragma once

#include <cstdint>

#include "core/command.hpp"
#include "core/result.hpp"

namespace tw::notification {

// Argument `enable` (boolean). Adds or removes the entry for the event "Notification" / "Stop".
tw::CommandResult setup_notification_hook(const tw::CommandArgs& args);
tw::CommandResult setup_task_completion_hook(const tw::CommandArgs& args);

// No arguments; answer true when the application's entry for the event is present.
tw::CommandResult check_notification_hook_enabled(const tw::CommandArgs& args);
tw::CommandResult check_task_completion_hook_enabled(const tw::CommandArgs& args);

// Points the application's existing entries at port; adds none where there is none.
tw::Status update_hooks_port(std::uint16_t port);

}  // namespace tw::notification
