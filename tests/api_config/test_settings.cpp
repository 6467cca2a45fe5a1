// Claude Code's settings hand-over: router mode, direct mode, official mode, the global state
// file, and the rules for shared files (locking, atomic replacement, permissions, links).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "api_config/commands.hpp"
#include "api_config/settings.hpp"
#include "ccr/commands.hpp"
#include "ccr/config_file.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "test_support/child.hpp"
#include "test_support/files.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/odd_files.hpp"
#include "test_support/sandbox.hpp"
#include "test_support/temp.hpp"

namespace tw::api_config {
namespace {

namespace fs = std::filesystem;
using json::Json;
using log::Level;
using test_support::read_file;
using test_support::Sandbox;
using test_support::write_file;

const std::string kModel = "anthropic/claude-sonnet-4.5";

CommandArgs three(const char* command, const std::string& key, const std::string& url, const std::string& model) {
    return CommandArgs{command, Json{{"apiKey", key}, {"baseUrl", url}, {"modelName", model}}};
}

CommandResult update(const std::string& key = "or-key", const std::string& model = kModel) {
    return guard_command([&] { return update_claude_settings_for_ccr(three("update_claude_settings_for_ccr", key, "https://or", model)); });
}
CommandResult save(const std::string& key = "direct-key", const std::string& url = "https://api.example", const std::string& model = "m1") {
    return guard_command([&] { return save_api_config_to_claude(three("save_api_config_to_claude", key, url, model)); });
}
CommandResult official() {
    return guard_command([&] { return switch_to_claude_official_mode(CommandArgs{"switch_to_claude_official_mode", Json::object()}); });
}

// The three commands that rewrite the settings file, each with its defaults.
const struct {
    const char* name;
    CommandResult (*run)();
} kRewrites[] = {{"router mode", [] { return update(); }},
                 {"direct mode", [] { return save(); }},
                 {"official mode", [] { return official(); }}};

Json doc_of(const fs::path& path) {
    auto doc = json::parse_document(read_file(path));
    EXPECT_TRUE(doc.ok()) << path << ": " << (doc.ok() ? "" : doc.error());
    return doc.ok() ? *doc : Json();
}

std::string text_answer(const char* text) { return Json(text).dump(); }

std::string answer_ok(int code = 0, const std::string& err = "") {
    return "printf '%s' '" + err + "' >&2\nexit " + std::to_string(code);
}

ino_t inode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
}

std::string router_key() { return ccr::read_ccr_config()->apikey; }

// A writer of the settings file that owns `hooks`: adds one to hooks.count.
tw::Result<std::optional<std::string>> count_in_hooks(const std::optional<std::string>& current) {
    auto doc = json::parse_document(current.value_or("{}"));
    if (!doc.ok() || !doc->is_object()) return make_error("not a settings document");
    Json& hooks = (*doc)["hooks"];
    if (!hooks.is_object()) hooks = Json::object();
    hooks["count"] = hooks.value("count", 0) + 1;
    return std::optional<std::string>(json::write_pretty(*doc));
}

// ---- update_claude_settings_for_ccr ----

TEST(UpdateForRouter, HandsTheRouterKeyPortAndModelToClaudeCode) {
    Sandbox box;
    test_support::LogCapture logs(log::kCcr);
    box.bin.add("ccr", answer_ok());
    write_file(box.settings(), R"({"model": "opus", "env": {"OLD": "1", "ANTHROPIC_API_KEY": "previous"}, "hooks": {"Stop": []}})");
    write_file(box.state(), R"({"customApiKeyResponses": {"approved": ["abc"]}, "numStartups": 3})");

    auto result = update("or-key", kModel);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, text_answer("Claude settings updated for CCR"));

    auto config = ccr::read_ccr_config();
    ASSERT_TRUE(config.ok()) << config.error();
    ASSERT_EQ(config->providers.size(), 1u);
    EXPECT_EQ(config->providers[0].api_key, "or-key");
    EXPECT_EQ(config->providers[0].api_base_url, "https://or");
    ASSERT_TRUE(config->providers[0].models.has_value());
    EXPECT_EQ(config->providers[0].models->size(), 12u);
    EXPECT_EQ(doc_of(box.router_config())["Router"], (Json{{"default", "openrouter," + kModel}}));

    EXPECT_EQ(doc_of(box.settings()),
              (Json{{"env", {{"ANTHROPIC_API_KEY", config->apikey}, {"ANTHROPIC_BASE_URL", "http://127.0.0.1:34560"},
                             {"ANTHROPIC_MODEL", kModel}, {"OLD", "1"}}},
                    {"hooks", {{"Stop", Json::array()}}},
                    {"model", "opus"}}));
    EXPECT_EQ(read_file(box.settings()),
              "{\n  \"env\": {\n    \"ANTHROPIC_API_KEY\": \"" + config->apikey +
                  "\",\n    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:34560\",\n    \"ANTHROPIC_MODEL\": \"" + kModel +
                  "\",\n    \"OLD\": \"1\"\n  },\n  \"hooks\": {\n    \"Stop\": []\n  },\n  \"model\": \"opus\"\n}");
    EXPECT_EQ(doc_of(box.state()), (Json{{"numStartups", 3}}));
    EXPECT_EQ(box.bin.calls_of("ccr"), (std::vector<std::vector<std::string>>{{"ccr", "restart"}}));
    for (const char* info : {"CCR config not found or invalid, initializing...",
                             "API key changed, deleting customApiKeyResponses",
                             "Successfully deleted customApiKeyResponses from .claude.json", "CCR restarted successfully"}) {
        EXPECT_TRUE(logs.has(Level::Info, info)) << info << "\n" << logs.dump();
    }
    EXPECT_TRUE(logs.has(Level::Info, "Updated Router.default to: openrouter," + kModel)) << logs.dump();

