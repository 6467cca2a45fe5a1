// Helpers of the settings hand-over: loading Claude Code's settings document, pointing its `env`
// at an endpoint, clearing the remembered API-key answers in its global state file.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tw::api_config {

// HOME + "/.claude/settings.json".
std::string settings_path(const std::string& home);

// Mode of the ".claude" directory when a command that writes the settings file has to create it.
inline constexpr mode_t kClaudeDirectoryMode = 0700;

// The settings document from the file as an edit read it: an empty object when the file's
// metadata could not be obtained (it does not exist, or its directory cannot be searched);
// otherwise the content as read_json_file reads it (whose error is returned). A root that is not
// an object is replaced by an empty object after its bytes were kept in a copy (kept).
Result<json::Json> settings_document(const std::string& path, const files::Snapshot& current,
                                     files::CopyKeeper& kept);

// What Claude Code is pointed at: ANTHROPIC_API_KEY, ANTHROPIC_BASE_URL and ANTHROPIC_MODEL.
struct Endpoint {
    std::string api_key;
    std::string base_url;
    std::string model;
};

// Points the settings document's `env` at endpoint, or at Claude Code's own defaults (official
// mode) when there is none. Only the variables that choose the endpoint change: every name
// beginning with "ANTHROPIC_", and CLAUDE_CODE_USE_BEDROCK and CLAUDE_CODE_USE_VERTEX (either sends
// Claude Code to another cloud). With an endpoint its three are set and every other such variable
// is removed; without one all of them are removed. Every other variable keeps its value as it
// stood. With an endpoint, a missing (or null) `env` becomes an object of the three, and one that
// is not an object is replaced by it; without one, a missing `env` is not added and one that is
// not an object stays. What the rewrite loses of the user's (an `env` that is not an object, a
// variable other than the three) is named in drops, by variable name only: values can be keys.
void point_env_at(json::Json& settings, const std::optional<Endpoint>& endpoint, std::vector<std::string>& drops);

// Removes the top-level `customApiKeyResponses` from HOME + "/.claude.json". A file that cannot
// be read, whose root is not an object or that lacks the member is left alone (success).
// Error: "Failed to parse .claude.json: CAUSE", or write_json_file's text.
Status delete_custom_api_key_responses(const std::string& home);

}  // namespace tw::api_config
