#include "ccr/config_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/random.h>
#include <system_error>
#include <unistd.h>

#include "core/env.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

#ifndef TW_OPENROUTER_ENDPOINT
#define TW_OPENROUTER_ENDPOINT "https://openrouter.ai/api/v1/chat/completions"
#endif

namespace tw::ccr {

namespace fs = std::filesystem;

namespace {

// Files holding keys are created readable and writable by their owner only.
constexpr mode_t kKeyFileMode = 0600;

// Fills buf from the kernel's CSPRNG; getrandom first, /dev/urandom when the call is unavailable.
void fill_random(unsigned char* buf, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::getrandom(buf + got, size - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        break;
    }
    if (got == size) return;
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        while (got < size) {
            const ssize_t n = ::read(fd, buf + got, size - got);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        ::close(fd);
    }
    // A key from a weaker source would be worse than no key at all.
    if (got < size) throw std::runtime_error("the operating system's random generator is unavailable");
}

// Creates the configuration file's directory (and its missing ancestors).
Status create_config_directory(const std::string& config_path) {
    const fs::path parent = fs::path(config_path).parent_path();
    if (parent.empty()) return make_error("Invalid config path");
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return make_error("Failed to create config directory: " + text::os_error(ec.value()));
    return Status::success();
}

}  // namespace

std::string_view openrouter_endpoint() { return TW_OPENROUTER_ENDPOINT; }

const std::string& config_template_text() {
    static const std::string text = std::string(R"({
    "HOST": "127.0.0.1",
    "PORT": 34560,
    "APIKEY": "",
    "PROXY_URL": "",
    "LOG": false,
    "API_TIMEOUT_MS": 600000,
    "NON_INTERACTIVE_MODE": false,
    "Providers": [
        {
            "name": "openrouter",
            "api_base_url": ")") + TW_OPENROUTER_ENDPOINT + R"(",
            "api_key": "",
            "models": [
                "openai/gpt-5",
                "openai/gpt-5-mini",
                "openai/gpt-5-pro",
                "x-ai/grok-code-fast-1",
                "anthropic/claude-sonnet-4.5",
                "anthropic/claude-haiku-4.5",
                "google/gemini-2.5-pro",
                "google/gemini-2.5-flash-preview-09-2025",
                "deepseek/deepseek-v3.1-terminus",
                "deepseek/deepseek-v3.2-exp",
                "z-ai/glm-4.6",
                "moonshotai/kimi-k2-0905"
            ],
            "transformer": {
                "use": ["openrouter"]
            }
        }
    ],
    "Router": {
        "default": "openrouter,openai/gpt-5"
    }
})";
    return text;
}

Result<std::string> get_ccr_config_path() {
    auto home = env::home_text_from_env();
    if (!home.ok()) return std::move(home).take_error();
    return *home + "/.claude-code-router/config.json";
}

Result<json::Json> read_json_file(const std::string& path, json::Syntax syntax) {
    return json_from_snapshot(path, files::read_snapshot(path), syntax);
}

Result<json::Json> json_from_snapshot(const std::string& path, const files::Snapshot& current, json::Syntax syntax) {
    auto content = files::utf8_content(current);
    if (!content.ok()) return make_error("Failed to read file " + path + ": " + content.error());
    auto document = json::parse_document(*content, syntax);
    if (!document.ok()) return make_error("Failed to parse JSON from " + path + ": " + document.error());
    return std::move(document).value();
}

Result<json::Json> router_json_from_snapshot(const std::string& path, const files::Snapshot& current,
                                             std::vector<std::string>& drops) {
    auto plain = json_from_snapshot(path, current, json::Syntax::Json);
    if (plain.ok() || !current.content) return plain;
    auto read = json_from_snapshot(path, current, json::Syntax::Json5);
    if (read.ok()) drops.emplace_back(kJson5Reason);
    return read;
}

Result<std::string> render_json(const json::Json& document) {
    try {
        return json::write_pretty(document);
    } catch (const std::exception& e) {
        return make_error(std::string("Failed to serialize JSON: ") + e.what());
    }
}

