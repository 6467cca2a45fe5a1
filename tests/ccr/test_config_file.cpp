// The router configuration file: template, router key, typed view, provider update, helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "ccr/commands.hpp"
#include "ccr/config_file.hpp"
#include "core/json.hpp"
#include "test_support/files.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/odd_files.hpp"
#include "test_support/sandbox.hpp"
#include "test_support/temp.hpp"

namespace tw::ccr {
namespace {

using json::Json;
using test_support::read_file;
using test_support::Sandbox;
using test_support::write_file;

// Bad text fails the running test with the parser's error and the text itself, but does not stop
// it: EXPECT carries on, and the caller gets a default-built Json. Callers that index the answer
// therefore rely on the text being a document.
Json parse(const std::string& text) {
    auto doc = json::parse_document(text);
    EXPECT_TRUE(doc.ok()) << doc.error() << "\n" << text;
    return doc.ok() ? *doc : Json();
}

// Answers whether a key has the generated form: a 9-character prefix followed by 24 letters or
// digits, 33 in all. It checks form only, so a key that a user chose freely, such as "k", is
// refused though the configuration may hold it.
bool is_router_key(const std::string& key) {
    // The size test comes first because the next line starts at begin() + 9, which a shorter key
    // would not have. rfind with start 0 can match at index 0 only, which makes it a prefix test;
    // the tests below use it the same way on error messages.
    if (key.size() != 33 || key.rfind(std::string(kRouterKeyPrefix), 0) != 0) return false;
    // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
    return std::all_of(key.begin() + 9, key.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// The full text of a new file, spelled out by hand rather than taken from config_template_text(),
// so that a change to the template shows up as a difference here. Object members stand in byte
// order, capitals before small letters ("PROXY_URL" before "Providers"), while the models keep
// their listed order. There is no newline after the last brace. Only the router key and the
// endpoint are filled in.
std::string expected_template_file(const std::string& key) {
    return "{\n"
           "  \"APIKEY\": \"" + key + "\",\n"
           "  \"API_TIMEOUT_MS\": 600000,\n"
           "  \"HOST\": \"127.0.0.1\",\n"
           "  \"LOG\": false,\n"
           "  \"NON_INTERACTIVE_MODE\": false,\n"
           "  \"PORT\": 34560,\n"
           "  \"PROXY_URL\": \"\",\n"
           "  \"Providers\": [\n"
           "    {\n"
           "      \"api_base_url\": \"" + std::string(openrouter_endpoint()) + "\",\n"
           "      \"api_key\": \"\",\n"
           "      \"models\": [\n"
           "        \"openai/gpt-5\",\n"
           "        \"openai/gpt-5-mini\",\n"
           "        \"openai/gpt-5-pro\",\n"
           "        \"x-ai/grok-code-fast-1\",\n"
           "        \"anthropic/claude-sonnet-4.5\",\n"
           "        \"anthropic/claude-haiku-4.5\",\n"
           "        \"google/gemini-2.5-pro\",\n"
           "        \"google/gemini-2.5-flash-preview-09-2025\",\n"
           "        \"deepseek/deepseek-v3.1-terminus\",\n"
           "        \"deepseek/deepseek-v3.2-exp\",\n"
           "        \"z-ai/glm-4.6\",\n"
           "        \"moonshotai/kimi-k2-0905\"\n"
           "      ],\n"
           "      \"name\": \"openrouter\",\n"
           "      \"transformer\": {\n"
           "        \"use\": [\n"
           "          \"openrouter\"\n"
           "        ]\n"
           "      }\n"
           "    }\n"
           "  ],\n"
           "  \"Router\": {\n"
           "    \"default\": \"openrouter,openai/gpt-5\"\n"
           "  }\n"
           "}";
}

TEST(RouterKey, HasThePrefixAndTwentyFourAlphabetCharacters) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string key = generate_ccr_api_key();
        EXPECT_TRUE(is_router_key(key)) << key;
        seen.insert(key);
    }
    // With 62 choices for each of 24 characters, a repeat among 200 keys is practically
    // impossible, so a smaller set means the generator repeats itself.
    EXPECT_EQ(seen.size(), 200u);
    // The prefix: lower-case letters and exactly two hyphens.
    EXPECT_EQ(std::count(kRouterKeyPrefix.begin(), kRouterKeyPrefix.end(), '-'), 2);
}

TEST(RouterKey, CharactersAreDrawnWithoutModuloBias) {
    // Reducing a random byte modulo 62 would make the first eight characters a quarter more
    // frequent than the rest; drawn without bias all 62 are equally likely.
    std::map<char, int> counts;
    // 4000 keys of 24 characters give 96000 draws, about 1548 for each of the 62 characters. That
    // is enough to keep the random spread of the ratio below near 0.01.
    const int keys = 4000;
    for (int i = 0; i < keys; ++i) {
        const std::string key = generate_ccr_api_key();
        for (std::size_t j = 9; j < key.size(); ++j) ++counts[key[j]];
    }
    // Checked before the sums because counts[...] would quietly add a zero entry for a character
    // that was never drawn. It also catches a character from outside the alphabet, which would
    // make a 63rd entry.
    ASSERT_EQ(counts.size(), 62u);
    double low = 0, high = 0;
    // Splits the counts by position in the alphabet. 256 is 4 * 62 + 8, so a byte reduced modulo
    // 62 reaches positions 0 to 7 from five byte values and the other 54 from four. The split is
    // only meaningful while the order of kRouterKeyAlphabet is the order the generator indexes.
    for (std::size_t i = 0; i < 62; ++i) (i < 8 ? low : high) += counts[kRouterKeyAlphabet[i]];
    // Each group is averaged per character, since 8 and 54 characters cannot be compared by their
    // totals.
    const double ratio = (low / 8) / (high / 54);
    // Modulo bias would give 5 / 4 = 1.25, far outside 0.94 to 1.06, while chance alone moves the
    // ratio by about 0.01. The tolerance thus tells the two apart without failing at random.
    EXPECT_NEAR(ratio, 1.0, 0.06) << "first eight characters are over-represented";
}

// Runs three initialisations in one sandbox, each starting from what the step before left at the
// path: nothing, then a user's edited object, then a file whose root is not an object. The order
// of the steps is part of the test.
TEST(ConfigTemplate, InitializeWritesTheTemplateWithANewKey) {
    Sandbox box;
    test_support::LogCapture logs(log::kCcr);
    ASSERT_TRUE(initialize_ccr_config().ok());
    const std::string first = read_file(box.router_config());
    // The key is random, so it is read back from the file, checked for its form, and then put into
    // the expected text for a comparison byte by byte.
    const std::string key = parse(first)["APIKEY"].get<std::string>();
    EXPECT_TRUE(is_router_key(key)) << key;
    EXPECT_EQ(first, expected_template_file(key));
    EXPECT_EQ(test_support::mode_of(box.router_config()), 0600u);
    EXPECT_TRUE(logs.has(log::Level::Info, "CCR configuration initialized successfully"));

    // A second initialisation leaves a configuration that is there as it stands, providers and
    // keys the user added included.
    Json edited = parse(first);
    edited["Providers"].push_back(Json{{"name", "mine"}});
    edited["Providers"][0]["api_key"] = "provider-secret";
    // The added newline makes these bytes differ from what the pretty writer produces. A second
    // initialisation that parsed the file and wrote the same content again would lose it and fail
    // the comparison.
    const std::string users = json::write_pretty(edited) + "\n";
    write_file(box.router_config(), users);
    ASSERT_TRUE(initialize_ccr_config().ok());
    EXPECT_EQ(read_file(box.router_config()), users);
    EXPECT_TRUE(logs.has(log::Level::Info,
                         "CCR configuration kept as it is: " + box.router_config().string() + " already holds one"));

    // One that is not a JSON object is kept in a copy, then made anew with another key.
    write_file(box.router_config(), "[1]");
    ASSERT_TRUE(initialize_ccr_config().ok());
    const std::string second = read_file(box.router_config());
    const std::string key2 = parse(second)["APIKEY"].get<std::string>();
    // The first key is gone from the file by now, so the new one has to come from a fresh draw.
    EXPECT_NE(key, key2);
    EXPECT_EQ(second, expected_template_file(key2));
    EXPECT_EQ(read_file(box.router_config().string() + ".bak"), "[1]");
}

TEST(ConfigTemplate, EndpointIsAnHttpsUrl) {
    EXPECT_EQ(openrouter_endpoint().rfind("https://", 0), 0u);
    // The setup tests below build their expected documents from this text and index its first
    // provider, so it has to parse on its own.
    EXPECT_TRUE(json::parse_document(config_template_text()).ok());
}

// setup_ccr_config_internal on the file's many shapes.
struct SetupCase {
    const char* name;
    std::optional<std::string> before;        // nullopt: no file
    // A function rather than a fixed document, because a generated router key is known only once
    // the file has been written. It receives the document found on disk and may borrow the key
    // from it.
    std::function<Json(const Json& written)> expected;  // the document expected on disk
    bool copied;                              // the old bytes were kept in config.json.bak
};

const std::string kUrl = "https://example.test/v1";
const std::string kProviderKey = "provider-key-1";

// The template with the caller's provider settings and the file's router key.
Json template_document(const Json& written) {
    Json t = parse(config_template_text());
    // Borrowing the key makes this member equal by construction, so the comparison proves nothing
    // about it. The loop that runs the cases checks the key's form separately.
    t["APIKEY"] = written["APIKEY"];
    t["Providers"][0]["api_key"] = kProviderKey;
    t["Providers"][0]["api_base_url"] = kUrl;
    return t;
}

// The "openrouter" provider as setup leaves one that lacks models and transformer.
Json completed_provider(Json provider = Json{{"name", "openrouter"}}) {
    const Json t = parse(config_template_text())["Providers"][0];
    // The caller's key and URL replace whatever the entry held, whereas models and transformer are
    // filled in only when absent. An entry with "models": ["m"] and "api_key": "old" so keeps
    // ["m"] and loses "old".
    provider["api_key"] = kProviderKey;
    provider["api_base_url"] = kUrl;
    if (!provider.contains("models")) provider["models"] = t["models"];
    if (!provider.contains("transformer")) provider["transformer"] = t["transformer"];
    return provider;
}

// An object file completed with what the router and Claude Code need: a router key, the
// template's port and the provider.
Json completed(Json members, const Json& written) {
    // A missing, null, numeric or empty key all count as no key, and the one written by setup is
    // expected instead. A non-empty string of any form stays. contains() is asked first because []
    // on a non-const object would insert the member.
    if (!members.contains("APIKEY") || !members["APIKEY"].is_string() || members["APIKEY"] == "") {
        members["APIKEY"] = written["APIKEY"];
    }
    if (!members.contains("PORT")) members["PORT"] = 34560;
    // Builds the list only when the case gives none. A case that passes its own Providers spells
    // out the whole result, the completed or appended entry included.
    if (!members.contains("Providers")) members["Providers"] = Json::array({completed_provider()});
    return members;
}

TEST(SetupProvider, UpdatesTheOpenrouterEntryOfEveryFileShape) {
    // The last field follows a pattern: a copy is expected where a value of the wrong kind is
    // thrown away, such as an array root, the number 5 as APIKEY or an object as Providers.
    // Filling in a missing, null or empty value, or updating an openrouter entry, leaves no copy.
    const std::vector<SetupCase> cases = {
        {"no file", std::nullopt, template_document, false},
        {"array root", "[1, 2]", template_document, true},
        {"string root", "\"text\"", template_document, true},
        {"number root", "42", template_document, true},
        {"empty object", "{}", [](const Json& w) { return completed(Json::object(), w); }, false},
        {"APIKEY empty string", R"({"APIKEY": ""})", [](const Json& w) { return completed(Json::object(), w); }, false},
        {"APIKEY number", R"({"APIKEY": 5})", [](const Json& w) { return completed(Json::object(), w); }, true},
        {"APIKEY null", R"({"APIKEY": null})", [](const Json& w) { return completed(Json::object(), w); }, false},
        {"APIKEY kept", R"({"APIKEY": "any form at all"})",
         [](const Json& w) { return completed(Json{{"APIKEY", "any form at all"}}, w); }, false},
        {"PORT kept", R"({"PORT": 3456})", [](const Json& w) { return completed(Json{{"PORT", 3456}}, w); }, false},
        {"Providers object", R"({"APIKEY": "k", "Providers": {"name": "openrouter", "models": []}})",
         [](const Json& w) { return completed(Json{{"APIKEY", "k"}}, w); }, true},
        {"string before the object",
         R"({"APIKEY": "k", "Providers": ["openrouter", {"name": "openrouter", "api_key": "old", "models": ["m"]}]})",
         [](const Json& w) {
             // The plain string "openrouter" is passed over and stays in place. The object after
             // it is the entry that gets the new key and URL, and it keeps its own models.
             return completed(
                 Json{{"APIKEY", "k"},
                      {"Providers", Json::array({"openrouter", completed_provider(Json{{"name", "openrouter"},
                                                                                       {"models", {"m"}}})})}},
                 w);
         },
         false},
        {"two openrouter objects",
         R"({"APIKEY": "k", "Providers": [{"name": "openrouter"}, {"name": "openrouter", "api_key": "second"}]})",
         [](const Json& w) {
             // Only the first entry with the name is updated. The second keeps its key "second"
             // and gains neither URL, models nor transformer.
             return completed(Json{{"APIKEY", "k"},
                                   {"Providers", Json::array({completed_provider(),
                                                              Json{{"name", "openrouter"}, {"api_key", "second"}}})}},
                              w);
         },
         false},
        {"other provider and members kept",
         R"({"APIKEY": "k", "HOST": "h", "Router": {"default": "x,y", "think": "z"},
             "Providers": [{"name": "other", "api_key": "o", "nested": {"deep": [1, 2.5, null]}}]})",
         [](const Json& w) {
             // No entry is named openrouter here, so one is appended after the existing provider.
             // The nested values, 2.5 and null among them, must come through unchanged.
             return completed(Json{{"APIKEY", "k"},
                                   {"HOST", "h"},
                                   {"Router", {{"default", "x,y"}, {"think", "z"}}},
                                   {"Providers", Json::array({Json{{"name", "other"}, {"api_key", "o"},
                                                                   {"nested", {{"deep", Json::array({1, 2.5, nullptr})}}}},
                                                              completed_provider()})}},
                              w);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        // The case without a file skips this block, which leaves it to setup to produce both the
        // file and its directory.
        if (c.before) {
            std::filesystem::create_directories(box.router_config().parent_path());
            write_file(box.router_config(), *c.before);
        }
        auto result = setup_ccr_config_internal(kProviderKey, kUrl);
        ASSERT_TRUE(result.ok()) << result.error();
        const std::string text = read_file(box.router_config());
        const Json written = parse(text);
        EXPECT_EQ(written, c.expected(written));
        // The document handed back to the caller must be the one on disk, generated key included.
        EXPECT_EQ(*result, written);
        // These two are the only usable keys the cases supply. With any other key on disk, setup
        // must have generated it, so it has to pass the form check.
        const bool kept_key = written["APIKEY"] == "k" || written["APIKEY"] == "any form at all";
        EXPECT_TRUE(kept_key || is_router_key(written["APIKEY"].get<std::string>())) << written["APIKEY"];
        // The bytes must equal the pretty form of their own content, so setup rewrites the whole
        // file in one layout whatever the layout was before.
        EXPECT_EQ(text, json::write_pretty(written));
        // A provider that is a plain string is no provider: the typed reading refuses it.
        EXPECT_EQ(read_ccr_config().ok(), std::string(c.name) != "string before the object");
        const std::string copy = box.router_config().string() + ".bak";
        EXPECT_EQ(std::filesystem::exists(copy), c.copied);
        if (c.copied) {
            EXPECT_EQ(read_file(copy), *c.before);
        }
    }
}

TEST(SetupProvider, NewFileIsTheTemplateWithTheProviderSettings) {
    Sandbox box;
    // Empty arguments are stored as they are: an empty URL does not fall back to the template's
    // endpoint.
    auto result = setup_ccr_config_internal("", "");
    ASSERT_TRUE(result.ok()) << result.error();
    const std::string text = read_file(box.router_config());
    const std::string key = parse(text)["APIKEY"].get<std::string>();
    EXPECT_TRUE(is_router_key(key));
    std::string expected = expected_template_file(key);
    const std::string endpoint = "\"api_base_url\": \"" + std::string(openrouter_endpoint()) + "\"";
    // Only the URL has to be replaced in the expected text, because the template's api_key is
    // already the empty string.
    expected.replace(expected.find(endpoint), endpoint.size(), "\"api_base_url\": \"\"");
    EXPECT_EQ(text, expected);
    EXPECT_EQ(test_support::mode_of(box.router_config()), 0600u);
    auto config = read_ccr_config();
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(config->port, 34560);
}

TEST(SetupProvider, AppendedEntryIsCompleteSoTheTypedReadSucceeds) {
    Sandbox box;
    ASSERT_TRUE(initialize_ccr_config().ok());
    Json doc = parse(read_file(box.router_config()));
    // Renaming the template's only provider leaves no openrouter entry to update, which forces
    // setup to append one.
    doc["Providers"][0]["name"] = "elsewhere";
    write_file(box.router_config(), json::write_pretty(doc));
    ASSERT_TRUE(setup_ccr_config_internal("k", "u").ok());
    auto config = read_ccr_config();
    ASSERT_TRUE(config.ok()) << config.error();
    // An ASSERT, since the lines below index both entries and must not run on a shorter list.
    ASSERT_EQ(config->providers.size(), 2u);
    EXPECT_EQ(config->providers[0].name, "elsewhere");
    EXPECT_EQ(config->providers[1].name, "openrouter");
    // Compared as a vector, so the order of the models counts as well as their names.
    EXPECT_EQ(config->providers[1].models, parse(config_template_text())["Providers"][0]["models"].get<std::vector<std::string>>());
    ASSERT_TRUE(config->providers[1].transformer.has_value());
    EXPECT_EQ(config->providers[1].transformer->use, (std::vector<Json>{"openrouter"}));
}

TEST(SetupProvider, UnreadableOrNonJsonFilesFailAndStayUntouched) {
    struct Case {
        const char* name;
        std::string content;
        const char* prefix;
    };
    // Text that does not parse is an error, unlike the parsed but unsuitable roots above, which
    // are copied and replaced. The last case has a different prefix because a byte that is not
    // UTF-8 already fails the reading step, before any parsing.
    const std::vector<Case> cases = {
        {"empty", "", "Failed to parse JSON from "},
        {"not JSON", "{\"APIKEY\": ", "Failed to parse JSON from "},
        {"trailing text", "{} x", "Failed to parse JSON from "},
        {"not UTF-8", "{\"APIKEY\": \"\xff\"}", "Failed to read file "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        std::filesystem::create_directories(box.router_config().parent_path());
        write_file(box.router_config(), c.content);
        auto result = setup_ccr_config_internal("k", "u");
        ASSERT_FALSE(result.ok());
        // The message must start with the prefix, the path and a colon. The cause after them is
        // left open.
        EXPECT_EQ(result.error().rfind(std::string(c.prefix) + box.router_config().string() + ": ", 0), 0u) << result.error();
        EXPECT_EQ(read_file(box.router_config()), c.content);
    }
}

// The file holds the router's key and the provider key: whichever writer rewrites an existing
// file leaves it readable and writable by its owner only.
TEST(SetupProvider, AnExistingFileEndsOwnerOnly) {
    struct Writer {
        const char* name;
        const char* before;  // initialize rewrites only a file that is not a JSON object
        std::function<Status()> write;
    };
    const std::vector<Writer> writers = {
        {"setup", "{}",
         [] {
             // setup answers with the document and initialize with a bare Status, so the document
             // is dropped here to give both writers one signature. The error is moved out of the
             // result.
             auto written = setup_ccr_config_internal("k", "u");
             return written.ok() ? Status::success() : Status(std::move(written).take_error());
         }},
        {"initialize", "not JSON", [] { return initialize_ccr_config(); }},
    };
    for (const auto& [name, content, write] : writers) {
        // The start modes are wider than owner-only except for 0600, which checks that a file
        // already right stays so. The trace prints them in decimal: 0644 appears as 420.
        for (const unsigned before : {0644u, 0640u, 0666u, 0600u}) {
            SCOPED_TRACE(std::string(name) + " on mode " + std::to_string(before));
            Sandbox box;
            std::filesystem::create_directories(box.router_config().parent_path());
            write_file(box.router_config(), content);
            // Set after the write, because the umask takes part in the mode a new file gets. The
            // call replaces all permission bits, so the start mode is exact.
            std::filesystem::permissions(box.router_config(), std::filesystem::perms(before));
            Status written = write();
            ASSERT_TRUE(written.ok()) << written.error();
            EXPECT_EQ(test_support::mode_of(box.router_config()), 0600u);
        }
    }
}

// A FIFO, a socket, a directory or a device at the configuration's path: the commands answer at
// once with their read error, and nothing replaces what stands there.
TEST(SetupProvider, FilesOfOtherKindsAreErrorsNotHangs) {
    struct Case {
        const char* name;
        std::function<CommandResult()> run;
        // A function because two of the messages contain the configuration's path, which differs
        // with each sandbox.
        std::function<std::string(const Sandbox&)> prefix;
    };
    const std::vector<Case> cases = {
        {"read_ccr_config", [] { return read_ccr_config(CommandArgs{"read_ccr_config", Json::object()}); },
         [](const Sandbox&) { return std::string("Failed to read CCR config: "); }},
        {"setup_ccr_config",
         [] {
             return setup_ccr_config(
                 CommandArgs{"setup_ccr_config", Json{{"openrouterApiKey", "k"}, {"openrouterBaseUrl", "u"}}});
         },
         [](const Sandbox& b) { return "Failed to read file " + b.router_config().string() + ": "; }},
        {"initialize",
         []() -> CommandResult {
             // Turns the Status into a CommandResult so that it fits the table. The "null" text is
             // there for the success branch only, which the loop below treats as a failure.
             Status written = initialize_ccr_config();
             if (!written.ok()) return std::move(written).take_error();
             return std::string("null");
         },
         [](const Sandbox& b) { return "Failed to read file " + b.router_config().string() + ": "; }},
    };
    // Every kind of odd file is tried with every command, each pair in a sandbox of its own.
    for (const auto& odd : test_support::odd_files()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " on a " + odd.name);
            Sandbox box;
            box.bin.add("ccr", "exit 0");
            test_support::make_odd_file(box.router_config(), odd.kind, box.root.path() / "scratch");
            // Opening a FIFO for reading normally blocks until a writer appears, which is the hang
            // the test is about. A failed ASSERT in the lambda leaves only the lambda, so the
            // checks after it still run.
            test_support::must_answer(std::string(c.name) + " on a " + odd.name, [&] {
                auto result = c.run();
                ASSERT_FALSE(result.ok());
                // Compared in full, not by prefix: the cause belongs to the kind of file and is
                // the same for all three commands.
                EXPECT_EQ(result.error(), c.prefix(box) + odd.cause);
            });
            EXPECT_TRUE(test_support::odd_file_intact(box.router_config(), odd.kind));
            EXPECT_TRUE(box.bin.calls_of("ccr").empty());
        }
    }
}

TEST(ReadCcrConfig, AppliesTheTypedReadingRules) {
    // A complete provider for the array form below, where the root lists port, key and providers
    // by position instead of by name.
    const std::string provider =
        R"({"name": "openrouter", "api_base_url": "u", "api_key": "k", "models": [], "transformer": {"use": []}})";
    struct Case {
        const char* name;
        std::string content;
        bool ok;
        const char* cause_part;  // for failures
    };
    // The port has to be a whole number from 0 to 65535, so both ends are tried along with their
    // neighbours 65536 and -1. Unknown members are accepted at every level, while a repeated PORT
    // is refused. PORT and a provider's name must be present; a provider's other members may be
    // left out.
    const std::vector<Case> cases = {
        {"port 0", R"({"PORT": 0, "APIKEY": "", "Providers": []})", true, ""},
        {"port 65535", R"({"PORT": 65535, "APIKEY": "", "Providers": []})", true, ""},
        {"port 65536", R"({"PORT": 65536, "APIKEY": "", "Providers": []})", false, "65536"},
        {"port -1", R"({"PORT": -1, "APIKEY": "", "Providers": []})", false, "-1"},
        {"port fraction", R"({"PORT": 34560.5, "APIKEY": "", "Providers": []})", false, "34560.5"},
        {"port string", R"({"PORT": "34560", "APIKEY": "", "Providers": []})", false, "string"},
        {"port twice", R"({"PORT": 1, "PORT": 2, "APIKEY": "", "Providers": []})", false, "duplicate field `PORT`"},
        {"APIKEY null", R"({"PORT": 1, "APIKEY": null, "Providers": []})", false, "null"},
        {"empty lists and unknown keys at every level",
         R"({"HOST": "h", "LOG": true, "Router": {"default": "a,b"}, "PORT": 34560, "APIKEY": "x",
             "Providers": [{"extra": [1, {"x": null}], "name": "openrouter", "api_base_url": "u", "api_key": "k",
                            "models": [], "transformer": {"use": [], "options": {"a": 1}}}]})",
         true, ""},
        // Every form the router reads: transformers with options ([name, options]), a transformer
        // per model beside "use" or alone, numbers beyond the double range, and JSON5.
        {"transformer options and per-model transformers",
         R"({"PORT": 1, "APIKEY": "", "Providers": [
             {"name": "a", "transformer": {"use": [["maxtoken", {"max_tokens": 65536}], "enhancetool"]}},
             {"name": "b", "transformer": {"use": ["deepseek"], "deepseek-chat": {"use": ["tooluse"]}}},
             {"name": "c", "transformer": {"m": {"use": [["maxtoken", {"max_tokens": 16384}]]}}}]})",
         true, ""},
        {"numbers beyond the double range",
         R"({"PORT": 1, "APIKEY": "", "API_TIMEOUT_MS": 1e400, "id": 12345678901234567890, "Providers": [
             {"name": "a", "transformer": {"use": [["maxtoken", {"max_tokens": 1e400}]]}}]})",
         true, ""},
        {"JSON5: a byte-order mark, comments, trailing commas",
         "\xEF\xBB\xBF{\n  // the port\n  \"PORT\": 1, /* no key */ \"APIKEY\": \"\",\n  \"Providers\": [{\"name\": \"a\",},],\n}",
         true, ""},
        // The router's own entries for a local model server often have no transformer.
        {"provider without transformer",
         R"({"PORT": 1, "APIKEY": "", "Providers": [{"name": "n", "api_base_url": "u", "api_key": "k", "models": []}]})",
         true, ""},
        {"provider with only a name", R"({"PORT": 1, "APIKEY": "", "Providers": [{"name": "n", "models": null}]})", true,
         ""},
        {"provider without a name", R"({"PORT": 1, "APIKEY": "", "Providers": [{"api_key": "k"}]})", false,
         "missing field `name`"},
        {"transformer not an object",
         R"({"PORT": 1, "APIKEY": "", "Providers": [{"name": "n", "transformer": "openrouter"}]})", false,
         "invalid type: string \"openrouter\", expected struct CcrTransformer"},
        {"no PORT", R"({"APIKEY": "", "Providers": []})", false, "missing field `PORT`"},
        {"array form", "[34560, \"key\", [" + provider + "]]", true, ""},
        {"array form too short", R"([34560, "key"])", false, "invalid length"},
        {"not JSON", "{", false, "line 1 column 1"},
        {"models not strings",
         R"({"PORT": 1, "APIKEY": "", "Providers": [{"name": "n", "api_base_url": "u", "api_key": "k", "models": [1],
             "transformer": {"use": []}}]})",
         false, "integer `1`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        std::filesystem::create_directories(box.router_config().parent_path());
        write_file(box.router_config(), c.content);
        auto config = read_ccr_config();
        // error() is asked for only when there is one, hence the conditional in the message.
        EXPECT_EQ(config.ok(), c.ok) << (config.ok() ? "" : config.error());
        if (!config.ok()) {
            EXPECT_EQ(config.error().rfind("Failed to parse CCR config: ", 0), 0u) << config.error();
            // Looks for the part of the cause that names the offending value or field, for example
            // 65536 or `PORT`, anywhere after the common prefix.
            EXPECT_NE(config.error().find(c.cause_part), std::string::npos) << config.error();
        }
        // Reading must not rewrite the file, whether it was accepted or refused. The comments and
        // trailing commas of the JSON5 case survive.
        EXPECT_EQ(read_file(box.router_config()), c.content);
    }
}

