// The router's own configuration file is the user's too: each command that writes it (saving the
// provider's key, using a model, the router start task after an installation) changes only what
// it sets, keeps every other member, provider and route as it stood, and keeps a copy of a file
// that is not a JSON object before anything replaces it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "api_config/commands.hpp"
#include "ccr/commands.hpp"
#include "ccr/config_file.hpp"
#include "ccr/process_control.hpp"
#include "core/json.hpp"
#include "test_support/files.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/sandbox.hpp"

namespace tw::api_config {
namespace {

namespace fs = std::filesystem;
using json::Json;
using log::Level;
using test_support::read_file;
using test_support::Sandbox;
using test_support::write_file;

const std::string kProviderKey = "or-user-key";
const std::string kUrl = "https://openrouter.example/api/v1/chat/completions";
const std::string kModel = "anthropic/claude-sonnet-4.5";

bool is_router_key(const Json& key) {
    return key.is_string() && key.get_ref<const std::string&>().size() == 33 &&
           key.get_ref<const std::string&>().rfind(std::string(ccr::kRouterKeyPrefix), 0) == 0;
}

Json parsed(const std::string& text) {
    auto doc = json::parse_document(text);
    return doc.ok() ? *doc : Json();
}

// What a router file looks like when people write it from the router's documentation: no
// "PORT" (the router's default port), a local model server's provider without "transformer" or
// "models", their own key, routes, log switch and members of their own.
const std::string kHandWritten = R"({
  // no comments: this marker is replaced below
  "APIKEY": "my-own-router-key",
  "LOG": true,
  "CUSTOM_ROUTER_PATH": "/home/me/.claude-code-router/custom-router.js",
  "myOwn": {"nested": [1, 2.5, null, "x"]},
  "Providers": [
    {"name": "deepseek", "api_base_url": "https://api.deepseek.com/chat/completions", "api_key": "sk-ds",
     "models": ["deepseek-chat", "deepseek-reasoner"], "transformer": {"use": ["deepseek"]}},
    {"name": "ollama", "api_base_url": "http://localhost:11434/v1/chat/completions", "api_key": "ollama",
     "models": ["qwen2.5-coder:latest"]},
    {"name": "bare", "api_base_url": "http://localhost:1234/v1/chat/completions"}
  ],
  "Router": {"default": "deepseek,deepseek-chat", "background": "ollama,qwen2.5-coder:latest", "longContextThreshold": 60000}
})";

std::string without_marker(std::string text) {
    const std::string marker = "  // no comments: this marker is replaced below\n";
    text.erase(text.find(marker), marker.size());
    return text;
}

// The template's "openrouter" provider with the caller's key and address.
Json template_provider() {
    Json p = parsed(ccr::config_template_text())["Providers"][0];
    p["api_key"] = kProviderKey;
    p["api_base_url"] = kUrl;
    return p;
}

struct FileCase {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    // The object the commands that set the provider must leave (before the route): computed from
    // the file as written, for members the command generates (a new router key).
    std::function<Json(const Json& written)> after_setup;
    bool json_object;  // the file reads as a JSON object (so it is never replaced)
    bool unparsable;   // not JSON at all
};

Json from_template(const Json& written) {
    Json t = parsed(ccr::config_template_text());
    t["APIKEY"] = written["APIKEY"];
    t["Providers"][0] = template_provider();
    return t;
}

std::vector<FileCase> file_cases() {
    return {
        {"hand-written, no PORT, providers without transformer or models", without_marker(kHandWritten),
         [](const Json&) {
             Json e = parsed(without_marker(kHandWritten));
             e["PORT"] = 34560;
             e["Providers"].push_back(template_provider());
             return e;
         },
         true, false},
        {"an openrouter entry of the user's own, without models or transformer",
         R"({"PORT": 3456, "APIKEY": "k", "Providers": [{"name": "openrouter", "api_key": "old", "extra": true}],
             "Router": {"default": "openrouter,x/y", "think": "openrouter,x/z"}})",
         [](const Json&) {
             Json e = parsed(R"({"PORT": 3456, "APIKEY": "k", "Router": {"default": "openrouter,x/y", "think": "openrouter,x/z"}})");
             Json p = template_provider();
             p["extra"] = true;
             e["Providers"] = Json::array({p});
             return e;
         },
         true, false},
        {"no APIKEY and no Providers", R"({"HOST": "0.0.0.0", "LOG": true})",
         [](const Json& w) {
             return Json{{"HOST", "0.0.0.0"}, {"LOG", true}, {"APIKEY", w["APIKEY"]}, {"PORT", 34560},
                         {"Providers", Json::array({template_provider()})}};
         },
         true, false},
        {"no file", std::nullopt, from_template, false, false},
        {"JSON that is not an object", R"(["LOG", true])", from_template, false, false},
        {"not JSON, not even as the router reads it", "{\n  // mine\n  \"LOG\": yes\n}", from_template, false, true},
    };
}

