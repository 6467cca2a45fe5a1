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

Result<json::Json> read_json_file(const std::string& path) { return json_from_snapshot(path, files::read_snapshot(path)); }

Result<json::Json> json_from_snapshot(const std::string& path, const files::Snapshot& current) {
    auto content = files::utf8_content(current);
    if (!content.ok()) return make_error("Failed to read file " + path + ": " + content.error());
    auto document = json::parse_document(*content);
    if (!document.ok()) return make_error("Failed to parse JSON from " + path + ": " + document.error());
    return std::move(document).value();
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

Status initialize_ccr_config() {
    auto parsed = json::parse_document(config_template_text());
    if (!parsed.ok()) return make_error("Failed to parse config template: " + parsed.error());
    json::Json document = std::move(parsed).value();
    document["APIKEY"] = generate_ccr_api_key();

    auto path = get_ccr_config_path();
    if (!path.ok()) return std::move(path).take_error();
    if (Status dir = create_config_directory(*path); !dir.ok()) return dir;

    // Written under the file's locks, so that a read-modify-write of another writer of ours
    // does not interleave with it.
    Status written = edit_json_file(*path, [&](const files::Snapshot&) -> Result<std::optional<json::Json>> {
        return std::optional<json::Json>(document);
    }, files::Secrecy::holds_key);
    if (!written.ok()) return written;
    log::info(log::kCcr, "CCR configuration initialized successfully");
    return Status::success();
}

Result<json::Json> setup_ccr_config_internal(const std::string& provider_key, const std::string& base_url) {
    auto path = get_ccr_config_path();
    if (!path.ok()) return std::move(path).take_error();
    if (Status dir = create_config_directory(*path); !dir.ok()) return std::move(dir).take_error();

    json::Json written;
    Status stored = edit_json_file(*path, [&](const files::Snapshot& current) -> Result<std::optional<json::Json>> {
        json::Json document = json::Json::object();
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(*path, ec);
        if (fs::exists(status)) {
            auto read = json_from_snapshot(*path, current);
            if (!read.ok()) return std::move(read).take_error();
            if (read->is_object()) document = std::move(read).value();
        }

        auto key = document.find("APIKEY");
        if (key == document.end() || !key->is_string() || key->get_ref<const std::string&>().empty()) {
            document["APIKEY"] = generate_ccr_api_key();
        }
        auto providers = document.find("Providers");
        if (providers == document.end() || !providers->is_array()) document["Providers"] = json::Json::array();

        json::Json& provider = find_or_create_provider(document["Providers"], kProviderName);
        provider["api_key"] = provider_key;
        provider["api_base_url"] = base_url;
        written = document;
        return std::optional<json::Json>(std::move(document));
    }, files::Secrecy::holds_key);
    if (!stored.ok()) return std::move(stored).take_error();
    return written;
}

Result<CcrConfig> read_ccr_config() {
    auto path = get_ccr_config_path();
    if (!path.ok()) return std::move(path).take_error();
    auto content = files::read_utf8(*path);
    if (!content.ok()) return make_error("Failed to read CCR config: " + content.error());
    // The router, a JavaScript program, reads lone surrogate escapes; they are kept as documents
    // keep them, since a refusal would have the file made anew from the template.
    auto config = json::from_text<CcrConfig>(*content, json::LoneSurrogates::Keep);
    if (!config.ok()) return make_error("Failed to parse CCR config: " + config.error());
    return std::move(config).value();
}

}  // namespace tw::ccr