Status write_json_file(const std::string& path, const json::Json& document) {
    auto rendered = render_json(document);
    if (!rendered.ok()) return std::move(rendered).take_error();
    Status written = files::replace_atomic(path, *rendered, kKeyFileMode);
    if (!written.ok()) return make_error("Failed to write file " + path + ": " + written.error());
    return Status::success();
}

Status edit_json_file(const std::string& path, const JsonEdit& edit, files::Secrecy secrecy,
                      std::optional<mode_t> directory_mode) {
    files::EditOptions options;
    options.create_mode = kKeyFileMode;
    options.secrecy = secrecy;
    options.directory_mode = directory_mode;
    options.write_error_prefix = "Failed to write file " + path + ": ";
    return files::edit_file(
        path,
        [&](const files::Snapshot& current) -> Result<std::optional<std::string>> {
            auto next = edit(current);
            if (!next.ok()) return std::move(next).take_error();
            if (!next->has_value()) return std::optional<std::string>();
            auto rendered = render_json(**next);
            if (!rendered.ok()) return std::move(rendered).take_error();
            return std::optional<std::string>(std::move(rendered).value());
        },
        options);
}

std::string generate_ccr_api_key() {
    static_assert(kRouterKeyAlphabet.size() == 62);
    // The largest multiple of 62 that fits in a byte; bytes at or above it are drawn again, so
    // every character is equally likely.
    constexpr unsigned kLimit = 256 - 256 % kRouterKeyAlphabet.size();
    std::string key(kRouterKeyPrefix);
    unsigned char buf[32];
    while (key.size() < kRouterKeyPrefix.size() + kRouterKeyRandomLength) {
        fill_random(buf, sizeof buf);
        for (unsigned char b : buf) {
            if (b >= kLimit) continue;
            key.push_back(kRouterKeyAlphabet[b % kRouterKeyAlphabet.size()]);
            if (key.size() == kRouterKeyPrefix.size() + kRouterKeyRandomLength) break;
        }
    }
    return key;
}

json::Json& find_or_create_provider(json::Json& providers, std::string_view name) {
    for (auto& element : providers) {
        if (!element.is_object()) continue;
        auto it = element.find("name");
        if (it != element.end() && it->is_string() && it->get_ref<const std::string&>() == name) return element;
    }
    providers.push_back(json::Json{{"name", std::string(name)}});
    return providers.back();
}

Result<json::Json> template_with_new_key() {
    auto parsed = json::parse_document(config_template_text());
    if (!parsed.ok()) return make_error("Failed to parse config template: " + parsed.error());
    json::Json document = std::move(parsed).value();
    document["APIKEY"] = generate_ccr_api_key();
    return document;
}

namespace {

// The document an edit of the router file starts from, and whether it is the file's own.
struct Start {
    json::Json document;
    bool from_file = false;  // the file's own object (not the template)
};

// The file's object as the router reads it; the template with a new router key when there is no
// file, or when the file is not a JSON object (a reason is then added to drops, so that a copy is
// kept, as it is for a file that only JSON5 reads).
// Content that is not JSON at all fails with read_json_file's texts unless replace_unparsable; a
// file that cannot be read fails in any case.
Result<Start> starting_document(const std::string& path, const files::Snapshot& current, bool replace_unparsable,
                                std::vector<std::string>& drops) {
    // No file (a link to a missing file included: writing creates its target).
    if (!current.content && current.error == ENOENT) {
        auto fresh = template_with_new_key();
        if (!fresh.ok()) return std::move(fresh).take_error();
        return Start{std::move(fresh).value(), false};
    }
    if (!current.content) return make_error("Failed to read file " + path + ": " + files::read_error_text(current));
    auto read = router_json_from_snapshot(path, current, drops);
    if (read.ok() && read->is_object()) return Start{std::move(read).value(), true};
    if (!read.ok()) {
        if (!replace_unparsable) return std::move(read).take_error();
        drops.push_back("it is not JSON (" + read.error() + ")");
    } else {
        drops.push_back("it is not a JSON object");
    }
    auto fresh = template_with_new_key();
    if (!fresh.ok()) return std::move(fresh).take_error();
    return Start{std::move(fresh).value(), false};
}

// Gives member key of object the template's value when it is missing or null; a value of the
// wrong kind (kind() false) is replaced too, and noted in drops ("OWNER `key` is not WHAT").
void fill_from_template(json::Json& object, const json::Json& tmpl, const std::string& key,
                        bool (json::Json::*kind)() const noexcept, const std::string& what,
                        const std::string& owner, std::vector<std::string>& drops) {
    auto it = object.find(key);
    if (it != object.end() && !it->is_null()) {
        if (((*it).*kind)()) return;
        drops.push_back(owner + " `" + key + "` is not " + what);
    }
    object[key] = tmpl.at(key);
}

}  // namespace