CommandResult setup_command() {
    return ccr::setup_ccr_config(
        CommandArgs{"setup_ccr_config", Json{{"openrouterApiKey", kProviderKey}, {"openrouterBaseUrl", kUrl}}});
}

CommandResult use_model(const std::string& model = kModel) {
    return update_claude_settings_for_ccr(CommandArgs{
        "update_claude_settings_for_ccr", Json{{"apiKey", kProviderKey}, {"baseUrl", kUrl}, {"modelName", model}}});
}

CommandResult start_task() {
    ccr::initialize_and_start();
    return std::string("null");
}

struct Writer {
    const char* name;
    std::function<CommandResult()> run;
    const char* success;  // the answer without a note of a kept copy; nullptr: no answer (a task)
};

const Writer kWriters[] = {
    {"setup_ccr_config", setup_command, "CCR configuration saved and service restarted successfully"},
    {"update_claude_settings_for_ccr", [] { return use_model(); }, "Claude settings updated for CCR"},
    {"the router start task", start_task, nullptr},
};

TEST(RouterFile, EveryWriterKeepsWhatItDoesNotSet) {
    for (const FileCase& c : file_cases()) {
        for (const Writer& w : kWriters) {
            SCOPED_TRACE(std::string(w.name) + " on " + c.name);
            Sandbox box;
            box.bin.add("ccr", "exit 0");
            test_support::LogCapture logs(log::kCcr);
            const fs::path config = box.router_config();
            const fs::path copy = config.string() + ".bak";
            fs::create_directories(config.parent_path());
            // An earlier copy is never overwritten: a new one takes the next free name.
            write_file(copy, "an earlier copy");
            if (c.before) write_file(config, *c.before);

            auto result = w.run();
            const bool setup = std::string(w.name) == "setup_ccr_config";
            const bool start = w.success == nullptr;
            EXPECT_EQ(read_file(copy), "an earlier copy");
            const fs::path new_copy = config.string() + ".bak.1";

            if (setup && c.unparsable) {
                // Saving the key alone refuses a file it cannot read as JSON, and writes nothing.
                ASSERT_FALSE(result.ok());
                EXPECT_EQ(result.error().rfind("Failed to parse JSON from " + config.string() + ": ", 0), 0u)
                    << result.error();
                EXPECT_EQ(read_file(config), *c.before);
                EXPECT_FALSE(fs::exists(new_copy));
                continue;
            }
            ASSERT_TRUE(result.ok()) << result.error() << "\n" << logs.dump();
            const std::string text = read_file(config);
            const Json written = parsed(text);
            ASSERT_TRUE(written.is_object()) << text;

            if (start && c.json_object) {
                // The start task leaves the user's configuration exactly as it stands.
                EXPECT_EQ(text, *c.before);
                EXPECT_FALSE(fs::exists(new_copy));
                EXPECT_TRUE(logs.has(Level::Info, "CCR configuration kept as it is: " + config.string() +
                                                      " already holds one"))
                    << logs.dump();
                continue;
            }

            const bool replaced = c.before && !c.json_object;
            const std::string note = std::string(" (the previous content of ") + config.string() + " was kept in " +
                                     new_copy.string() + ": " +
                                     (c.unparsable ? "it is not JSON (" : "it is not a JSON object");
            if (replaced) {
                EXPECT_EQ(read_file(new_copy), *c.before);
                EXPECT_EQ(test_support::mode_of(new_copy), 0600u);
                EXPECT_TRUE(logs.has_prefix(Level::Warn, "Kept the previous content of " + config.string() + " in " +
                                                             new_copy.string() + ": "))
                    << logs.dump();
                if (!start) {
                    EXPECT_EQ(parsed(*result).get<std::string>().rfind(w.success + note, 0), 0u) << *result;
                }
            } else {
                EXPECT_FALSE(fs::exists(new_copy));
                if (!start) {
                    EXPECT_EQ(*result, Json(w.success).dump());
                }
            }

            if (start) {
                // Replaced or new: the template with a new router key.
                Json expected = parsed(ccr::config_template_text());
                expected["APIKEY"] = written["APIKEY"];
                EXPECT_EQ(written, expected);
                EXPECT_TRUE(is_router_key(written["APIKEY"])) << written["APIKEY"];
                continue;
            }

            Json expected = c.after_setup(written);
            if (!setup) expected["Router"]["default"] = "openrouter," + kModel;
            EXPECT_EQ(written, expected);
            if (!c.before || !parsed(*c.before).is_object() || !parsed(*c.before).contains("APIKEY")) {
                EXPECT_TRUE(is_router_key(written["APIKEY"])) << written["APIKEY"];
            }
            // What the program writes, its own reading accepts.
            auto config_read = ccr::read_ccr_config();
            ASSERT_TRUE(config_read.ok()) << config_read.error();

            if (!setup) {
                // Claude Code gets the key and the port that the file holds after the write.
                auto settings = parsed(read_file(box.settings()));
                EXPECT_EQ(settings["env"]["ANTHROPIC_API_KEY"], written["APIKEY"]);
                EXPECT_EQ(settings["env"]["ANTHROPIC_BASE_URL"],
                          "http://127.0.0.1:" + std::to_string(written["PORT"].get<int>()));
                // The next choice of a model changes the route and nothing else.
                auto again = use_model("z-ai/glm-4.6");
                ASSERT_TRUE(again.ok()) << again.error();
                Json next = written;
                next["Router"]["default"] = "openrouter,z-ai/glm-4.6";
                EXPECT_EQ(parsed(read_file(config)), next);
                EXPECT_FALSE(fs::exists(config.string() + ".bak.2"));
            }
        }
    }
}

