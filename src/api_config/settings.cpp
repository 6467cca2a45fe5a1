/*
 * Loads Claude Code's settings as a JSON document and rewrites the endpoint variables in its
 * `env`. settings_document and point_env_at work inside a caller's locked edit and do not write
 * the settings file themselves: the caller returns the changed document to be saved. Losses are
 * gathered as phrases in drops, which the caller hands to the CopyKeeper before returning that
 * document. delete_custom_api_key_responses stands apart and runs its own locked edit on a
 * different file.
 */
#include "api_config/settings.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "ccr/config_file.hpp"
#include "core/files.hpp"
#include "core/log.hpp"

namespace tw::api_config {

namespace fs = std::filesystem;

namespace {

// Whether the `env` variable chooses where Claude Code sends its requests, with which key or model.
bool chooses_endpoint(std::string_view name) {
    // Case counts: ANTHROPIC_AUTH_TOKEN matches by its prefix, anthropic_model does not, and the
    // two CLAUDE_CODE names must match whole.
    return name.starts_with("ANTHROPIC_") || name == "CLAUDE_CODE_USE_BEDROCK" || name == "CLAUDE_CODE_USE_VERTEX";
}

}  // namespace

std::string settings_path(const std::string& home) { return home + "/.claude/settings.json"; }

Result<json::Json> settings_document(const std::string& path, const files::Snapshot& current,
                                     files::CopyKeeper& kept) {
    if (!current.exists) return json::Json::object();
    auto document = ccr::json_from_snapshot(path, current);
    if (!document.ok()) return document;
    if (!document->is_object()) {
        // A failed copy is returned as the error, so the caller does not go on to replace content
        // that was not kept.
        if (Status copied = kept.keep_dropped(path, current, {"it is not a JSON object"}); !copied.ok()) {
            return std::move(copied).take_error();
        }
        return json::Json::object();
    }
    return document;
}

void point_env_at(json::Json& settings, const std::optional<Endpoint>& endpoint, std::vector<std::string>& drops) {
    auto env = settings.find("env");
    if (env == settings.end() || !env->is_object()) {
        // Official mode adds no `env`, and leaves one that is not an object as it is.
        if (!endpoint) return;
        // A null `env` holds nothing of the user's, so replacing it is not reported.
        if (env != settings.end() && !env->is_null()) drops.push_back("its `env` is not an object");
        settings["env"] = json::Json::object();
        // The iterator may still be the end one from before the insertion, so it is looked up
        // again.
        env = settings.find("env");
    }

    // The three variables every mode writes or clears; they are the program's own.
    static constexpr std::array<std::string_view, 3> kOwn = {"ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL",
                                                             "ANTHROPIC_MODEL"};
    std::vector<std::string> removed;
    for (auto it = env->begin(); it != env->end();) {
        if (!chooses_endpoint(it.key())) {
            ++it;
            continue;
        }
        // The name is copied before the erase, which destroys the key; erase then returns the next
        // entry, so this branch must not advance the iterator.
        if (std::ranges::find(kOwn, it.key()) == kOwn.end()) removed.push_back(it.key());
        it = env->erase(it);
    }
    // Set after the loop, which would otherwise remove these three again.
    if (endpoint) {
        (*env)["ANTHROPIC_API_KEY"] = endpoint->api_key;
        (*env)["ANTHROPIC_BASE_URL"] = endpoint->base_url;
        (*env)["ANTHROPIC_MODEL"] = endpoint->model;
    }

    if (removed.empty()) return;
    std::string names;
    // ANTHROPIC_AUTH_TOKEN and CLAUDE_CODE_USE_VERTEX, for example, are joined with ", " and take
    // the plural wording.
    for (const std::string& name : removed) names += (names.empty() ? "" : ", ") + name;
    const bool one = removed.size() == 1;
    drops.push_back(std::string(one ? "its `env` variable " : "its `env` variables ") + names +
                    (one ? " was removed: it chooses" : " were removed: they choose") +
                    " Claude Code's endpoint, key or model");
}

Status delete_custom_api_key_responses(const std::string& home) {
    const std::string path = home + "/.claude.json";
    // Nothing to lock (and no lock file to leave in the home directory) when there is no file.
    std::error_code ec;
    // With ec passed, a failed check does not throw; it yields false and counts as no file.
    if (!fs::exists(path, ec)) {
        log::debug(log::kCcr, ".claude.json not found, skipping deletion");
        return Status::success();
    }
    bool removed = false;
    Status edited = ccr::edit_json_file(path, [&](const files::Snapshot& current) -> Result<std::optional<json::Json>> {
        removed = false;
        auto content = files::utf8_content(current);
        if (!content.ok()) {
            log::debug(log::kCcr, ".claude.json not found, skipping deletion");
            return std::optional<json::Json>();
        }
        auto document = json::parse_document(*content);
        if (!document.ok()) return make_error("Failed to parse .claude.json: " + document.error());
        if (!document->is_object()) {
            log::debug(log::kCcr, ".claude.json is not an object");
            return std::optional<json::Json>();
        }
        // An empty optional leaves the file unwritten when there was no member to erase.
        if (document->erase("customApiKeyResponses") == 0) return std::optional<json::Json>();
        removed = true;
        return std::optional<json::Json>(std::move(document).value());
    }, files::Secrecy::plain);
    if (!edited.ok()) return edited;
    // Logged only once the edit has succeeded, not when the member leaves the document in memory.
    if (removed) log::info(log::kCcr, "Successfully deleted customApiKeyResponses from .claude.json");
    return Status::success();
}

}  // namespace tw::api_config