    // Again, now that the settings already hold the router's key: the state file stays as it is.
    write_file(box.state(), R"({"customApiKeyResponses": {"approved": ["abc"]}})");
    const ino_t state_inode = inode_of(box.state());
    test_support::LogCapture second(log::kCcr);
    ASSERT_TRUE(update("or-key-2", "z-ai/glm-4.6").ok());
    EXPECT_EQ(router_key(), config->apikey);
    EXPECT_EQ(inode_of(box.state()), state_inode);
    EXPECT_EQ(read_file(box.state()), R"({"customApiKeyResponses": {"approved": ["abc"]}})");
    EXPECT_TRUE(second.has(Level::Debug, "API key unchanged, skipping deletion")) << second.dump();
    EXPECT_FALSE(second.has(Level::Info, "CCR config not found or invalid, initializing..."));
    EXPECT_EQ(doc_of(box.settings())["env"]["ANTHROPIC_MODEL"], "z-ai/glm-4.6");
    EXPECT_EQ(doc_of(box.router_config())["Router"]["default"], "openrouter,z-ai/glm-4.6");
}

TEST(UpdateForRouter, StateFileIsClearedWheneverThePreviousKeyDiffers) {
    struct Case {
        const char* name;
        std::function<std::optional<std::string>(const std::string& key)> settings;  // nullopt: no settings file
        bool cleared;
    };
    const std::vector<Case> cases = {
        {"same key", [](const std::string& k) { return R"({"env": {"ANTHROPIC_API_KEY": ")" + k + R"("}})"; }, false},
        {"other key", [](const std::string&) { return std::string(R"({"env": {"ANTHROPIC_API_KEY": "other"}})"); }, true},
        {"no key", [](const std::string&) { return std::string(R"({"env": {"X": "1"}})"); }, true},
        {"key not a string", [](const std::string&) { return std::string(R"({"env": {"ANTHROPIC_API_KEY": 5}})"); }, true},
        {"env not an object", [](const std::string&) { return std::string(R"({"env": "x"})"); }, true},
        {"no settings file", [](const std::string&) { return std::nullopt; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        box.bin.add("ccr", answer_ok());
        ASSERT_TRUE(ccr::initialize_ccr_config().ok());
        if (auto settings = c.settings(router_key())) write_file(box.settings(), *settings);
        write_file(box.state(), R"({"customApiKeyResponses": [], "keep": true})");
        ASSERT_TRUE(update().ok());
        if (!fs::exists(box.settings()) || !c.settings(router_key())) {
            EXPECT_EQ(test_support::mode_of(box.settings()), 0600u);  // a new settings file holds a key
        }
        EXPECT_EQ(doc_of(box.state()).contains("customApiKeyResponses"), !c.cleared);
        EXPECT_EQ(doc_of(box.state())["keep"], true);
    }
}

TEST(UpdateForRouter, StateFileShapes) {
    struct Case {
        const char* name;
        std::optional<std::string> state;
        std::optional<std::pair<Level, std::string>> record;  // exact, or prefix when ending in "*"
        bool rewritten;
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, std::make_pair(Level::Debug, std::string(".claude.json not found, skipping deletion")), false},
        {"not UTF-8", std::string("{\"a\": \"\xfe\"}"), std::make_pair(Level::Debug, std::string(".claude.json not found, skipping deletion")), false},
        {"not JSON", std::string("{\"customApiKeyResponses\": "),
         std::make_pair(Level::Warn, std::string("Failed to delete customApiKeyResponses: Failed to parse .claude.json: *")), false},
        {"root not an object", std::string("[\"customApiKeyResponses\"]"),
         std::make_pair(Level::Debug, std::string(".claude.json is not an object")), false},
        {"no member", std::string(R"({"other": 1})"), std::nullopt, false},
        {"member present", std::string("{\"customApiKeyResponses\":{},\"b\":[1,2]}"),
         std::make_pair(Level::Info, std::string("Successfully deleted customApiKeyResponses from .claude.json")), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        test_support::LogCapture logs(log::kCcr);
        box.bin.add("ccr", answer_ok());
        if (c.state) {
            write_file(box.state(), *c.state);
            fs::permissions(box.state(), fs::perms(0640));
        }
        const ino_t before = c.state ? inode_of(box.state()) : 0;
        auto result = update();
        ASSERT_TRUE(result.ok()) << result.error();
        if (c.record) {
            const auto& [level, text] = *c.record;
            if (text.back() == '*') {
                EXPECT_TRUE(logs.has_prefix(level, text.substr(0, text.size() - 1))) << logs.dump();
            } else {
                EXPECT_TRUE(logs.has(level, text)) << logs.dump();
            }
        }
        if (!c.state) {
            EXPECT_FALSE(fs::exists(box.state()));
        } else if (c.rewritten) {
            EXPECT_EQ(read_file(box.state()), "{\n  \"b\": [\n    1,\n    2\n  ]\n}");
            EXPECT_EQ(test_support::mode_of(box.state()), 0640u);
        } else {
            EXPECT_EQ(read_file(box.state()), *c.state);
            EXPECT_EQ(inode_of(box.state()), before);
        }
    }
}

TEST(UpdateForRouter, RouterConfigurationShapes) {
    const std::string full = R"({"PORT": 8080, "APIKEY": "kept-key", "LOG": true, "Providers": [
        {"name": "openrouter", "api_base_url": "old", "api_key": "old", "models": ["a"], "transformer": {"use": []}}]
        ROUTER})";
    auto with_router = [&](const std::string& router) {
        std::string s = full;
        s.replace(s.find("ROUTER"), 6, router);
        return s;
    };
    struct Case {
        const char* name;
        std::string config;
        bool reinitialised;                // made from the template (the file is not a JSON object)
        std::optional<std::string> key;    // the router key kept (nullopt: a new one)
        int port;
        Json router;
    };
    const std::vector<Case> cases = {
        {"no Router", with_router(""), false, "kept-key", 8080, Json{{"default", "openrouter," + kModel}}},
        {"Router a string", with_router(R"(, "Router": "x")"), false, "kept-key", 8080,
         Json{{"default", "openrouter," + kModel}}},
        {"Router with other members", with_router(R"(, "Router": {"default": "a,b", "longContext": "c,d"})"), false,
         "kept-key", 8080, Json{{"default", "openrouter," + kModel}, {"longContext", "c,d"}}},
        // A provider without models reads; the "openrouter" one gets the template's.
        {"provider without models", R"({"PORT": 1, "APIKEY": "k", "Providers": [{"name": "openrouter", "api_base_url": "",
             "api_key": "", "transformer": {"use": []}}]})", false, "k", 1, Json{{"default", "openrouter," + kModel}}},
        {"no PORT", R"({"APIKEY": "k", "Providers": []})", false, "k", 34560, Json{{"default", "openrouter," + kModel}}},
        {"not JSON", "{{", true, std::nullopt, 34560, Json{{"default", "openrouter," + kModel}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        test_support::LogCapture logs(log::kCcr);
        box.bin.add("ccr", answer_ok());
        fs::create_directories(box.router_config().parent_path());
        write_file(box.router_config(), c.config);
        auto result = update();
        ASSERT_TRUE(result.ok()) << result.error();
        const Json doc = doc_of(box.router_config());
        EXPECT_EQ(doc["Router"], c.router);
        EXPECT_EQ(logs.has(Level::Info, "CCR config not found or invalid, initializing..."), c.reinitialised);
        const Json env = doc_of(box.settings())["env"];
        if (c.key) {
            EXPECT_EQ(doc["APIKEY"], *c.key);
        } else {
            EXPECT_NE(doc["APIKEY"], "k");
        }
        EXPECT_EQ(env["ANTHROPIC_API_KEY"], doc["APIKEY"]);
        EXPECT_EQ(doc["PORT"], c.port);
        EXPECT_EQ(env["ANTHROPIC_BASE_URL"], "http://127.0.0.1:" + std::to_string(c.port));
        EXPECT_EQ(doc["Providers"][0]["api_key"], "or-key");
        EXPECT_EQ(doc["Providers"][0]["models"].size(), doc["Providers"][0]["models"] == Json::array({"a"}) ? 1u : 12u);
    }
}

