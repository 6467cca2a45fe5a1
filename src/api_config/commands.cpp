#include "api_config/commands.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include "api_config/settings.hpp"
#include "ccr/config_file.hpp"
#include "core/env.hpp"
#include "ccr/process_control.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace tw::api_config {

namespace fs = std::filesystem;

namespace {

// A settings file this program creates holds an API key: owner-only.
constexpr mode_t kSettingsCreateMode = 0600;

// The string ANTHROPIC_API_KEY of the settings' env object, if there is one.
std::optional<std::string> previous_api_key(const json::Json& settings) {
    auto env = settings.find("env");
    if (env == settings.end() || !env->is_object()) return std::nullopt;
    auto key = env->find("ANTHROPIC_API_KEY");
    if (key == env->end() || !key->is_string()) return std::nullopt;
    return key->get<std::string>();
}

// The file work of update_claude_settings_for_ccr: the router file (provider, key, port and
// route in one write), then Claude Code's settings, then the remembered key answers. Errors carry
// kept's note.
Status hand_router_to_claude(const std::string& home, const std::string& api_key, const std::string& base_url,
                             const std::string& model_name, files::CopyKeeper& kept) {
    const std::string path = settings_path(home);
    const auto fail = [&kept](Error error) { return make_error(error.text + kept.note()); };
    const std::string route = std::string(ccr::kProviderName) + "," + model_name;

    // Everything the command needs is checked before either file is written, so that a refusal
    // leaves both as they were: the router file must give a document (the file's own object, or
    // the template where there is none or it is not an object) that reads as a CcrConfig, and the
    // settings file must read as JSON.
    {
        auto router_path = ccr::get_ccr_config_path();
        if (!router_path.ok()) return fail(std::move(router_path).take_error());
        std::vector<std::string> drops;
        auto planned = ccr::router_document_for_provider(*router_path, files::read_snapshot(*router_path), api_key,
                                                         base_url, route, true, drops);
        if (!planned.ok()) return fail(std::move(planned).take_error());
        if (auto config = json::from_value<ccr::CcrConfig>(planned->document); !config.ok()) {
            return fail(Error{"Failed to parse CCR config: " + config.error()});
        }
        if (const files::Snapshot settings = files::read_snapshot(path); settings.exists) {
            if (auto read = ccr::json_from_snapshot(path, settings); !read.ok()) return fail(std::move(read).take_error());
        }
    }

    // The provider's settings and the route, in one write; the key and the port handed to
    // Claude Code are those of the file as written.
    auto stored = ccr::store_provider(api_key, base_url, route, true, kept);
    if (!stored.ok()) return fail(std::move(stored).take_error());
    log::info(log::kCcr, "Updated Router.default to: " + route);
    // Should the settings not be written after all, the router file is put back as it was.
    const auto undo = [&](Error error) {
        if (Status undone = ccr::undo_router_write(*stored); !undone.ok()) error.text += " (" + undone.error() + ")";
        return fail(std::move(error));
    };
    auto config = json::from_value<ccr::CcrConfig>(stored->document);
    if (!config.ok()) return undo(Error{"Failed to parse CCR config: " + config.error()});

    std::error_code same_ec;
    const bool settings_are_state = fs::equivalent(path, home + "/.claude.json", same_ec);
    bool key_changed = false;
    Status handed = ccr::edit_json_file(path, [&](const files::Snapshot& current) -> Result<std::optional<json::Json>> {
        auto settings = settings_document(path, current, kept);
        if (!settings.ok()) return std::move(settings).take_error();

        const std::optional<std::string> previous = previous_api_key(*settings);
        log::debug(log::kCcr, previous ? "Found an API key in the Claude settings"
                                       : "No API key in the Claude settings");
        log::debug(log::kCcr, "Handing the router's local API key to Claude Code");

        std::vector<std::string> drops;
        point_env_at(*settings, Endpoint{config->apikey, "http://127.0.0.1:" + std::to_string(config->port), model_name},
                     drops);
        if (Status copied = kept.keep_dropped(path, current, drops); !copied.ok()) return std::move(copied).take_error();

        key_changed = !previous || *previous != config->apikey;
        // Both names lead to one file, whose locks are already held: the member goes from the
        // document about to be written.
        if (key_changed && settings_are_state) settings->erase("customApiKeyResponses");
        return std::optional<json::Json>(std::move(settings).value());
    }, files::Secrecy::holds_key, kClaudeDirectoryMode);
    if (!handed.ok()) return undo(std::move(handed).take_error());

    // The remembered answers about the old key go only once Claude Code has the new one.
    if (key_changed) {
        log::info(log::kCcr, "API key changed, deleting customApiKeyResponses");
        if (!settings_are_state) {
            if (Status deleted = delete_custom_api_key_responses(home); !deleted.ok()) {
                log::warn(log::kCcr, "Failed to delete customApiKeyResponses: " + deleted.error());
            }
        }
    } else {
        log::debug(log::kCcr, "API key unchanged, skipping deletion");
    }
    return Status::success();
}

}  // namespace