// A router file in the forms the router's documentation uses: transformers with options
// ([name, options]), a transformer per model beside "use" and one with only per-model members,
// numbers a double cannot hold, and the JSON5 the router reads (a byte-order mark, comments,
// trailing commas). <C> marks where a comment may stand, <T> where a trailing comma may.
const std::string kDocumented = R"({
  "APIKEY": "my-own-router-key",<C>
  "PORT": 3456,
  "LOG": true,
  "numbers": {"huge": 1e400, "id": 12345678901234567890, "tenth": 0.1<T>},
  /* providers */
  "Providers": [<C>
    {
      "name": "gemini",
      "api_base_url": "https://generativelanguage.googleapis.com/v1beta/models/",
      "api_key": "sk-gm",
      "models": ["gemini-2.5-flash", "gemini-2.5-pro"<T>],
      "transformer": {"use": [["maxtoken", {"max_tokens": 65536, "huge": 1e400}], "enhancetool"<T>]<T>}
    },
    {
      "name": "deepseek",
      "api_base_url": "https://api.deepseek.com/chat/completions",
      "api_key": "sk-ds",
      "models": ["deepseek-chat", "deepseek-reasoner"],
      "transformer": {"use": ["deepseek"], "deepseek-chat": {"use": ["tooluse"]}}
    },
    {
      "name": "modelscope",
      "api_base_url": "https://api-inference.modelscope.cn/v1/chat/completions",
      "api_key": "sk-ms",
      "models": ["Qwen/Qwen3-Coder-480B-A35B-Instruct"],
      "transformer": {"Qwen/Qwen3-Coder-480B-A35B-Instruct": {"use": [["maxtoken", {"max_tokens": 65536}]]}}
    }<T>
  ],
  "Router": {"default": "deepseek,deepseek-chat", "longContextThreshold": 60000<T>}<T>
})";

std::string documented(bool comments, bool trailing_commas, bool byte_order_mark = false) {
    std::string text = kDocumented;
    const auto put = [&text](const std::string& marker, const std::string& with) {
        for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + with.size())) {
            text.replace(at, marker.size(), with);
        }
    };
    put("<C>", comments ? " // the router reads comments" : "");
    put("/* providers */", comments ? "/* the providers,\n     one per service */" : "");
    put("<T>", trailing_commas ? "," : "");
    return (byte_order_mark ? "\xEF\xBB\xBF" : "") + text;
}

struct DocumentedCase {
    const char* name;
    std::string text;
    bool json5;  // only JSON5 reads it: its bytes go to a copy before a rewrite
};