TEST(UpdateForRouter, FailuresStopAtTheirStep) {
    struct Case {
        const char* name;
        std::function<void(Sandbox&)> prepare;
        std::function<std::string(Sandbox&)> error;  // expected prefix
        bool settings_untouched;
        bool restart = false;  // the restart fails, after every write
    };
    const std::string settings_before = "{\"env\": {\"A\": \"\xff\"}}";
    const std::vector<Case> cases = {
        {"settings not UTF-8", [&](Sandbox& b) { write_file(b.settings(), settings_before); },
         [](Sandbox& b) { return "Failed to read file " + b.settings().string() + ": "; }, true},
        {"settings empty", [](Sandbox& b) { write_file(b.settings(), ""); },
         [](Sandbox& b) { return "Failed to parse JSON from " + b.settings().string() + ": "; }, true},
        {"settings not JSON", [](Sandbox& b) { write_file(b.settings(), "{\"env\": }"); },
         [](Sandbox& b) { return "Failed to parse JSON from " + b.settings().string() + ": "; }, true},
        {"a plain file where .claude should be",
         [](Sandbox& b) {
             fs::remove_all(b.home / ".claude");
             write_file(b.home / ".claude", "");
         },
         [](Sandbox& b) { return "Failed to write file " + b.settings().string() + ": Not a directory (os error 20)"; }, false},
        {"restart fails", [](Sandbox& b) { b.bin.add("ccr", answer_ok(1, "cannot")); },
         [](Sandbox&) { return std::string("CCR restart failed: cannot"); }, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        box.bin.add("ccr", answer_ok());
        c.prepare(box);
        const bool had_settings = fs::exists(box.settings());
        const std::string before = had_settings ? read_file(box.settings()) : "";
        auto result = update();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().rfind(c.error(box), 0), 0u) << result.error();
        if (c.settings_untouched) {
            EXPECT_EQ(read_file(box.settings()), before);
        }
        if (c.restart) {
            // The restart comes after both writes, which stand.
            EXPECT_EQ(doc_of(box.router_config())["Providers"][0]["api_key"], "or-key");
        } else {
            // Nothing is left half-done: the router file that this command would have created is
            // not there either.
            EXPECT_FALSE(fs::exists(box.router_config()));
        }
    }
    {
        SCOPED_TRACE("restart failure after every write");
        Sandbox box;
        box.bin.add("ccr", answer_ok(1, "cannot"));
        ASSERT_FALSE(update().ok());
        EXPECT_EQ(doc_of(box.settings())["env"]["ANTHROPIC_MODEL"], kModel);
        EXPECT_EQ(doc_of(box.router_config())["Router"]["default"], "openrouter," + kModel);
    }
}

TEST(UpdateForRouter, ArgumentsAreUsedAsGiven) {
    Sandbox box;
    box.bin.add("ccr", answer_ok());
    write_file(box.settings(), "[1, 2]");
    ASSERT_TRUE(update("", "").ok());
    const Json settings = doc_of(box.settings());
    EXPECT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings["env"]["ANTHROPIC_MODEL"], "");
    EXPECT_EQ(doc_of(box.router_config())["Router"]["default"], "openrouter,");
    EXPECT_EQ(doc_of(box.router_config())["Providers"][0]["api_key"], "");

    auto missing = guard_command([] {
        return update_claude_settings_for_ccr(CommandArgs{"update_claude_settings_for_ccr", Json{{"apiKey", "k"}, {"modelName", "m"}}});
    });
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(),
              "invalid args `baseUrl` for command `update_claude_settings_for_ccr`: command update_claude_settings_for_ccr "
              "missing required key baseUrl");
}