Status initialize_ccr_config(files::CopyKeeper& kept) {
    // Parsed up front: a broken template is reported as such, whatever the file holds.
    if (auto check = template_with_new_key(); !check.ok()) return std::move(check).take_error();

    auto path = get_ccr_config_path();
    if (!path.ok()) return std::move(path).take_error();
    if (Status dir = create_config_directory(*path); !dir.ok()) return dir;

    bool written = false;
    Status done = edit_json_file(*path, [&](const files::Snapshot& current) -> Result<std::optional<json::Json>> {
        written = false;
        std::vector<std::string> drops;
        auto start = starting_document(*path, current, true, drops);
        if (!start.ok()) return std::move(start).take_error();
        // The user's own configuration (their providers, routes and key) is the router's.
        if (start->from_file) return std::optional<json::Json>();
        if (Status copied = kept.keep_dropped(*path, current, drops); !copied.ok()) return std::move(copied).take_error();
        written = true;
        return std::optional<json::Json>(std::move(start->document));
    }, files::Secrecy::holds_key);
    if (!done.ok()) return done;
    if (written) {
        log::info(log::kCcr, "CCR configuration initialized successfully");
    } else {
        log::info(log::kCcr, "CCR configuration kept as it is: " + *path + " already holds one");
    }
    return Status::success();
}

Status initialize_ccr_config() {
    files::CopyKeeper kept(log::kCcr);
    return initialize_ccr_config(kept);
}

Result<RouterDocument> router_document_for_provider(const std::string& path, const files::Snapshot& current,
                                                    const std::string& provider_key, const std::string& base_url,
                                                    const std::optional<std::string>& route, bool replace_unparsable,
                                                    std::vector<std::string>& drops) {
    auto tmpl = template_with_new_key();
    if (!tmpl.ok()) return std::move(tmpl).take_error();
    auto start = starting_document(path, current, replace_unparsable, drops);
    if (!start.ok()) return std::move(start).take_error();
    json::Json document = std::move(start->document);

    auto key = document.find("APIKEY");
    if (key == document.end() || !key->is_string() || key->get_ref<const std::string&>().empty()) {
        if (key != document.end() && !key->is_null() && !key->is_string()) drops.push_back("its `APIKEY` is not a string");
        document["APIKEY"] = generate_ccr_api_key();
    }
    // Without "PORT" the router listens on a default of its own; the template's port is set,
    // so that Claude Code is handed the port the router reads.
    if (auto port = document.find("PORT"); port == document.end() || port->is_null()) document["PORT"] = tmpl->at("PORT");
    if (auto providers = document.find("Providers"); providers == document.end() || !providers->is_array()) {
        if (providers != document.end() && !providers->is_null()) drops.push_back("its `Providers` is not an array");
        document["Providers"] = json::Json::array();
    }

    json::Json& provider = find_or_create_provider(document["Providers"], kProviderName);
    provider["api_key"] = provider_key;
    provider["api_base_url"] = base_url;
    const json::Json& template_provider = tmpl->at("Providers").at(0);
    const std::string owner = "the \"" + std::string(kProviderName) + "\" provider's";
    fill_from_template(provider, template_provider, "models", &json::Json::is_array, "an array", owner, drops);
    fill_from_template(provider, template_provider, "transformer", &json::Json::is_object, "an object", owner, drops);

    if (route) {
        auto router = document.find("Router");
        if (router == document.end() || !router->is_object()) {
            if (router != document.end() && !router->is_null()) drops.push_back("its `Router` is not an object");
            document["Router"] = json::Json::object();
        }
        document["Router"]["default"] = *route;
    }
    return RouterDocument{std::move(document), !start->from_file};
}

