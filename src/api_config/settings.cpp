#include "api_config/settings.hpp"

#include <filesystem>
#include <system_error>

#include "ccr/config_file.hpp"
#include "core/files.hpp"
#include "core/log.hpp"

namespace tw::api_config {

namespace fs = std::filesystem;

std::string settings_path(const std::string& home) { return home + "/.claude/settings.json"; }

Result<json::Json> settings_document(const std::string& path, const files::Snapshot& current,
                                     files::CopyKeeper& kept) {
    if (!current.exists) return json::Json::object();
    auto document = ccr::json_from_snapshot(path, current);
    if (!document.ok()) return document;
    if (!document->is_object()) {
        if (Status copied = kept.keep_dropped(path, current, {"it is not a JSON object"}); !copied.ok()) {
            return std::move(copied).take_error();
        }
        return json::Json::object();
    }
    return document;
}

Status delete_custom_api_key_responses(const std::string& home) {
    const std::string path = home + "/.claude.json";
    // Nothing to lock (and no lock file to leave in the home directory) when there is no file.
    std::error_code ec;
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
        if (document->erase("customApiKeyResponses") == 0) return std::optional<json::Json>();
        removed = true;
        return std::optional<json::Json>(std::move(document).value());
    }, files::Secrecy::plain);
    if (!edited.ok()) return edited;
    if (removed) log::info(log::kCcr, "Successfully deleted customApiKeyResponses from .claude.json");
    return Status::success();
}

}  // namespace tw::api_config