// Numbers written by someone else keep their value through every rewrite of the settings, the
// global state file and the router configuration: integers as written whatever their size, other
// numbers as written wherever the float form would stand for another value.
TEST(SettingsFile, NumbersKeepTheirValueThroughEveryRewrite) {
    struct Case {
        const char* in;
        const char* out;
        // Whether the router configuration may hold it: its reader refuses numbers beyond the
        // double range anywhere in the file, and such a file is made anew from the template.
        bool router = true;
    };
    const Case numbers[] = {
        {"7", "7"},
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {"-123456789012345678901234567890", "-123456789012345678901234567890"},
        {"18446744073709551616", "18446744073709551616"},
        {"0.1000000000000000055511151231257827", "0.1000000000000000055511151231257827"},
        {"1e400", "1e400", false},
        {"-1e-400", "-1e-400"},
        {"1.0", "1.0"},
        {"0.50", "0.5"},
        {"1E3", "1000.0"},
    };
    const auto list = [&](bool router_only, bool written) {
        std::string text;
        for (const Case& c : numbers) {
            if (router_only && !c.router) continue;
            if (!text.empty()) text += written ? ",\n    " : ", ";
            text += written ? c.out : c.in;
        }
        return written ? "\"numbers\": [\n    " + text + "\n  ]" : "\"numbers\": [" + text + "]";
    };

    Sandbox box;
    box.bin.add("ccr", answer_ok());
    for (const auto& rewrite : kRewrites) {
        SCOPED_TRACE(rewrite.name);
        write_file(box.settings(), R"({"env": {"A": "1"}, )" + list(false, false) + "}");
        auto result = rewrite.run();
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_NE(read_file(box.settings()).find(list(false, true)), std::string::npos) << read_file(box.settings());
    }

    // The router hand-over after official mode rewrites the state file (the settings hold no key
    // any more) and the router configuration.
    std::string router = read_file(box.router_config());
    ASSERT_EQ(router.rfind("{\n", 0), 0u) << router;
    router.replace(0, 2, "{" + list(true, false) + ",\n");
    write_file(box.router_config(), router);
    write_file(box.state(), R"({"customApiKeyResponses": {"approved": ["abc"]}, )" + list(false, false) + "}");
    auto result = update("another-key");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(read_file(box.state()), "{\n  " + list(false, true) + "\n}");
    EXPECT_NE(read_file(box.router_config()).find(list(true, true)), std::string::npos) << read_file(box.router_config());
}

// Half of a surrogate pair, which JavaScript writes as a \u escape and reads back, stops no
// rewrite of the settings, the state file or the router configuration (which is not made anew
// from the template for it), and comes back as the escape it was.
TEST(SettingsFile, LoneSurrogatesKeepTheirEscapesThroughEveryRewrite) {
    const std::string in = R"("odd\udc00": ["\ud800", "a\uD83Db", "\ud83d\ude00"])";
    const std::string out = "\"odd\\udc00\": [\n    \"\\ud800\",\n    \"a\\ud83db\",\n    \"\xF0\x9F\x98\x80\"\n  ]";

    Sandbox box;
    box.bin.add("ccr", answer_ok());
    for (const auto& rewrite : kRewrites) {
        SCOPED_TRACE(rewrite.name);
        write_file(box.settings(), R"({"env": {"A": "1"}, )" + in + "}");
        auto result = rewrite.run();
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_NE(read_file(box.settings()).find(out), std::string::npos) << read_file(box.settings());
    }

    const std::string key = router_key();
    std::string router = read_file(box.router_config());
    ASSERT_EQ(router.rfind("{\n", 0), 0u) << router;
    router.replace(0, 2, "{" + in + ",\n");
    write_file(box.router_config(), router);
    write_file(box.state(), R"({"customApiKeyResponses": {"approved": ["abc"]}, )" + in + "}");
    auto result = update("another-key");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(read_file(box.state()), "{\n  " + out + "\n}");
    EXPECT_NE(read_file(box.router_config()).find(out), std::string::npos) << read_file(box.router_config());
    auto config = ccr::read_ccr_config();
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(config->apikey, key);
}

// ---- switch_to_claude_official_mode and save_api_config_to_claude over settings shapes ----

struct ShapeCase {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    std::optional<Json> after;          // nullopt: the command fails and leaves the file
    std::string error_prefix;           // "{path}" stands for the settings path
};

void run_shapes(const std::vector<ShapeCase>& cases, const std::function<CommandResult()>& command,
                const std::string& success) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        test_support::LogCapture logs(log::kCcr);
        if (c.before) write_file(box.settings(), *c.before);
        auto result = command();
        // A root that is not an object is replaced, after a copy of it was kept and named.
        const fs::path copy = box.settings().string() + ".bak";
        const auto root = c.before ? json::parse_document(*c.before) : Result<Json>(Json::object());
        const bool replaced = root.ok() && !root->is_object();
        EXPECT_EQ(fs::exists(copy), replaced);
        if (replaced) {
            EXPECT_EQ(read_file(copy), *c.before);
        }
        if (c.after) {
            ASSERT_TRUE(result.ok()) << result.error();
            const std::string note = " (the previous content of " + box.settings().string() + " was kept in " +
                                     copy.string() + ": it is not a JSON object)";
            EXPECT_EQ(*result, Json(success + (replaced ? note : std::string())).dump());
            EXPECT_EQ(read_file(box.settings()), json::write_pretty(*c.after));
            if (!c.before) {
                EXPECT_EQ(test_support::mode_of(box.settings()), 0600u);
            }
        } else {
            ASSERT_FALSE(result.ok());
            std::string prefix = c.error_prefix;
            if (auto at = prefix.find("{path}"); at != std::string::npos) prefix.replace(at, 6, box.settings().string());
            EXPECT_EQ(result.error().rfind(prefix, 0), 0u) << result.error();
            EXPECT_EQ(read_file(box.settings()), *c.before);
        }
        EXPECT_FALSE(fs::exists(box.router_config()));
        EXPECT_FALSE(fs::exists(box.state()));
        EXPECT_TRUE(box.bin.calls().empty());
    }
}