boost::asio::awaitable<CommandResult> update_claude_settings_for_ccr_async(CommandArgs args) {
    const auto api_key = required_arg<std::string>(args, "apiKey");
    const auto base_url = required_arg<std::string>(args, "baseUrl");
    const auto model_name = required_arg<std::string>(args, "modelName");

    auto home = env::home_text_from_env();
    if (!home.ok()) co_return std::move(home).take_error();

    // Every copy of a file that this command keeps before dropping part of it is named in its
    // answer, an error included.
    files::CopyKeeper kept(log::kCcr);
    if (Status handed = hand_router_to_claude(*home, api_key, base_url, model_name, kept); !handed.ok()) {
        co_return std::move(handed).take_error();
    }

    // A failed restart leaves the files as written: they are what the router reads when it next
    // starts.
    Status restarted = co_await ccr::restart_ccr();
    if (!restarted.ok()) co_return make_error(restarted.error() + kept.note());
    co_return ok_text("Claude settings updated for CCR" + kept.note());
}

CommandResult update_claude_settings_for_ccr(const CommandArgs& args) {
    return runtime::block_on(update_claude_settings_for_ccr_async(args));
}

CommandResult switch_to_claude_official_mode(const CommandArgs&) {
    auto home = env::home_text_from_env();
    if (!home.ok()) return std::move(home).take_error();
    const std::string path = settings_path(*home);
    files::CopyKeeper kept(log::kCcr);
    Status written = ccr::edit_json_file(path, [&](const files::Snapshot& current) -> Result<std::optional<json::Json>> {
        auto settings = settings_document(path, current, kept);
        if (!settings.ok()) return std::move(settings).take_error();
        std::vector<std::string> drops;
        point_env_at(*settings, std::nullopt, drops);
        if (Status copied = kept.keep_dropped(path, current, drops); !copied.ok()) return std::move(copied).take_error();
        return std::optional<json::Json>(std::move(settings).value());
    }, files::Secrecy::plain, kClaudeDirectoryMode);
    if (!written.ok()) return make_error(written.error() + kept.note());
    log::info(log::kCcr, "Switched to Claude official mode");
    return ok_text("Switched to Claude official mode successfully" + kept.note());
}

CommandResult save_api_config_to_claude(const CommandArgs& args) {
    const auto api_key = required_arg<std::string>(args, "apiKey");
    const auto base_url = required_arg<std::string>(args, "baseUrl");
    const auto model_name = required_arg<std::string>(args, "modelName");

    auto home = env::home_text_from_env();
    if (!home.ok()) return std::move(home).take_error();
    const std::string path = settings_path(*home);

    // Logs nothing but the copy of a settings file it keeps before dropping part of it.
    files::CopyKeeper kept(log::kCcr);
    files::EditOptions options;
    options.create_mode = kSettingsCreateMode;
    options.secrecy = files::Secrecy::holds_key;
    options.directory_mode = kClaudeDirectoryMode;
    options.write_error_prefix = "Failed to write settings.json: ";
    Status saved = files::edit_file(path, [&](const files::Snapshot& current) -> Result<std::optional<std::string>> {
        // A file whose metadata cannot be obtained (missing, or ".claude" is not a directory
        // that can be searched) is absent; writing then reports what stands in the way.
        std::string content = "{}";
        if (current.exists) {
            auto read = files::utf8_content(current);
            if (!read.ok()) return make_error("Failed to read settings.json: " + read.error());
            content = std::move(read).value();
        }

        auto parsed = json::parse_document(content);
        if (!parsed.ok()) return make_error("Failed to parse settings.json: " + parsed.error());
        std::vector<std::string> drops;
        if (!parsed->is_object()) drops.push_back("it is not a JSON object");
        json::Json settings = parsed->is_object() ? std::move(parsed).value() : json::Json::object();
        point_env_at(settings, Endpoint{api_key, base_url, model_name}, drops);
        if (Status copied = kept.keep_dropped(path, current, drops); !copied.ok()) return std::move(copied).take_error();

        try {
            return std::optional<std::string>(json::write_pretty(settings));
        } catch (const std::exception& e) {
            return make_error(std::string("Failed to serialize settings: ") + e.what());
        }
    }, options);
    if (!saved.ok()) return make_error(saved.error() + kept.note());
    return ok_text("API configuration saved to ~/.claude/settings.json" + kept.note());
}

}  // namespace tw::api_config