TEST(ReadCcrConfig, CommandAnswersTheRecordInFieldOrder) {
    Sandbox box;
    std::filesystem::create_directories(box.router_config().parent_path());
    // The members are given out of order on purpose, and Router is one the typed record does not
    // hold. The answer must be compact, in the record's own order, and without Router.
    write_file(box.router_config(),
               R"({"Router": {}, "Providers": [{"transformer": {"use": ["openrouter"]}, "models": ["a"], "name": "openrouter",
                   "api_key": "pk", "api_base_url": "u"}], "APIKEY": "rk", "PORT": 34560})");
    auto answer = read_ccr_config(CommandArgs{"read_ccr_config", Json::object()});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer,
              R"({"PORT":34560,"APIKEY":"rk","Providers":[{"name":"openrouter","api_base_url":"u","api_key":"pk","models":["a"],"transformer":{"use":["openrouter"]}}]})");

    std::filesystem::remove(box.router_config());
    // A missing file is an error for reading, whereas setup and initialize create it.
    auto missing = read_ccr_config(CommandArgs{"read_ccr_config", Json::object()});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().rfind("Failed to read CCR config: ", 0), 0u) << missing.error();
}

TEST(ConfigPath, HomeDirectoryFailures) {
    Sandbox box;
    {
        // The inner blocks limit how long each HOME lasts. The check at the end of the test
        // depends on the sandbox's HOME being back by then.
        test_support::ScopedEnv no_home("HOME", std::nullopt);
        const std::string expected = "Failed to get home directory: environment variable not found";
        EXPECT_EQ(get_ccr_config_path().error(), expected);
        // The failure passes through the callers unchanged, with no prefix of their own, so one
        // expected text serves all four.
        EXPECT_EQ(initialize_ccr_config().error(), expected);
        EXPECT_EQ(setup_ccr_config_internal("k", "u").error(), expected);
        EXPECT_EQ(read_ccr_config().error(), expected);
    }
    {
        // The byte 0xFF occurs nowhere in valid UTF-8. The message shows it escaped as \xFF,
        // inside quotes.
        test_support::ScopedEnv bad_home("HOME", std::string("/tmp/h\xff" "me"));
        EXPECT_EQ(get_ccr_config_path().error(),
                  "Failed to get home directory: environment variable was not valid unicode: \"/tmp/h\\xFFme\"");
    }
    EXPECT_EQ(*get_ccr_config_path(), box.home.string() + "/.claude-code-router/config.json");
}