TEST(OfficialMode, ClearsTheEndpointAndKeepsEverythingElse) {
    run_shapes(
        {
            {"no file", std::nullopt, Json::object(), ""},
            {"env and hooks", R"({"env": {"ANTHROPIC_API_KEY": "k", "X": "y"}, "hooks": {"Stop": [{"a": 1}]}})",
             Json{{"env", {{"X", "y"}}}, {"hooks", {{"Stop", Json::array({Json{{"a", 1}}})}}}}, ""},
            {"no env", R"({"z":1,   "a":   2.50})", Json{{"a", 2.5}, {"z", 1}}, ""},
            {"env a string", R"({"env": "keep"})", Json{{"env", "keep"}}, ""},
            {"array root", "[1]", Json::object(), ""},
            {"null root", "null", Json::object(), ""},
            {"not UTF-8", "{\"env\": \"\xc3\x28\"}", std::nullopt, "Failed to read file {path}: "},
            {"empty", "", std::nullopt, "Failed to parse JSON from {path}: "},
            {"not JSON", "{\"env\": {}", std::nullopt, "Failed to parse JSON from {path}: "},
        },
        official, "Switched to Claude official mode successfully");

    Sandbox box;
    test_support::LogCapture logs(log::kCcr);
    ASSERT_TRUE(official().ok());
    EXPECT_EQ(read_file(box.settings()), "{}");
    EXPECT_TRUE(logs.has(Level::Info, "Switched to Claude official mode"));
}

TEST(DirectMode, WritesTheCallersValuesAndLogsNothing) {
    const Json env = Json{{"ANTHROPIC_API_KEY", "direct-key"}, {"ANTHROPIC_BASE_URL", "https://api.example"}, {"ANTHROPIC_MODEL", "m1"}};
    run_shapes(
        {
            {"no file", std::nullopt, Json{{"env", env}}, ""},
            {"others kept, env pointed at the endpoint",
             R"({"env": {"OTHER": "x"}, "hooks": {"a": []}, "permissions": {"allow": ["Bash"]}})",
             Json{{"env", {{"ANTHROPIC_API_KEY", "direct-key"}, {"ANTHROPIC_BASE_URL", "https://api.example"},
                           {"ANTHROPIC_MODEL", "m1"}, {"OTHER", "x"}}},
                  {"hooks", {{"a", Json::array()}}},
                  {"permissions", {{"allow", {"Bash"}}}}},
             ""},
            {"string root", "\"s\"", Json{{"env", env}}, ""},
            {"number root", "3", Json{{"env", env}}, ""},
            {"not UTF-8", "{\"x\": \"\x80\"}", std::nullopt, "Failed to read settings.json: "},
            {"empty", "", std::nullopt, "Failed to parse settings.json: "},
            {"not JSON", "{]", std::nullopt, "Failed to parse settings.json: "},
        },
        [] { return save(); }, "API configuration saved to ~/.claude/settings.json");

    Sandbox box;
    test_support::LogCapture logs(log::kCcr);
    ASSERT_TRUE(save("", "", "").ok());
    EXPECT_EQ(read_file(box.settings()),
              "{\n  \"env\": {\n    \"ANTHROPIC_API_KEY\": \"\",\n    \"ANTHROPIC_BASE_URL\": \"\",\n    \"ANTHROPIC_MODEL\": \"\"\n  }\n}");
    EXPECT_TRUE(logs.records().empty()) << logs.dump();
}

// ---- env: only the variables that choose the endpoint ----

