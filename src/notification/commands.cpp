#include "notification/commands.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/env.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "notification/console.hpp"
#include "notification/receiver.hpp"

namespace tw::notification {

namespace {

namespace fs = std::filesystem;
using tw::json::Json;

struct HookEvent {
    std::string_view key;     // the event's member of `hooks`
    std::string_view result;  // start of the setup command's answer
};
constexpr HookEvent kNotification{"Notification", "Notification hook "};
constexpr HookEvent kStop{"Stop", "Task completion hook "};

// The shell command Claude Code runs for the event. Only the port number and one of the two fixed
// event names go into it, so nothing from outside can change what the shell does.
std::string hook_command(std::string_view event, std::uint16_t port) {
    std::string c = "curl -X POST http://127.0.0.1:";
    c += std::to_string(port);
    c += "/tidewick -H \"Content-Type: application/json\" -d '{\"eventType\":\"";
    c += event;
    c += "\"}' -s";
    return c;
}

Json hook_entry(std::string_view event, std::uint16_t port) {
    Json entry = Json::object();
    entry["type"] = "command";
    entry["command"] = hook_command(event, port);
    return entry;
}

// Reads one decimal part of a dotted IPv4 address (one to three digits, at most 255) at the start
// of s and drops it from s. Its value, or -1 when s does not start with one.
int take_octet(std::string_view& s) {
    int value = 0;
    std::size_t n = 0;
    for (; n < s.size() && s[n] >= '0' && s[n] <= '9'; ++n) {
        if (n == 3) return -1;
        value = value * 10 + (s[n] - '0');
    }
    if (n == 0 || value > 255) return -1;
    s.remove_prefix(n);
    return value;
}

// Reads a loopback host at the start of s ("localhost", "[::1]" or 127.x.x.x) and drops it.
bool take_loopback_host(std::string_view& s) {
    for (std::string_view name : {std::string_view("localhost"), std::string_view("[::1]")}) {
        if (s.starts_with(name)) {
            s.remove_prefix(name.size());
            return true;
        }
    }
    if (take_octet(s) != 127) return false;
    for (int i = 0; i < 3; ++i) {
        if (!s.starts_with('.')) return false;
        s.remove_prefix(1);
        if (take_octet(s) < 0) return false;
    }
    return true;
}

// Whether the URL starting at url (after "http://") names the receiver: a loopback host, any
// port, and the path "/tidewick" ending where the URL ends in a command line (end of text, white
// space, a quote) or where its query or fragment begins.
bool is_receiver_url(std::string_view url) {
    if (!take_loopback_host(url)) return false;
    if (url.starts_with(':')) {
        url.remove_prefix(1);
        std::size_t n = 0;
        while (n < url.size() && url[n] >= '0' && url[n] <= '9') ++n;
        if (n == 0) return false;
        url.remove_prefix(n);
    }
    constexpr std::string_view kPath = "/tidewick";
    if (!url.starts_with(kPath)) return false;
    url.remove_prefix(kPath.size());
    return url.empty() || std::string_view(" \t\n\r\f\v'\"?#").find(url.front()) != std::string_view::npos;
}

// The application's entries are those whose command posts to its own receiver, whatever else the
// command does; a script that merely has "tidewick" in its path is the user's.
bool is_app_entry(const Json& entry) {
    if (!entry.is_object()) return false;
    auto command = entry.find("command");
    if (command == entry.end() || !command->is_string()) return false;
    const std::string_view text = command->get_ref<const std::string&>();
    constexpr std::string_view kScheme = "http://";
    for (std::size_t at = text.find(kScheme); at != std::string_view::npos; at = text.find(kScheme, at + 1)) {
        if (is_receiver_url(text.substr(at + kScheme.size()))) return true;
    }
    return false;
}

bool is_app_group(const Json& group) {
    if (!group.is_object()) return false;
    auto hooks = group.find("hooks");
    if (hooks == group.end() || !hooks->is_array()) return false;
    for (const Json& entry : *hooks) {
        if (is_app_entry(entry)) return true;
    }
    return false;
}

// Points the first application group of an event at the receiver with command: its first
// application entry takes the command (keeping any other member the user gave it), its further
// application entries go, and the user's entries and the group's other members stay. False when
// the event has no application group.
bool point_first_app_group(Json& groups, const std::string& command) {
    for (Json& group : groups) {
        if (!is_app_group(group)) continue;
        Json kept = Json::array();
        bool pointed = false;
        for (Json& entry : group["hooks"]) {
            if (!is_app_entry(entry)) {
                kept.push_back(std::move(entry));
            } else if (!pointed) {
                entry["type"] = "command";
                entry["command"] = command;
                kept.push_back(std::move(entry));
                pointed = true;
            }
        }
        group["hooks"] = std::move(kept);
        return true;
    }
    return false;
}

// Removes every application entry of an event; a group that this leaves without entries goes.
void remove_app_entries(Json& groups) {
    Json kept = Json::array();
    for (Json& group : groups) {
        if (is_app_group(group)) {
            Json entries = Json::array();
            for (Json& entry : group["hooks"]) {
                if (!is_app_entry(entry)) entries.push_back(std::move(entry));
            }
            if (entries.empty()) continue;
            group["hooks"] = std::move(entries);
        }
        kept.push_back(std::move(group));
    }
    groups = std::move(kept);
}

Result<fs::path> settings_path() {
    Result<std::string> home = tw::env::home_text_from_env();
    if (!home.ok()) return std::move(home).take_error();
    return fs::path(*home + "/.claude/settings.json");
}

// Settings files are created readable by their owner only (they may come to hold an API key),
// in a ".claude" directory created for the purpose when it is missing.
constexpr mode_t kSettingsCreateMode = 0600;
constexpr mode_t kClaudeDirectoryMode = 0700;

// The settings document as read: a missing file is an empty object; a file that exists but
// cannot be read leaves doc empty and says why in read_error.
struct Loaded {
    std::optional<Json> doc;
    std::string read_error;
};

Result<Loaded> load_settings(const tw::files::Snapshot& current) {
    // No such file, or a plain file where the ".claude" directory should be.
    if (!current.content && (current.error == ENOENT || current.error == ENOTDIR)) return Loaded{Json::object(), {}};
    Result<std::string> text = tw::files::utf8_content(current);
    if (!text.ok()) return Loaded{std::nullopt, "Failed to read settings.json: " + text.error()};
    Result<Json> doc = tw::json::parse_document(text.value());
    if (!doc.ok()) return Error{"Failed to parse settings.json: " + doc.error()};
    return Loaded{std::move(doc).value(), {}};
}

Result<std::optional<std::string>> render_settings(const Json& doc) {
    try {
        return std::optional<std::string>(tw::json::write_pretty(doc));
    } catch (const std::exception& e) {
        return Error{std::string("Failed to serialize settings: ") + e.what()};
    }
}

// Read-modify-write of the settings file under its locks (redone, edit included, when another
// program changed the file meanwhile). With create_directory, a missing ".claude" is created
// before the file is.
tw::Status edit_settings(const fs::path& path, const tw::files::SnapshotEditor& edit, bool create_directory) {
    tw::files::EditOptions options;
    options.create_mode = kSettingsCreateMode;
    if (create_directory) options.directory_mode = kClaudeDirectoryMode;
    options.write_error_prefix = "Failed to write settings.json: ";
    return tw::files::edit_file(path, edit, options);
}

tw::CommandResult setup_hook(const tw::CommandArgs& args, const HookEvent& event) {
    const bool enable = tw::required_arg<bool>(args, "enable");

    Result<fs::path> path = settings_path();
    if (!path.ok()) return std::move(path).take_error();

    // Settings whose root is not an object, or whose list of this event's hooks is something
    // else, are Claude Code's file all the same: their bytes are kept in a copy before the
    // rewrite drops them, and the answer names it.
    tw::files::CopyKeeper kept(tw::log::kNotification);
    tw::Status saved = edit_settings(path.value(), [&](const tw::files::Snapshot& current) -> Result<std::optional<std::string>> {
        Result<Loaded> loaded = load_settings(current);
        if (!loaded.ok()) return std::move(loaded).take_error();
        if (!loaded->doc) return Error{loaded->read_error};
        Json doc = std::move(*loaded->doc);
        std::vector<std::string> drops;

        if (!doc.is_object()) {
            drops.push_back("it is not a JSON object");
            doc = Json::object();
        }
        if (!doc.contains("hooks")) doc["hooks"] = Json::object();
        Json& hooks = doc["hooks"];
        const std::string key(event.key);

        std::optional<std::uint16_t> port;
        if (enable) {
            port = NOTIFICATION_PORT.load();
            if (*port == 0) return Error{"Notification server not started yet"};
        }
        // A `hooks` of another kind is the user's data: refuse rather than overwrite it.
        if (!hooks.is_object() && !hooks.is_null()) {
            return Error{"Failed to update hooks: `hooks` in settings.json is not an object"};
        }

        if (enable) {
            if (hooks.is_null()) hooks = Json::object();
            Json& groups = hooks[key];
            if (!groups.is_array()) {
                if (!groups.is_null()) drops.push_back("its `hooks`.`" + key + "` is not an array");
                groups = Json::array();
            }
            if (!point_first_app_group(groups, hook_command(event.key, *port))) {
                Json group = Json::object();
                group["hooks"] = Json::array({hook_entry(event.key, *port)});
                groups.push_back(std::move(group));
            }
        } else if (hooks.is_object()) {
            auto groups = hooks.find(key);
            if (groups != hooks.end() && groups->is_array()) remove_app_entries(*groups);
        }
        if (tw::Status copied = kept.keep_dropped(path.value(), current, drops); !copied.ok()) {
            return std::move(copied).take_error();
        }
        return render_settings(doc);
    }, true);
    if (!saved.ok()) return tw::Error{saved.error() + kept.note()};
    return tw::ok_text(std::string(event.result) + (enable ? "enabled" : "disabled") + kept.note());
}

tw::CommandResult check_hook(const HookEvent& event) {
    Result<fs::path> path = settings_path();
    if (!path.ok()) return std::move(path).take_error();
    Result<Loaded> loaded = load_settings(tw::files::read_snapshot(path.value()));
    if (!loaded.ok()) return std::move(loaded).take_error();
    if (!loaded->doc) return tw::ok_bool(false);
    const Json& doc = *loaded->doc;
    if (!doc.is_object()) return tw::ok_bool(false);
    auto hooks = doc.find("hooks");
    if (hooks == doc.end() || !hooks->is_object()) return tw::ok_bool(false);
    auto groups = hooks->find(std::string(event.key));
    if (groups == hooks->end() || !groups->is_array()) return tw::ok_bool(false);
    for (const Json& group : *groups) {
        if (is_app_group(group)) return tw::ok_bool(true);
    }
    return tw::ok_bool(false);
}

}  // namespace

tw::CommandResult setup_notification_hook(const tw::CommandArgs& args) { return setup_hook(args, kNotification); }

tw::CommandResult setup_task_completion_hook(const tw::CommandArgs& args) { return setup_hook(args, kStop); }

tw::CommandResult check_notification_hook_enabled(const tw::CommandArgs&) { return check_hook(kNotification); }

tw::CommandResult check_task_completion_hook_enabled(const tw::CommandArgs&) { return check_hook(kStop); }

tw::Status update_hooks_port(std::uint16_t port) {
    Result<fs::path> path = settings_path();
    if (!path.ok()) return std::move(path).take_error();
    // The console lines of the groups changed by the last (possibly redone) edit.
    std::vector<std::string> updated;
    tw::Status saved = edit_settings(path.value(), [&](const tw::files::Snapshot& current) -> Result<std::optional<std::string>> {
        updated.clear();
        Result<Loaded> loaded = load_settings(current);
        if (!loaded.ok()) return std::move(loaded).take_error();
        if (!loaded->doc) return std::optional<std::string>();  // unreadable: left alone
        Json doc = std::move(*loaded->doc);
        if (!doc.is_object()) return std::optional<std::string>();
        auto hooks = doc.find("hooks");
        if (hooks == doc.end() || !hooks->is_object()) return std::optional<std::string>();

        for (const HookEvent* event : {&kNotification, &kStop}) {
            auto groups = hooks->find(std::string(event->key));
            if (groups == hooks->end() || !groups->is_array() || groups->empty()) continue;
            if (point_first_app_group(*groups, hook_command(event->key, port))) {
                updated.push_back("✅ Updated " + std::string(event->key) + " hook to use port " + std::to_string(port));
            }
        }
        if (updated.empty()) return std::optional<std::string>();
        return render_settings(doc);
    }, false);

    const Console console = Console::standard();
    for (const std::string& line : updated) console.out(line);
    if (!saved.ok()) return saved;
    if (!updated.empty()) console.out("💾 Claude hooks configuration updated");
    return {};
}

}  // namespace tw::notification
