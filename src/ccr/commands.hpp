// The router commands of the command set.
#pragma once

#include "core/command.hpp"
#include "core/runtime.hpp"

namespace tw::ccr {

// true when `which ccr` exits with code 0.
CommandResult check_ccr_installed(const CommandArgs& args);
// Installs the router globally with npm (one retry after a cache or permission fault), then
// starts the router start task. One installation at a time: a call made while another runs waits
// for it and answers with its outcome.
CommandResult install_ccr(const CommandArgs& args);
// Arguments openrouterApiKey, openrouterBaseUrl: stores them in the router's "openrouter"
// provider and restarts the router.
CommandResult setup_ccr_config(const CommandArgs& args);
// The same command as a coroutine: the router restart's wait gives its thread back.
boost::asio::awaitable<CommandResult> setup_ccr_config_async(CommandArgs args);
// The router configuration as a CcrConfig record.
CommandResult read_ccr_config(const CommandArgs& args);

}  // namespace tw::ccr