// Every mode changes only the `env` variables that choose Claude Code's endpoint, key or model;
// the user's own keep their values as written. Before a variable of that kind other than the
// program's three goes, or an `env` that is not an object is replaced, the file is kept in a copy,
// named in the answer with the variables' names and never their values.
TEST(SettingsEnv, EveryModeChangesOnlyTheEndpointVariables) {
    const std::string secret = "sk-ant-USERSOWNTOKEN0123456789";
    const std::string users = R"("HTTPS_PROXY": "http://proxy.internal:3128", "DISABLE_TELEMETRY": 1, )"
                              R"("MY_ANTHROPIC_NOTE": "x", "CLAUDE_CODE_MAX_OUTPUT_TOKENS": 123456789012345678901234567890, )"
                              R"("NESTED": {"a": [1.5, null, true]})";
    const std::string several = "its `env` variables ANTHROPIC_AUTH_TOKEN, ANTHROPIC_SMALL_FAST_MODEL, "
                                "CLAUDE_CODE_USE_BEDROCK were removed: they choose Claude Code's endpoint, key or model";
    const std::string one =
        "its `env` variable CLAUDE_CODE_USE_VERTEX was removed: it chooses Claude Code's endpoint, key or model";
    struct Case {
        const char* name;
        std::optional<std::string> env;       // the `env` member as written (nullopt: none)
        std::string others;                   // what router and direct mode keep beside their three
        std::optional<std::string> official;  // `env` after official mode (nullopt: none)
        std::string endpoint_reason;          // the copy's reason in router and direct mode ("": no copy)
        std::string official_reason;          // the copy's reason in official mode ("": no copy)
    };
    const std::vector<Case> cases = {
        {"the user's variables", "{" + users + "}", "{" + users + "}", "{" + users + "}", "", ""},
        {"the program's three", R"({"ANTHROPIC_API_KEY": "old", "ANTHROPIC_BASE_URL": "https://old", "ANTHROPIC_MODEL": 7})",
         "{}", "{}", "", ""},
        {"other endpoint variables",
         "{" + users + R"(, "ANTHROPIC_AUTH_TOKEN": ")" + secret +
             R"(", "ANTHROPIC_SMALL_FAST_MODEL": "haiku", "CLAUDE_CODE_USE_BEDROCK": "1", "ANTHROPIC_API_KEY": "old"})",
         "{" + users + "}", "{" + users + "}", several, several},
        {"one endpoint variable", R"({"CLAUDE_CODE_USE_VERTEX": 1, "HTTPS_PROXY": "p"})", R"({"HTTPS_PROXY": "p"})",
         R"({"HTTPS_PROXY": "p"})", one, one},
        {"env not an object", R"(["HTTPS_PROXY=p"])", "{}", R"(["HTTPS_PROXY=p"])", "its `env` is not an object", ""},
        {"env null", "null", "{}", "null", "", ""},
        {"no env", std::nullopt, "{}", std::nullopt, "", ""},
    };
    struct Mode {
        const char* name;
        std::function<CommandResult()> run;
        std::string success;
        std::function<Json()> three;  // the variables the mode sets (empty: official mode)
    };
    const std::vector<Mode> modes = {
        {"router mode", [] { return update(); }, "Claude settings updated for CCR",
         [] {
             return Json{{"ANTHROPIC_API_KEY", router_key()}, {"ANTHROPIC_BASE_URL", "http://127.0.0.1:34560"},
                         {"ANTHROPIC_MODEL", kModel}};
         }},
        {"direct mode", [] { return save(); }, "API configuration saved to ~/.claude/settings.json",
         [] {
             return Json{{"ANTHROPIC_API_KEY", "direct-key"}, {"ANTHROPIC_BASE_URL", "https://api.example"},
                         {"ANTHROPIC_MODEL", "m1"}};
         }},
        {"official mode", official, "Switched to Claude official mode successfully", nullptr},
    };
    const auto parse = [](const std::string& text) {
        auto doc = json::parse_document(text);
        EXPECT_TRUE(doc.ok()) << text;
        return doc.ok() ? *doc : Json();
    };

    for (const auto& c : cases) {
        for (const auto& m : modes) {
            SCOPED_TRACE(std::string(c.name) + ", " + m.name);
            Sandbox box;
            test_support::LogCapture logs(log::kCcr);
            box.bin.add("ccr", answer_ok());
            const std::string before =
                R"({"model": "opus", )" + (c.env ? "\"env\": " + *c.env + ", " : std::string()) + R"("hooks": {"Stop": []}})";
            write_file(box.settings(), before);

            auto result = m.run();
            ASSERT_TRUE(result.ok()) << result.error();

            Json expected = Json{{"hooks", {{"Stop", Json::array()}}}, {"model", "opus"}};
            if (m.three) {
                expected["env"] = parse(c.others);
                expected["env"].update(m.three());
            } else if (c.official) {
                expected["env"] = parse(*c.official);
            }
            EXPECT_EQ(read_file(box.settings()), json::write_pretty(expected));

            const std::string& reason = m.three ? c.endpoint_reason : c.official_reason;
            const fs::path copy = box.settings().string() + ".bak";
            EXPECT_EQ(fs::exists(copy), !reason.empty());
            std::string note;
            if (!reason.empty()) {
                EXPECT_EQ(read_file(copy), before);
                note = " (the previous content of " + box.settings().string() + " was kept in " + copy.string() + ": " +
                       reason + ")";
            }
            EXPECT_EQ(*result, Json(m.success + note).dump());
            for (const auto& record : logs.records()) {
                EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
            }
        }
    }
}

// ---- shared-file rules ----

TEST(SettingsFile, HomeDirectoryFailures) {
    Sandbox box;
    box.bin.add("ccr", answer_ok());
    const std::vector<std::pair<const char*, std::function<CommandResult()>>> commands = {
        {"update", [] { return update(); }}, {"official", official}, {"save", [] { return save(); }}};
    for (const auto& [name, command] : commands) {
        SCOPED_TRACE(name);
        {
            test_support::ScopedEnv no_home("HOME", std::nullopt);
            auto result = command();
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), "Failed to get home directory: environment variable not found");
        }
        {
            test_support::ScopedEnv bad_home("HOME", box.home.string() + "\xff");
            auto result = command();
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().rfind("Failed to get home directory: environment variable was not valid unicode: \"", 0), 0u)
                << result.error();
        }
    }
    EXPECT_TRUE(box.bin.calls().empty());
    EXPECT_FALSE(fs::exists(box.home / ".claude-code-router"));
    EXPECT_FALSE(fs::exists(box.settings()));
}

TEST(SettingsFile, PermissionsAndSymbolicLinksSurviveEveryCommand) {
    const std::vector<std::pair<const char*, std::function<CommandResult()>>> commands = {
        {"update", [] { return update(); }}, {"official", official}, {"save", [] { return save(); }}};
    for (const auto& [name, command] : commands) {
        SCOPED_TRACE(name);
        Sandbox box;
        box.bin.add("ccr", answer_ok());
        // settings.json is a link into a dotfiles directory; the real file is group-readable.
        const fs::path real = box.home / "dotfiles" / "claude-settings.json";
        fs::create_directories(real.parent_path());
        write_file(real, R"({"hooks": {"k": 1}})");
        fs::permissions(real, fs::perms(0640));
        fs::create_symlink("../dotfiles/claude-settings.json", box.settings());

        ASSERT_TRUE(command().ok());
        EXPECT_TRUE(fs::is_symlink(box.settings()));
        EXPECT_EQ(fs::read_symlink(box.settings()), "../dotfiles/claude-settings.json");
        // Official mode writes no key and keeps the mode; the other two put a key in.
        EXPECT_EQ(test_support::mode_of(real), std::string(name) == "official" ? 0640u : 0600u);
        EXPECT_EQ(doc_of(real)["hooks"], (Json{{"k", 1}}));
        // No temporary file is left beside either name; the lock file lies beside the real file.
        for (const auto& dir : {box.home / ".claude", real.parent_path()}) {
            for (const auto& entry : fs::directory_iterator(dir)) {
                EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
            }
        }
        EXPECT_TRUE(fs::exists(real.parent_path() / ".claude-settings.json.lock"));
        EXPECT_FALSE(fs::exists(box.home / ".claude" / ".settings.json.lock"));
    }
}