Result<RouterWrite> store_provider(const std::string& provider_key, const std::string& base_url,
                                   const std::optional<std::string>& route, bool replace_unparsable,
                                   files::CopyKeeper& kept) {
    // Parsed up front: a broken template is reported as such, whatever the file holds.
    if (auto check = template_with_new_key(); !check.ok()) return std::move(check).take_error();
    auto path = get_ccr_config_path();
    if (!path.ok()) return std::move(path).take_error();
    if (Status dir = create_config_directory(*path); !dir.ok()) return std::move(dir).take_error();

    RouterWrite written;
    Status stored = edit_json_file(*path, [&](const files::Snapshot& current) -> Result<std::optional<json::Json>> {
        std::vector<std::string> drops;
        auto next = router_document_for_provider(*path, current, provider_key, base_url, route, replace_unparsable,
                                                 drops);
        if (!next.ok()) return std::move(next).take_error();
        if (replace_unparsable && next->from_template) {
            log::info(log::kCcr, "CCR config not found or invalid, initializing...");
        }
        if (Status copied = kept.keep_dropped(*path, current, drops); !copied.ok()) return std::move(copied).take_error();
        written.document = next->document;
        written.before = current.content;
        return std::optional<json::Json>(std::move(next->document));
    }, files::Secrecy::holds_key);
    if (!stored.ok()) return std::move(stored).take_error();
    return written;
}

Status undo_router_write(const RouterWrite& write) {
    auto path = get_ccr_config_path();
    if (!path.ok()) return std::move(path).take_error();
    auto ours = render_json(write.document);
    if (!ours.ok()) return std::move(ours).take_error();
    files::EditOptions options;
    options.create_mode = kKeyFileMode;
    options.secrecy = files::Secrecy::holds_key;
    options.write_error_prefix = "Failed to put back " + *path + ": ";
    bool restored = false;
    Status undone = files::edit_file(*path, [&](const files::Snapshot& current) -> Result<std::optional<std::string>> {
        restored = false;
        if (!current.content || *current.content != *ours) return std::optional<std::string>();
        restored = true;
        if (write.before) return std::optional<std::string>(*write.before);
        // There was no file: the one this command created goes (through a link, its target),
        // while the locks are held.
        std::error_code ec;
        const fs::path target = fs::weakly_canonical(*path, ec);
        if (ec || ::unlink(target.c_str()) != 0) {
            return make_error("Failed to put back " + *path + ": " + text::os_error(ec ? ec.value() : errno));
        }
        return std::optional<std::string>();
    }, options);
    if (undone.ok() && restored) log::warn(log::kCcr, "Put back the previous content of " + *path);
    return undone;
}

Result<json::Json> setup_ccr_config_internal(const std::string& provider_key, const std::string& base_url,
                                             files::CopyKeeper& kept) {
    auto written = store_provider(provider_key, base_url, std::nullopt, false, kept);
    if (!written.ok()) return std::move(written).take_error();
    return std::move(written->document);
}

Result<json::Json> setup_ccr_config_internal(const std::string& provider_key, const std::string& base_url) {
    files::CopyKeeper kept(log::kCcr);
    return setup_ccr_config_internal(provider_key, base_url, kept);
}

Result<CcrConfig> read_ccr_config() {
    auto path = get_ccr_config_path();
    if (!path.ok()) return std::move(path).take_error();
    auto content = files::read_utf8(*path);
    if (!content.ok()) return make_error("Failed to read CCR config: " + content.error());
    // Read as the router reads it: JSON5. The router, a JavaScript program, also reads lone
    // surrogate escapes; they are kept as documents keep them.
    auto config = json::from_text<CcrConfig>(*content, json::LoneSurrogates::Keep, json::Syntax::Json5);
    if (!config.ok()) return make_error("Failed to parse CCR config: " + config.error());
    return std::move(config).value();
}

}  // namespace tw::ccr