TEST(ConfigPath, PlainFileInPlaceOfTheDirectory) {
    Sandbox box;
    // A plain file under the directory's name means the directory cannot be created. The two
    // writers fail at that step, while reading creates nothing and reports a read error instead.
    write_file(box.home / ".claude-code-router", "not a directory");
    auto init = initialize_ccr_config();
    ASSERT_FALSE(init.ok());
    EXPECT_EQ(init.error().rfind("Failed to create config directory: ", 0), 0u) << init.error();
    auto setup = setup_ccr_config_internal("k", "u");
    ASSERT_FALSE(setup.ok());
    EXPECT_EQ(setup.error().rfind("Failed to create config directory: ", 0), 0u) << setup.error();
    auto read = read_ccr_config();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().rfind("Failed to read CCR config: ", 0), 0u) << read.error();
    // Neither writer may remove the file to make room for the directory.
    EXPECT_EQ(read_file(box.home / ".claude-code-router"), "not a directory");
}

TEST(JsonFileHelpers, ReadAnyValueAndWriteThePrettyForm) {
    Sandbox box;
    const auto path = (box.root.path() / "doc.json").string();
    // The root is a bare string with white space around it: the helper accepts any JSON value, not
    // just an object.
    write_file(path, "  \"just a string\"\n");
    auto value = read_json_file(path);
    ASSERT_TRUE(value.ok()) << value.error();
    EXPECT_EQ(*value, Json("just a string"));

    auto missing = read_json_file(path + ".absent");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().rfind("Failed to read file " + path + ".absent: ", 0), 0u) << missing.error();

    // Covers what the writer decides: members are sorted by byte (Z, _, a, b), and an empty array
    // or object stays on one line. The escaped slash comes out plain, é stays as it is, and the
    // control character keeps its escape.
    auto doc = json::parse_document(R"({"b": [], "a": {}, "Z": [1, 2.5, {"y": null, "x": true}], "_": "\/é\u0001"})");
    ASSERT_TRUE(doc.ok());
    ASSERT_TRUE(write_json_file(path, *doc).ok());
    EXPECT_EQ(read_file(path),
              "{\n  \"Z\": [\n    1,\n    2.5,\n    {\n      \"x\": true,\n      \"y\": null\n    }\n  ],\n"
              "  \"_\": \"/é\\u0001\",\n  \"a\": {},\n  \"b\": []\n}");

    // The writer does not create a missing parent directory; it reports the failure with the full
    // path.
    auto unwritable = write_json_file((box.root.path() / "no-such-dir" / "f.json").string(), *doc);
    ASSERT_FALSE(unwritable.ok());
    EXPECT_EQ(unwritable.error().rfind("Failed to write file " + (box.root.path() / "no-such-dir" / "f.json").string() + ": ", 0), 0u)
        << unwritable.error();
}

}  // namespace
}  // namespace tw::ccr
