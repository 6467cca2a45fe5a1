// Helpers of the settings hand-over: loading Claude Code's settings document, clearing the
// remembered API-key answers in its global state file, editing the router configuration.
#pragma once

#include <functional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tw::api_config {

// HOME + "/.claude/settings.json".
std::string settings_path(const std::string& home);

// The settings document: an empty object when the file's metadata cannot be obtained (it does not
// exist); otherwise the file read with read_json_file (whose error is returned), a root that is
// not an object replaced by an empty object. The caller holds the path's lock.
Result<json::Json> load_settings_document(const std::string& path);

// Removes the top-level `customApiKeyResponses` from HOME + "/.claude.json". A file that cannot
// be read, whose root is not an object or that lacks the member is left alone (success).
// Error: "Failed to parse .claude.json: CAUSE", or write_json_file's text.
Status delete_custom_api_key_responses(const std::string& home);

// Read-modify-write of the router configuration under its lock: read_json_file, edit,
// write_json_file; every error is returned unchanged.
Status update_ccr_config(const std::function<Status(json::Json&)>& edit);

}  // namespace tw::api_config
