// The commands that decide which endpoint Claude Code talks to, by setting the variables that
// choose it in the `env` object of Claude Code's settings file (HOME + "/.claude/settings.json").
// Each rewrite is one locked read-modify-write of the file (tw::files::edit_file); a missing
// ".claude" directory is created, readable by its owner only, before the file is written.
#pragma once

#include "core/command.hpp"
#include "core/runtime.hpp"

namespace tw::api_config {

// Arguments apiKey, baseUrl, modelName: points Claude Code at the local router (the router's own
// key and port, modelName as model and as the router's default route) and restarts the router.
CommandResult update_claude_settings_for_ccr(const CommandArgs& args);
// The same command as a coroutine: the router restart's wait gives its thread back.
boost::asio::awaitable<CommandResult> update_claude_settings_for_ccr_async(CommandArgs args);
// Removes the endpoint's variables from `env`, so that Claude Code uses its own defaults.
CommandResult switch_to_claude_official_mode(const CommandArgs& args);
// Arguments apiKey, baseUrl, modelName: points Claude Code directly at the given endpoint.
CommandResult save_api_config_to_claude(const CommandArgs& args);

}  // namespace tw::api_config