std::vector<DocumentedCase> documented_cases() {
    return {
        {"plain JSON: transformer options, per-model transformers, 1e400, 12345678901234567890, 0.1",
         documented(false, false), false},
        {"a byte-order mark", documented(false, false, true), true},
        {"// and /* */ comments", documented(true, false), true},
        {"trailing commas", documented(false, true), true},
        {"comments, trailing commas and a byte-order mark", documented(true, true, true), true},
        {"the openrouter provider with transformer options of its own",
         R"({"APIKEY": "k", "PORT": 3456, "Providers": [{"name": "openrouter", "api_key": "old", "models": ["a/b"],
             "transformer": {"use": [["openrouter", {"provider": {"only": ["anthropic"]}}]], "a/b": {"use": ["tooluse"]}}}]})",
         false},
    };
}

// The values of a case's text (all of them plain JSON once the forms are gone).
Json values_of(const DocumentedCase& c) {
    if (c.name == std::string("the openrouter provider with transformer options of its own")) return parsed(c.text);
    return parsed(documented(false, false));
}

// What storing the provider settings leaves of those values.
Json with_provider(Json values) {
    for (Json& p : values["Providers"]) {
        if (p["name"] == "openrouter") {
            p["api_key"] = kProviderKey;
            p["api_base_url"] = kUrl;
            return values;
        }
    }
    values["Providers"].push_back(template_provider());
    return values;
}

TEST(RouterFile, FilesAsTheRoutersDocumentationWritesThem) {
    const std::string second_model = "z-ai/glm-4.6";
    struct DocumentedWriter {
        const char* name;
        std::function<CommandResult()> run;
        const char* success;              // nullptr: the start task
        std::optional<std::string> route;  // the default route it leaves
    };
    const std::vector<DocumentedWriter> writers = {
        {"save key", setup_command, "CCR configuration saved and service restarted successfully", std::nullopt},
        {"Use", [] { return use_model(); }, "Claude settings updated for CCR", "openrouter," + kModel},
        {"a second Use",
         [&] {
             auto first = use_model();
             if (!first.ok()) return first;
             auto second = use_model(second_model);
             if (!second.ok()) return second;
             return first;  // the first answer names the copy
         },
         "Claude settings updated for CCR", "openrouter," + second_model},
        {"the start task", start_task, nullptr, std::nullopt},
    };
    for (const DocumentedCase& c : documented_cases()) {
        for (const DocumentedWriter& w : writers) {
            SCOPED_TRACE(std::string(w.name) + " on " + c.name);
            Sandbox box;
            box.bin.add("ccr", "exit 0");
            test_support::LogCapture logs(log::kCcr);
            const fs::path config = box.router_config();
            const fs::path copy = config.string() + ".bak";
            fs::create_directories(config.parent_path());
            write_file(config, c.text);

            auto result = w.run();
            ASSERT_TRUE(result.ok()) << result.error() << "\n" << logs.dump();
            // What the program leaves, its own reading takes, as the router does.
            auto config_read = ccr::read_ccr_config();
            EXPECT_TRUE(config_read.ok()) << config_read.error();

            if (!w.success) {
                // The user's own configuration is the router's as it stands.
                EXPECT_EQ(read_file(config), c.text);
                EXPECT_FALSE(fs::exists(copy));
                continue;
            }

            // Written back as plain JSON, with every value as it was.
            const std::string text = read_file(config);
            auto written = json::parse_document(text);
            ASSERT_TRUE(written.ok()) << written.error() << "\n" << text;
            Json expected = with_provider(values_of(c));
            if (w.route) expected["Router"]["default"] = *w.route;
            EXPECT_EQ(json::write_pretty(*written), json::write_pretty(expected));

            // A transformer with options reads through the typed view as written.
            for (const auto& provider : config_read.ok() ? config_read->providers : std::vector<ccr::CcrProvider>()) {
                if (provider.name != "gemini") continue;
                ASSERT_TRUE(provider.transformer && provider.transformer->use);
                EXPECT_EQ(Json(*provider.transformer->use),
                          values_of(c)["Providers"][0]["transformer"]["use"]);
            }

            const std::string answer = parsed(*result).get<std::string>();
            if (c.json5) {
                // The forms plain JSON cannot keep are in a copy, named in the answer and the log.
                EXPECT_EQ(read_file(copy), c.text);
                EXPECT_EQ(test_support::mode_of(copy), 0600u);
                EXPECT_EQ(answer, std::string(w.success) + " (the previous content of " + config.string() +
                                      " was kept in " + copy.string() + ": " + std::string(ccr::kJson5Reason) + ")");
                EXPECT_TRUE(logs.has(Level::Warn, "Kept the previous content of " + config.string() + " in " +
                                                      copy.string() + ": " + std::string(ccr::kJson5Reason)))
                    << logs.dump();
            } else {
                EXPECT_EQ(answer, w.success);
                EXPECT_FALSE(fs::exists(copy));
            }
            EXPECT_FALSE(fs::exists(config.string() + ".bak.1"));

            if (w.route) {
                // Claude Code gets the file's own key and port.
                auto settings = parsed(read_file(box.settings()));
                EXPECT_EQ(settings["env"]["ANTHROPIC_API_KEY"], expected["APIKEY"]);
                EXPECT_EQ(settings["env"]["ANTHROPIC_BASE_URL"], "http://127.0.0.1:3456");
            }
        }
    }
}