// Every command that writes a key into a file that already exists leaves that file readable and
// writable by its owner only; a stricter mode stays, and a file that gets no key keeps its mode.
TEST(SettingsFile, AKeyWrittenIntoAnExistingFileLeavesItOwnerOnly) {
    struct Command {
        const char* name;
        std::function<CommandResult()> run;
        bool settings_key;  // the settings file receives a key
        bool router_write;  // the router's configuration is written (it always holds keys)
    };
    const std::vector<Command> commands = {
        {"save", [] { return save(); }, true, false},
        {"update", [] { return update(); }, true, true},
        {"setup_ccr_config",
         [] {
             return ccr::setup_ccr_config(
                 CommandArgs{"setup_ccr_config", Json{{"openrouterApiKey", "or-key"}, {"openrouterBaseUrl", "u"}}});
         },
         false, true},
        {"official", official, false, false},
    };
    for (const mode_t before : {0644u, 0666u, 0640u, 0604u, 0600u, 0400u}) {
        // A file without its owner's write bit is rewritten only by root.
        if ((before & 0200) == 0 && ::geteuid() != 0) continue;
        for (const auto& c : commands) {
            SCOPED_TRACE(std::string(c.name) + " on mode " + std::to_string(before));
            Sandbox box;
            box.bin.add("ccr", answer_ok());
            ASSERT_TRUE(ccr::initialize_ccr_config().ok());
            write_file(box.settings(), R"({"env": {"ANTHROPIC_API_KEY": "old"}})");
            write_file(box.state(), R"({"customApiKeyResponses": {}})");
            for (const auto& p : {box.settings(), box.router_config(), box.state()}) fs::permissions(p, fs::perms(before));

            auto result = c.run();
            ASSERT_TRUE(result.ok()) << result.error();
            const unsigned keyed = before & 0600;
            EXPECT_EQ(test_support::mode_of(box.settings()), c.settings_key ? keyed : before);
            EXPECT_EQ(test_support::mode_of(box.router_config()), c.router_write ? keyed : before);
            // The global state file only loses a member: no key goes in.
            EXPECT_EQ(test_support::mode_of(box.state()), before);
        }
    }
}

// A FIFO, a socket, a directory or a device at the settings file or at the router's
// configuration: every model mode answers at once with the read or write error of the file and
// leaves the thing where it was.
TEST(SettingsFile, FilesOfOtherKindsAreErrorsNotHangs) {
    struct Case {
        const char* name;
        std::function<fs::path(const Sandbox&)> file;
        std::function<CommandResult()> run;
        std::function<std::string(const Sandbox&)> prefix;  // the error text before the cause
    };
    const auto read_settings = [](const Sandbox& b) { return "Failed to read file " + b.settings().string() + ": "; };
    const auto read_router = [](const Sandbox& b) { return "Failed to read file " + b.router_config().string() + ": "; };
    const std::vector<Case> cases = {
        {"save", [](const Sandbox& b) { return b.settings(); }, [] { return save(); },
         [](const Sandbox&) { return std::string("Failed to read settings.json: "); }},
        {"official", [](const Sandbox& b) { return b.settings(); }, official, read_settings},
        {"update", [](const Sandbox& b) { return b.settings(); }, [] { return update(); }, read_settings},
        // The router's configuration cannot be read, so it cannot be kept in a copy: it stays.
        {"update (router)", [](const Sandbox& b) { return b.router_config(); }, [] { return update(); }, read_router},
    };
    for (const auto& odd : test_support::odd_files()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " on a " + odd.name);
            Sandbox box;
            box.bin.add("ccr", answer_ok());
            const fs::path file = c.file(box);
            test_support::make_odd_file(file, odd.kind, box.root.path() / "scratch");
            test_support::must_answer(std::string(c.name) + " on a " + odd.name, [&] {
                auto result = c.run();
                ASSERT_FALSE(result.ok());
                EXPECT_EQ(result.error(), c.prefix(box) + odd.cause);
            });
            EXPECT_TRUE(test_support::odd_file_intact(file, odd.kind));
            EXPECT_TRUE(box.bin.calls_of("ccr").empty());
        }
    }
}

TEST(SettingsFile, ConcurrentWritersLoseNoChange) {
    // The settings commands against a second writer in another thread that owns another
    // top-level key and edits the file through the same locked read-modify-write (as the hook
    // commands do), while a reader checks that the file is always a whole document.
    Sandbox box;
    box.bin.add("ccr", answer_ok());
    const fs::path path = box.settings();
    write_file(path, R"({"hooks": {"count": 0}})");

    constexpr int kHookWrites = 300;
    constexpr int kCommandRounds = 40;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, command_failures{0}, hook_failures{0};

    std::thread hooks([&] {
        for (int i = 0; i < kHookWrites; ++i) {
            if (!files::edit_locked(path, count_in_hooks).ok()) ++hook_failures;
        }
    });
    std::thread commands([&] {
        for (int i = 0; i < kCommandRounds; ++i) {
            const std::string n = std::to_string(i);
            if (!save("k" + n, "u" + n, "save-" + n).ok()) ++command_failures;
            if (!official().ok()) ++command_failures;
            if (!update("k" + n, "update-" + n).ok()) ++command_failures;
        }
    });
    std::thread reader([&] {
        while (!done) {
            auto doc = json::parse_document(read_file(path));
            if (!doc.ok() || !doc->is_object()) ++torn;
        }
    });
    hooks.join();
    commands.join();
    done = true;
    reader.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(command_failures.load(), 0);
    EXPECT_EQ(hook_failures.load(), 0);
    const Json final_doc = doc_of(path);
    EXPECT_EQ(final_doc["hooks"]["count"], kHookWrites);
    EXPECT_EQ(final_doc["env"]["ANTHROPIC_MODEL"], "update-" + std::to_string(kCommandRounds - 1));
}

