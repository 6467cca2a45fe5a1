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

}  // namespace

boost::asio::awaitable<CommandResult> update_claude_settings_for_ccr_async(CommandArgs args) {
    const auto api_key = required_arg<std::string>(args, "apiKey");
    const auto base_url = required_arg<std::string>(args, "baseUrl");
    const auto model_name = required_arg<std::string>(args, "modelName");

    auto home = env::home_text_from_env();
    if (!home.ok()) co_return std::move(home).take_error();
    const std::string path = settings_path(*home);

    // Every copy of a file that this command keeps before dropping part of it is named in its
    // answer, an error included.
    files::CopyKeeper kept(log::kCcr);
    const auto fail = [&kept](Error error) { return make_error(error.text + kept.note()); };

    // The router configuration must read as a CcrConfig; a missing one is made from the template,
    // one that is not JSON is kept in a copy and made anew, and the user's own object stays.
    if (auto probe = ccr::read_ccr_config(); !probe.ok()) {
        const std::string& failure = probe.error();
        if (failure.find("Failed to read CCR config") == std::string::npos &&
            failure.find("Failed to parse CCR config") == std::string::npos) {
            co_return std::move(probe).take_error();
        }
        log::info(log::kCcr, "CCR config not found or invalid, initializing...");
        if (Status initialized = ccr::initialize_ccr_config(kept); !initialized.ok()) {
            co_return fail(std::move(initialized).take_error());
        }
    }

    // The key and the port handed to Claude Code are those of the file as written.
    auto stored = ccr::setup_ccr_config_internal(api_key, base_url, kept);
    if (!stored.ok()) co_return fail(std::move(stored).take_error());
    auto config = json::from_value<ccr::CcrConfig>(*stored);
    if (!config.ok()) co_return fail(Error{"Failed to parse CCR config: " + config.error()});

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

        if (!previous || *previous != config->apikey) {
            log::info(log::kCcr, "API key changed, deleting customApiKeyResponses");
            std::error_code same_ec;
            if (fs::equivalent(path, *home + "/.claude.json", same_ec)) {
                // Both names lead to one file, whose locks are already held: the member goes from
                // the document about to be written.
                settings->erase("customApiKeyResponses");
            } else if (Status deleted = delete_custom_api_key_responses(*home); !deleted.ok()) {
                log::warn(log::kCcr, "Failed to delete customApiKeyResponses: " + deleted.error());
            }
        } else {
            log::debug(log::kCcr, "API key unchanged, skipping deletion");
        }
        return std::optional<json::Json>(std::move(settings).value());
    }, files::Secrecy::holds_key, kClaudeDirectoryMode);
    if (!handed.ok()) co_return fail(std::move(handed).take_error());

    const std::string route = std::string(ccr::kProviderName) + "," + model_name;
    Status routed = update_ccr_config([&](json::Json& document, std::vector<std::string>& drops) {
        auto router = document.find("Router");
        if (router == document.end() || !router->is_object()) {
            if (router != document.end() && !router->is_null()) drops.push_back("its `Router` is not an object");
            document["Router"] = json::Json::object();
        }
        document["Router"]["default"] = route;
        log::info(log::kCcr, "Updated Router.default to: " + route);
        return Status::success();
    }, kept);
    if (!routed.ok()) co_return fail(std::move(routed).take_error());

    Status restarted = co_await ccr::restart_ccr();
    if (!restarted.ok()) co_return fail(std::move(restarted).take_error());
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