// "Use" checks everything before it writes anything: when Claude Code's settings cannot be read
// as JSON, or the router file cannot give the router's configuration, neither file changes. When
// the settings cannot be written after the router file was, the router file is put back.
TEST(RouterFile, AFailingUseLeavesBothFilesAsTheyWere) {
    const std::string comments_and_commas = documented(true, true);
    struct RouterCase {
        const char* name;
        std::optional<std::string> before;
        bool json5;
    };
    const std::vector<RouterCase> routers = {
        {"no router file", std::nullopt, false},
        {"a plain router file", documented(false, false), false},
        {"a JSON5 router file", comments_and_commas, true},
    };
    struct SettingsCase {
        const char* name;
        std::function<void(Sandbox&)> prepare;
        std::function<std::string(Sandbox&)> error;  // the error's beginning
        bool at_write;                               // fails when written, after the router file
    };
    const std::vector<SettingsCase> settings_cases = {
        {"settings.json cut off mid-write", [](Sandbox& b) { write_file(b.settings(), R"({"model": "opus", "env": {"A)"); },
         [](Sandbox& b) { return "Failed to parse JSON from " + b.settings().string() + ": "; }, false},
        {"settings.json not UTF-8", [](Sandbox& b) { write_file(b.settings(), "{\"model\": \"\xff\"}"); },
         [](Sandbox& b) { return "Failed to read file " + b.settings().string() + ": "; }, false},
        {"settings.json a directory", [](Sandbox& b) { fs::create_directories(b.settings()); },
         [](Sandbox& b) { return "Failed to read file " + b.settings().string() + ": Is a directory"; }, false},
        {"a plain file where .claude should be",
         [](Sandbox& b) {
             fs::remove_all(b.home / ".claude");
             write_file(b.home / ".claude", "mine");
         },
         [](Sandbox& b) { return "Failed to write file " + b.settings().string() + ": "; }, true},
    };
    for (const RouterCase& r : routers) {
        for (const SettingsCase& s : settings_cases) {
            SCOPED_TRACE(std::string(s.name) + ", " + r.name);
            Sandbox box;
            box.bin.add("ccr", "exit 0");
            test_support::LogCapture logs(log::kCcr);
            const fs::path config = box.router_config();
            if (r.before) {
                fs::create_directories(config.parent_path());
                write_file(config, *r.before);
            }
            s.prepare(box);
            const std::string state_before = R"({"customApiKeyResponses": {"approved": ["x"]}})";
            write_file(box.state(), state_before);
            const std::optional<std::string> settings_before =
                fs::is_regular_file(box.settings()) ? std::optional(read_file(box.settings())) : std::nullopt;

            auto result = use_model();
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().rfind(s.error(box), 0), 0u) << result.error();
            if (r.before) {
                EXPECT_EQ(read_file(config), *r.before);
            } else {
                EXPECT_FALSE(fs::exists(config));
            }
            if (settings_before) {
                EXPECT_EQ(read_file(box.settings()), *settings_before);
            }
            EXPECT_EQ(read_file(box.state()), state_before);
            EXPECT_TRUE(box.bin.calls_of("ccr").empty());
            // A copy is kept only by a write: the JSON5 file's, when the router file was written.
            const fs::path copy = config.string() + ".bak";
            const bool copied = s.at_write && r.json5;
            EXPECT_EQ(fs::exists(copy), copied);
            if (copied) {
                EXPECT_EQ(read_file(copy), *r.before);
                EXPECT_NE(result.error().find(" was kept in " + copy.string()), std::string::npos) << result.error();
            }
        }
    }

    // The router file's own content fails the typed reading (a model that is not a text): nothing
    // is written, Claude Code's settings included.
    Sandbox box;
    box.bin.add("ccr", "exit 0");
    const std::string before =
        R"({"APIKEY": "k", "PORT": 3456, "Providers": [{"name": "openrouter", "models": [1], "transformer": {}}]})";
    fs::create_directories(box.router_config().parent_path());
    write_file(box.router_config(), before);
    const std::string settings_before = R"({"model": "opus"})";
    write_file(box.settings(), settings_before);
    auto result = use_model();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind("Failed to parse CCR config: ", 0), 0u) << result.error();
    EXPECT_EQ(read_file(box.router_config()), before);
    EXPECT_EQ(read_file(box.settings()), settings_before);
}

