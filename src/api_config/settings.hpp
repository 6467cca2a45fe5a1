// Helpers of the settings hand-over: loading Claude Code's settings document, clearing the
// remembered API-key answers in its global state file.
#pragma once

#include <string>
#include <sys/types.h>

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

// Removes the top-level `customApiKeyResponses` from HOME + "/.claude.json". A file that cannot
// be read, whose root is not an object or that lacks the member is left alone (success).
// Error: "Failed to parse .claude.json: CAUSE", or write_json_file's text.
Status delete_custom_api_key_responses(const std::string& home);

}  // namespace tw::api_config
