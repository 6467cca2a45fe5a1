// The router's configuration file (HOME + "/.claude-code-router/config.json"): its built-in
// template, the local router key, the typed view, and the JSON document helpers that the whole
// configuration subsystem reads and rewrites its files with.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/typed.hpp"

namespace tw::ccr {

// The router's transformer settings of a provider. "use" lists transformers by name, or as
// [name, options] with the transformer's options: its elements are kept as written. Beside "use"
// the router reads a transformer per model ("model-id": {"use": [...]}), and a provider's
// transformer may hold only those; they pass through the file untouched and unread here.
struct CcrTransformer {
    std::optional<std::vector<json::Json>> use;
};

// Only the name is required of a provider: the router's own entries for a local model server
// often have no "transformer", and the file keeps whatever providers the user wrote.
struct CcrProvider {
    std::string name;
    std::optional<std::string> api_base_url;
    std::optional<std::string> api_key;
    std::optional<std::vector<std::string>> models;
    std::optional<CcrTransformer> transformer;
};

struct CcrConfig {
    std::uint16_t port = 0;
    std::string apikey;
    std::vector<CcrProvider> providers;
};

// The router's provider entry that this program manages.
inline constexpr std::string_view kProviderName = "openrouter";

// Nine characters in front of every router key; marks the key as a local one.
inline constexpr std::string_view kRouterKeyPrefix = "sk-local-";
inline constexpr std::string_view kRouterKeyAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
inline constexpr std::size_t kRouterKeyRandomLength = 24;

// The OpenRouter chat-completions endpoint compiled into the template (a build setting).
std::string_view openrouter_endpoint();

// The built-in router configuration template (JSON text, "APIKEY" empty).
const std::string& config_template_text();

// HOME + "/.claude-code-router/config.json", or the home-directory failure text.
Result<std::string> get_ccr_config_path();

// Reads a file as one JSON value (any kind), in the given grammar: Claude Code's files are strict
// JSON, the router reads its own as JSON5. Errors: "Failed to read file PATH: CAUSE",
// "Failed to parse JSON from PATH: CAUSE".
Result<json::Json> read_json_file(const std::string& path, json::Syntax syntax = json::Syntax::Json);

// The same reading of a file already read (by an edit): its content, or why it could not be read,
// gives the same document and error texts as read_json_file.
Result<json::Json> json_from_snapshot(const std::string& path, const files::Snapshot& current,
                                      json::Syntax syntax = json::Syntax::Json);

// The router file as an edit read it, read as the router reads it (JSON5). A file that only JSON5
// reads (comments, trailing commas, a byte-order mark, ...) cannot be written back as it stands:
// a rewrite keeps its values but not its forms, so the reason is added to drops and a copy of
// the old bytes is kept before the write. Errors: those of json_from_snapshot.
Result<json::Json> router_json_from_snapshot(const std::string& path, const files::Snapshot& current,
                                             std::vector<std::string>& drops);

// Why a router file that only JSON5 reads is kept in a copy before a rewrite.
inline constexpr std::string_view kJson5Reason =
    "it is JSON5 (comments, trailing commas or other forms that plain JSON cannot keep)";

// The written form of a document. Error: "Failed to serialize JSON: CAUSE".
Result<std::string> render_json(const json::Json& document);

// Replaces the file's content with the written form of the document, atomically (temporary file
// and rename), without reading it first. An existing file keeps its permission bits, a symbolic
// link stays a link, a new file is created readable by its owner only (these files hold keys).
// Errors: "Failed to serialize JSON: CAUSE", "Failed to write file PATH: CAUSE".
Status write_json_file(const std::string& path, const json::Json& document);

// Read-modify-write of a JSON file, held against other writers of this program (threads and
// processes) from the read to the rename and redone when another program changed the file
// meanwhile (tw::files::edit_file; edit may therefore run more than once). edit gets the file as
// read and returns the document to write, or nullopt to leave the file alone; the document is
// written as write_json_file writes it. With directory_mode, a missing parent directory is
// created (one level) before a write. secrecy tells whether the document written holds a key
// (the file then ends owner-only, see tw::files::Secrecy); a file of any other content keeps its
// permission bits. Errors: edit's own, then those of write_json_file.
using JsonEdit = std::function<Result<std::optional<json::Json>>(const files::Snapshot& current)>;
Status edit_json_file(const std::string& path, const JsonEdit& edit, files::Secrecy secrecy,
                      std::optional<mode_t> directory_mode = std::nullopt);

// A new router key: the prefix and 24 characters drawn uniformly from the alphabet with the
// operating system's random generator.
std::string generate_ccr_api_key();

// The first object in providers whose "name" is the string name; appends {"name": name} when
// there is none. providers must be an array.
json::Json& find_or_create_provider(json::Json& providers, std::string_view name);

// The built-in template as a document, with a new router key.
Result<json::Json> template_with_new_key();

// The router file is the user's as much as ours: the commands below read it as the router does
// (JSON5) and never replace a file that reads as a JSON object. Content that is not a JSON
// object, a file whose forms plain JSON cannot keep, and members of the wrong kind that a command
// has to replace, are first kept in a copy beside the file (tw::files::CopyKeeper, which names
// the copies for the command's answer and logs them).

// Makes sure a router file exists: writes the template with a new router key where there is no
// file, or where the file is not a JSON object (after keeping a copy of it); a JSON object is
// left as it stands. A file that exists but cannot be read is an error ("Failed to read file
// PATH: CAUSE"): what cannot be copied is not replaced.
Status initialize_ccr_config(files::CopyKeeper& kept);
Status initialize_ccr_config();

// Stores the provider key and base URL in the "openrouter" provider and fills in, from the
// template, what is missing for the router to serve that provider and for Claude Code to reach
// the router: "APIKEY" (a new router key), "PORT", "Providers", and the provider's "models" and
// "transformer". Every other member, provider and route stays as it stood. Without a file it
// starts from the template. Returns the document as written.
Result<json::Json> setup_ccr_config_internal(const std::string& provider_key, const std::string& base_url,
                                             files::CopyKeeper& kept);
Result<json::Json> setup_ccr_config_internal(const std::string& provider_key, const std::string& base_url);

// One write of the router file, and what it replaced, so that a command whose later step fails
// can put the file back.
struct RouterWrite {
    json::Json document;                // as written
    std::optional<std::string> before;  // the file's bytes before the write; nullopt: there was none
};

// setup_ccr_config_internal with the options of router_document_for_provider: with a route, the
// default route is set in the same write; with replace_unparsable, a file that is not JSON at all
// is kept in a copy and made anew from the template instead of refused.
Result<RouterWrite> store_provider(const std::string& provider_key, const std::string& base_url,
                                   const std::optional<std::string>& route, bool replace_unparsable,
                                   files::CopyKeeper& kept);

// Puts the router file back as it was before write, when it still holds exactly what write wrote
// (a file changed since is left alone): its old bytes, or no file when write created it.
// Error: "Failed to put back PATH: CAUSE".
Status undo_router_write(const RouterWrite& write);

// The router document that storing the provider settings makes of the file as an edit read it
// (current), without writing anything: what setup_ccr_config_internal writes, and with a route,
// "Router"."default" set to it as well ("Router" becomes an object first when it is not one).
// Without a file it is the template with a new router key. A file that is not JSON at all is an
// error unless replace_unparsable, which makes it the template like a root that is not an object.
// drops gets the reasons for which the file must be kept in a copy before the document replaces
// it; the caller keeps it (CopyKeeper::keep_dropped). Errors: a file that cannot be read,
// json_from_snapshot's texts, "Failed to parse config template: CAUSE".
struct RouterDocument {
    json::Json document;
    bool from_template = false;  // made from the template (no file, or one that is not an object)
};
Result<RouterDocument> router_document_for_provider(const std::string& path, const files::Snapshot& current,
                                                    const std::string& provider_key, const std::string& base_url,
                                                    const std::optional<std::string>& route, bool replace_unparsable,
                                                    std::vector<std::string>& drops);

// Reads the file as a CcrConfig, as the router reads it (JSON5). Errors: "Failed to read CCR
// config: CAUSE", "Failed to parse CCR config: CAUSE", or the home-directory failure text.
Result<CcrConfig> read_ccr_config();

}  // namespace tw::ccr

template <>
struct tw::json::Record<tw::ccr::CcrTransformer> {
    static constexpr std::string_view name = "CcrTransformer";
    static constexpr auto fields = std::make_tuple(tw::json::field("use", &tw::ccr::CcrTransformer::use));
};

template <>
struct tw::json::Record<tw::ccr::CcrProvider> {
    static constexpr std::string_view name = "CcrProvider";
    static constexpr auto fields =
        std::make_tuple(tw::json::field("name", &tw::ccr::CcrProvider::name),
                        tw::json::field("api_base_url", &tw::ccr::CcrProvider::api_base_url),
                        tw::json::field("api_key", &tw::ccr::CcrProvider::api_key),
                        tw::json::field("models", &tw::ccr::CcrProvider::models),
                        tw::json::field("transformer", &tw::ccr::CcrProvider::transformer));
};

template <>
struct tw::json::Record<tw::ccr::CcrConfig> {
    static constexpr std::string_view name = "CcrConfig";
    static constexpr auto fields = std::make_tuple(tw::json::field("PORT", &tw::ccr::CcrConfig::port),
                                                   tw::json::field("APIKEY", &tw::ccr::CcrConfig::apikey),
                                                   tw::json::field("Providers", &tw::ccr::CcrConfig::providers));
};
