#include "api_config/settings.hpp"

#include <filesystem>
#include <system_error>

#include "ccr/config_file.hpp"
#include "core/files.hpp"
#include "core/log.hpp"

namespace tw::api_config {

namespace fs = std::filesystem;

std::string settings_path(const std::string& home) { return home + "/.claude/settings.json"; }

Result<json::Json> load_settings_document(const std::string& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec) return json::Json::object();
    auto document = ccr::read_json_file(path);
    if (!document.ok()) return document;
    if (!document->is_object()) return json::Json::object();
    return document;
}

Status delete_custom_api_key_responses(const std::string& home) {
    const std::string path = home + "/.claude.json";
    auto lock = files::lock_path(path);
    auto content = files::read_utf8(path);
    if (!content.ok()) {
        log::debug(log::kCcr, ".claude.json not found, skipping deletion");
        return Status::success();
    }
    auto document = json::parse_document(*content);
    if (!document.ok()) return make_error("Failed to parse .claude.json: " + document.error());
    if (!document->is_object()) {
        log::debug(log::kCcr, ".claude.json is not an object");
        return Status::success();
    }
    if (document->erase("customApiKeyResponses") == 0) return Status::success();
    if (Status written = ccr::write_json_file(path, *document); !written.ok()) return written;
    log::info(log::kCcr, "Successfully deleted customApiKeyResponses from .claude.json");
    return Status::success();
}

Status update_ccr_config(const std::function<Status(json::Json&)>& edit) {
    auto path = ccr::get_ccr_config_path();
    if (!path.ok()) return std::move(path).take_error();
    auto lock = files::lock_path(*path);
    auto document = ccr::read_json_file(*path);
    if (!document.ok()) return std::move(document).take_error();
    if (Status edited = edit(*document); !edited.ok()) return edited;
    return ccr::write_json_file(*path, *document);
}

}  // namespace tw::api_config