// A missing ".claude" is created (owner-only) by every command that writes the settings file;
// a plain file in its place is a missing settings file whose write then fails with the system's
// text.
TEST(SettingsFile, ClaudeDirectoryMissingOrNotADirectory) {
    struct Command {
        const char* name;
        std::function<CommandResult()> run;
        std::function<std::string(const Sandbox&)> write_error;
    };
    const std::vector<Command> commands = {
        {"update", [] { return update(); }, [](const Sandbox& b) { return "Failed to write file " + b.settings().string() + ": "; }},
        {"official", official, [](const Sandbox& b) { return "Failed to write file " + b.settings().string() + ": "; }},
        {"save", [] { return save(); }, [](const Sandbox&) { return std::string("Failed to write settings.json: "); }},
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c.name);
        {
            Sandbox box;
            box.bin.add("ccr", answer_ok());
            fs::remove_all(box.home / ".claude");
            auto result = c.run();
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(test_support::mode_of(box.home / ".claude"), 0700u);
            EXPECT_EQ(test_support::mode_of(box.settings()), 0600u);
            EXPECT_TRUE(doc_of(box.settings()).is_object());
        }
        {
            Sandbox box;
            box.bin.add("ccr", answer_ok());
            fs::remove_all(box.home / ".claude");
            write_file(box.home / ".claude", "not a directory");
            auto result = c.run();
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.write_error(box) + "Not a directory (os error 20)");
            EXPECT_EQ(read_file(box.home / ".claude"), "not a directory");
        }
    }
}

// A ".claude" that cannot be searched hides the settings file: direct mode takes it as absent and
// fails at the write. Root passes every permission check, so as root the command runs with the
// file-system identity of an unprivileged user (this thread only).
TEST(DirectMode, UnsearchableClaudeDirectoryFailsAtTheWrite) {
    Sandbox box;
    fs::permissions(box.root.path(), fs::perms(0755));
    fs::permissions(box.home, fs::perms(0755));
    write_file(box.settings(), R"({"env": {}})");
    fs::permissions(box.home / ".claude", fs::perms::none);
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        ::setfsuid(65534);
        ASSERT_EQ(::setfsuid(65534), 65534) << "cannot take an unprivileged file-system identity";
    }
    auto result = save();
    if (as_root) ::setfsuid(0);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Failed to write settings.json: Permission denied (os error 13)");
    fs::permissions(box.home / ".claude", fs::perms(0700));
    EXPECT_EQ(read_file(box.settings()), R"({"env": {}})");
}

// Two processes rewriting the settings file 1,000 times each: one through the direct-mode
// command, one owning `hooks` through the same locked read-modify-write. Neither loses a change.
TEST(SettingsFile, ProcessesRewritingTheSettingsLoseNoChange) {
    Sandbox box;
    const fs::path path = box.settings();
    write_file(path, "{}");
    constexpr int kRounds = 1000;
    const pid_t commands = test_support::in_child([&] {
        for (int i = 0; i < kRounds; ++i) {
            const std::string n = std::to_string(i);
            if (!save("k" + n, "u" + n, "m" + n).ok()) return false;
        }
        return true;
    });
    const pid_t hooks = test_support::in_child([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (!files::edit_locked(path, count_in_hooks).ok()) return false;
        }
        return true;
    });
    ASSERT_GT(commands, 0);
    ASSERT_GT(hooks, 0);
    for (pid_t child : {commands, hooks}) {
        const int status = test_support::wait_for_child(child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const Json doc = doc_of(path);
    EXPECT_EQ(doc["hooks"]["count"], kRounds);
    EXPECT_EQ(doc["env"]["ANTHROPIC_MODEL"], "m" + std::to_string(kRounds - 1));
}

TEST(SettingsFile, NoKeyReachesTheLog) {
    Sandbox box;
    test_support::LogCapture logs(log::kCcr);
    box.bin.add("ccr", answer_ok());
    box.bin.add("npm", answer_ok());
    const std::string provider_key = "sk-or-v1-PROVIDERSECRET0123456789";
    const std::string direct_key = "sk-ant-DIRECTSECRET987654321";
    const std::string old_key = "sk-ant-OLDSECRETKEYabcdefgh";
    write_file(box.settings(), R"({"env": {"ANTHROPIC_API_KEY": ")" + old_key + R"("}})");
    write_file(box.state(), R"({"customApiKeyResponses": {"approved": ["OLDSECRETKEYabcdefgh"]}, "primaryApiKey": ")" + old_key + "\" ");

    std::vector<std::string> secrets = {provider_key, direct_key, old_key};
    ASSERT_TRUE(update(provider_key).ok());  // state file not JSON: warning path
    secrets.push_back(router_key());
    ASSERT_TRUE(update(provider_key).ok());  // key unchanged path
    ASSERT_TRUE(ccr::setup_ccr_config(CommandArgs{"setup_ccr_config",
                                                  Json{{"openrouterApiKey", provider_key}, {"openrouterBaseUrl", "u"}}})
                    .ok());
    ASSERT_TRUE(save(direct_key).ok());
    ASSERT_TRUE(official().ok());
    ASSERT_TRUE(ccr::install_ccr(CommandArgs{"install_ccr", Json::object()}).ok());
    ASSERT_TRUE(logs.wait_for_prefix("CCR started successfully", 10000));
    secrets.push_back(router_key());
    ASSERT_TRUE(logs.has_prefix(Level::Warn, "Failed to delete customApiKeyResponses: ")) << logs.dump();

    const std::string prefix(ccr::kRouterKeyPrefix);
    for (const auto& record : logs.records()) {
        for (const auto& secret : secrets) {
            for (std::size_t i = 0; i + 8 <= secret.size(); ++i) {
                if (secret.rfind(prefix, 0) == 0 && i + 8 <= prefix.size()) continue;  // the public prefix
                EXPECT_EQ(record.message.find(secret.substr(i, 8)), std::string::npos)
                    << "log record shows part of a key: " << record.message;
            }
        }
    }
}

}  // namespace
}  // namespace tw::api_config