// Members of the wrong kind that a command has to replace are the user's data too: the file is
// kept in a copy first, and the answer names it.
TEST(RouterFile, MembersOfTheWrongKindAreKeptInACopyBeforeTheyAreReplaced) {
    struct Case {
        const char* name;
        std::string before;
        const char* reason;
        const char* member;  // a JSON pointer to the member replaced, which the copy still holds
    };
    const std::vector<Case> cases = {
        {"APIKEY not a string", R"({"APIKEY": 5, "PORT": 1, "Providers": []})", "its `APIKEY` is not a string",
         "/APIKEY"},
        {"Providers an object", R"({"APIKEY": "k", "PORT": 1, "Providers": {"name": "mine"}})",
         "its `Providers` is not an array", "/Providers"},
        {"openrouter models not an array",
         R"({"APIKEY": "k", "PORT": 1, "Providers": [{"name": "openrouter", "models": "all", "transformer": {"use": []}}]})",
         "the \"openrouter\" provider's `models` is not an array", "/Providers/0/models"},
        // Replaced when the route is set, after the provider's settings were stored.
        {"Router a string",
         R"({"APIKEY": "k", "PORT": 1, "Providers": [{"name": "openrouter", "models": [], "transformer": {"use": []}}],
             "Router": "openrouter,x"})",
         "its `Router` is not an object", "/Router"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        box.bin.add("ccr", "exit 0");
        const fs::path config = box.router_config();
        fs::create_directories(config.parent_path());
        write_file(config, c.before);
        auto result = use_model();
        ASSERT_TRUE(result.ok()) << result.error();
        const fs::path copy = config.string() + ".bak";
        const Json::json_pointer member(c.member);
        EXPECT_EQ(parsed(read_file(copy)).at(member), parsed(c.before).at(member));
        const std::string answer = parsed(*result).get<std::string>();
        EXPECT_NE(answer.find("was kept in " + copy.string() + ": " + c.reason), std::string::npos) << answer;
        EXPECT_TRUE(ccr::read_ccr_config().ok());
    }
}

// Claude Code's settings file whose root is not an object is replaced by the commands that
// write it: each keeps a copy first and names it.
TEST(RouterFile, SettingsThatAreNotAnObjectAreKeptInACopy) {
    const std::vector<std::pair<const char*, std::function<CommandResult()>>> commands = {
        {"router mode", [] { return use_model(); }},
        {"direct mode",
         [] {
             return save_api_config_to_claude(CommandArgs{
                 "save_api_config_to_claude", Json{{"apiKey", "k"}, {"baseUrl", "https://a"}, {"modelName", "m"}}});
         }},
        {"official mode",
         [] { return switch_to_claude_official_mode(CommandArgs{"switch_to_claude_official_mode", Json::object()}); }},
    };
    for (const auto& [name, run] : commands) {
        SCOPED_TRACE(name);
        Sandbox box;
        box.bin.add("ccr", "exit 0");
        const std::string before = R"(["my", "settings"])";
        write_file(box.settings(), before);
        auto result = run();
        ASSERT_TRUE(result.ok()) << result.error();
        const fs::path copy = box.settings().string() + ".bak";
        EXPECT_EQ(read_file(copy), before);
        EXPECT_NE(result->find(" (the previous content of " + box.settings().string() + " was kept in " +
                               copy.string() + ": it is not a JSON object)"),
                  std::string::npos)
            << *result;
        EXPECT_TRUE(parsed(read_file(box.settings())).is_object());
    }
}

}  // namespace
}  // namespace tw::api_config
