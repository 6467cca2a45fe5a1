// Build-time generator of the compiled-in application context.
//
//   tw_context_gen --config <dir> --icon <window.rgba> --dist <dir> --out <dir>
//                  [--update-host <host>] [--update-pubkey <base64>]
//
// Reads config/app.json, config/package-type.json, config/services.json, config/capability.json,
// the default window icon as tw_icon_gen drew it, and the page's build output directory; writes generated_config.cpp and
// generated_assets.cpp into --out (each only when its text changed, so an unchanged page or
// configuration does not recompile anything). Every page file is stored as one bare brotli
// stream with a 22-bit window; the script hashes are SHA-256 over the uncompressed files.
//
// Any problem with the inputs ends the tool with a message naming the file and the problem, so
// the build stops instead of compiling a half-valid context.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw Failure("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) throw Failure("cannot read " + p.string());
    return s.str();
}

json read_json(const fs::path& p) {
    try {
        return json::parse(read_file(p));
    } catch (const json::exception& e) {
        throw Failure(p.string() + ": " + e.what());
    }
}

// Writes only when the content differs, so the build does not recompile an unchanged table.
void write_if_changed(const fs::path& p, const std::string& text) {
    std::error_code ec;
    if (fs::exists(p, ec)) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        if (s.str() == text) return;
    }
    const fs::path tmp = p.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) throw Failure("cannot write " + tmp.string());
    }
    fs::rename(tmp, p);
}

const json& member(const json& obj, const char* key, const std::string& where) {
    if (!obj.is_object() || !obj.contains(key)) throw Failure(where + ": missing `" + key + "`");
    return obj.at(key);
}

std::string string_member(const json& obj, const char* key, const std::string& where) {
    const json& v = member(obj, key, where);
    if (!v.is_string() || v.get<std::string>().empty())
        throw Failure(where + ": `" + key + "` must be a non-empty string");
    return v.get<std::string>();
}

// A C++ string literal for any bytes (escaped so no trigraph, hex run-on or non-ASCII remains).
std::string literal(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

std::string byte_array(const std::string& name, const std::string& bytes) {
    std::string out = "alignas(16) const std::uint8_t " + name + "[] = {";
    if (bytes.empty()) return "const std::uint8_t* const " + name + " = nullptr;\n";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0) out += "\n   ";
        out += ' ';
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
        out += ',';
    }
    return out + "\n};\n";
}

std::string view_array(const std::string& name, const std::vector<std::string>& items) {
    if (items.empty()) return "";
    std::string out = "const std::string_view " + name + "[] = {\n";
    for (const auto& s : items) out += "    " + literal(s) + ",\n";
    return out + "};\n";
}

std::string span_of(const std::string& name, std::size_t n) {
    return n == 0 ? std::string("{}") : "{" + name + ", " + std::to_string(n) + "}";
}

// ---------------------------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------------------------

bool valid_host(const std::string& host) {
    // A DNS name or IPv4 address with an optional port: nothing that could change the URL's
    // structure (no '/', '@', '?', '#', spaces).
    static const std::regex re(R"(^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]{1,5})?$)");
    return std::regex_match(host, re);
}

std::string base64_decode(const std::string& text, const std::string& what) {
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        throw Failure(what + " is not valid base64");
    out.resize(len);
    return out;
}

// The public key setting: base64 of a two-line minisign public-key file.
void check_pubkey(const std::string& pubkey) {
    const std::string what = "updater public key";
    if (pubkey.size() != 152) throw Failure(what + " must be 152 base64 characters");
    const std::string file = base64_decode(pubkey, what);
    const auto nl = file.find('\n');
    if (nl == std::string::npos || file.rfind("untrusted comment: ", 0) != 0)
        throw Failure(what + " does not hold a minisign public-key file");
    std::string key_line = file.substr(nl + 1);
    if (!key_line.empty() && key_line.back() == '\n') key_line.pop_back();
    const std::string key = base64_decode(key_line, what + " (key line)");
    if (key.size() != 42 || key.compare(0, 2, "Ed") != 0)
        throw Failure(what + " does not hold an Ed25519 minisign key");
}

struct WindowField {
    const char* json_key;
    const char* cpp_field;
    enum { Text, Int, Bool, TitleBar } kind;
};

const WindowField kWindowFields[] = {
    {"label", "label", WindowField::Text},
    {"url", "url", WindowField::Text},
    {"title", "title", WindowField::Text},
    {"width", "width", WindowField::Int},
    {"height", "height", WindowField::Int},
    {"resizable", "resizable", WindowField::Bool},
    {"hiddenTitle", "hidden_title", WindowField::Bool},
    {"titleBarStyle", "title_bar_style", WindowField::TitleBar},
    {"create", "create", WindowField::Bool},
    {"dragDropEnabled", "drag_drop", WindowField::Bool},
    {"maximizable", "maximizable", WindowField::Bool},
    {"minimizable", "minimizable", WindowField::Bool},
    {"closable", "closable", WindowField::Bool},
    {"focus", "focus", WindowField::Bool},
    {"visible", "visible", WindowField::Bool},
    {"decorations", "decorations", WindowField::Bool},
    {"shadow", "shadow", WindowField::Bool},
    {"center", "center", WindowField::Bool},
    {"fullscreen", "fullscreen", WindowField::Bool},
    {"transparent", "transparent", WindowField::Bool},
    {"maximized", "maximized", WindowField::Bool},
    {"alwaysOnTop", "always_on_top", WindowField::Bool},
    {"incognito", "incognito", WindowField::Bool},
};

std::string window_code(const json& window) {
    const std::string where = "app.json window";
    if (!window.is_object()) throw Failure(where + " must be an object");
    std::string body;
    for (const auto& [key, value] : window.items()) {
        const WindowField* field = nullptr;
        for (const auto& f : kWindowFields)
            if (key == f.json_key) field = &f;
        if (!field) throw Failure(where + ": unknown setting `" + key + "`");
        std::string rhs;
        switch (field->kind) {
            case WindowField::Text:
                if (!value.is_string()) throw Failure(where + ": `" + key + "` must be a string");
                rhs = literal(value.get<std::string>());
                break;
            case WindowField::Int:
                if (!value.is_number_integer() || value.get<long>() <= 0 || value.get<long>() > 100000)
                    throw Failure(where + ": `" + key + "` must be a positive whole number");
                rhs = std::to_string(value.get<long>());
                break;
            case WindowField::Bool:
                if (!value.is_boolean()) throw Failure(where + ": `" + key + "` must be a boolean");
                rhs = value.get<bool>() ? "true" : "false";
                break;
            case WindowField::TitleBar: {
                const std::string s = value.is_string() ? value.get<std::string>() : "";
                if (s == "visible") rhs = "TitleBarStyle::Visible";
                else if (s == "transparent") rhs = "TitleBarStyle::Transparent";
                else if (s == "overlay") rhs = "TitleBarStyle::Overlay";
                else throw Failure(where + ": `titleBarStyle` must be visible, transparent or overlay");
                break;
            }
        }
        body += "    w." + std::string(field->cpp_field) + " = " + rhs + ";\n";
    }
    for (const char* required : {"label", "url", "title", "width", "height"})
        if (!window.contains(required)) throw Failure(where + ": missing `" + required + "`");
    return "void apply_window_config(WindowConfig& w) {\n" + body + "}\n";
}

struct Icon {
    std::uint32_t width = 0, height = 0;
    std::string rgba;
};

// The default window icon: its size from app.json, its pixels as drawn by tw_icon_gen from the
// icon's source (raw RGBA, row by row from the top).
Icon read_icon(const json& icon, const fs::path& rgba_path) {
    const std::string where = "app.json icon";
    Icon out;
    const json& w = member(icon, "width", where);
    const json& h = member(icon, "height", where);
    if (!w.is_number_unsigned() || !h.is_number_unsigned() || w.get<unsigned>() == 0 ||
        h.get<unsigned>() == 0 || w.get<unsigned>() > 1024 || h.get<unsigned>() > 1024)
        throw Failure(where + ": width and height must be 1..1024");
    out.width = w.get<std::uint32_t>();
    out.height = h.get<std::uint32_t>();
    out.rgba = read_file(rgba_path);
    if (out.rgba.size() != std::size_t(out.width) * out.height * 4)
        throw Failure(rgba_path.string() + ": " + std::to_string(out.rgba.size()) + " bytes, expected " +
                      std::to_string(std::size_t(out.width) * out.height * 4) + " for the " +
                      std::to_string(out.width) + " x " + std::to_string(out.height) + " window icon");
    return out;
}

struct CapabilityOut {
    std::string identifier;
    bool local = true;
    std::vector<std::string> windows, webviews;
    std::map<std::string, int> grants;  // operation -> times granted
    std::vector<std::string> catalogue;
    std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> scopes;
};

std::vector<std::string> string_list(const json& v, const std::string& where) {
    if (!v.is_array()) throw Failure(where + " must be a list");
    std::vector<std::string> out;
    for (const auto& s : v) {
        if (!s.is_string() || s.get<std::string>().empty())
            throw Failure(where + " must hold non-empty strings");
        out.push_back(s.get<std::string>());
    }
    return out;
}

std::vector<std::string> url_patterns(const json& v, const std::string& where) {
    if (!v.is_array()) throw Failure(where + " must be a list");
    std::vector<std::string> out;
    for (const auto& e : v) {
        if (!e.is_object() || e.size() != 1 || !e.contains("url") || !e["url"].is_string())
            throw Failure(where + ": each entry is {\"url\": pattern} (no application may be named)");
        out.push_back(e["url"].get<std::string>());
    }
    return out;
}

CapabilityOut read_capability(const json& services, const json& cap) {
    CapabilityOut out;
    std::map<std::string, std::set<std::string>> ops;
    std::map<std::string, std::vector<std::string>> defaults;
    if (!services.is_object()) throw Failure("services.json must be an object");
    for (const auto& [svc, def] : services.items()) {
        if (svc.empty() || svc.find_first_of("|:") != std::string::npos)
            throw Failure("services.json: bad service name `" + svc + "`");
        const std::string where = "services.json " + svc;
        for (const auto& op : string_list(member(def, "operations", where), where + " operations")) {
            if (op.find_first_of("|:") != std::string::npos || !ops[svc].insert(op).second)
                throw Failure(where + ": bad or repeated operation `" + op + "`");
            out.catalogue.push_back(svc + "|" + op);
        }
        defaults[svc] = string_list(member(def, "default", where), where + " default");
        for (const auto& op : defaults[svc])
            if (!ops[svc].count(op))
                throw Failure(where + ": default set names unknown operation `" + op + "`");
    }
    std::sort(out.catalogue.begin(), out.catalogue.end());

    out.identifier = string_member(cap, "identifier", "capability.json");
    const json& local = member(cap, "local", "capability.json");
    if (!local.is_boolean()) throw Failure("capability.json: `local` must be a boolean");
    out.local = local.get<bool>();
    out.windows = string_list(member(cap, "windows", "capability.json"), "capability.json windows");
    out.webviews = cap.contains("webviews")
                       ? string_list(cap["webviews"], "capability.json webviews")
                       : std::vector<std::string>{};
    if (out.windows.empty() && out.webviews.empty())
        throw Failure("capability.json: names neither a window nor a web view");

    for (const auto& p : member(cap, "permissions", "capability.json")) {
        std::string id;
        if (p.is_string()) {
            id = p.get<std::string>();
        } else if (p.is_object()) {
            id = string_member(p, "identifier", "capability.json permission");
        } else {
            throw Failure("capability.json: a permission is a name or an object");
        }
        std::vector<std::string> granted;
        std::string svc;
        if (const auto colon = id.find(':'); colon != std::string::npos) {
            svc = id.substr(0, colon);
            if (id.substr(colon + 1) != "default" || !defaults.count(svc))
                throw Failure("capability.json: unknown permission set `" + id + "`");
            for (const auto& op : defaults[svc]) granted.push_back(svc + "|" + op);
        } else if (const auto bar = id.find('|'); bar != std::string::npos) {
            svc = id.substr(0, bar);
            if (!ops.count(svc) || !ops[svc].count(id.substr(bar + 1)))
                throw Failure("capability.json: unknown operation `" + id + "`");
            granted.push_back(id);
        } else {
            throw Failure("capability.json: `" + id + "` is neither a set nor an operation");
        }
        for (const auto& g : granted) ++out.grants[g];
        if (p.is_object()) {
            for (const auto& [k, v] : p.items()) {
                if (k != "identifier" && k != "allow" && k != "deny")
                    throw Failure("capability.json " + id + ": unknown key `" + k + "`");
            }
            auto& scope = out.scopes[svc];
            if (p.contains("allow"))
                for (auto& s : url_patterns(p["allow"], "capability.json " + id + " allow"))
                    scope.first.push_back(s);
            if (p.contains("deny"))
                for (auto& s : url_patterns(p["deny"], "capability.json " + id + " deny"))
                    scope.second.push_back(s);
        }
    }
    return out;
}

std::string config_code(const fs::path& config_dir, const fs::path& icon_rgba, const std::string& host_override,
                        const std::string& pubkey_override) {
    const json app = read_json(config_dir / "app.json");
    const json ptype = read_json(config_dir / "package-type.json");
    const json services = read_json(config_dir / "services.json");
    const json cap = read_json(config_dir / "capability.json");

    const json& identity = member(app, "identity", "app.json");
    const std::string product = string_member(identity, "productName", "app.json identity");
    const std::string identifier = string_member(identity, "identifier", "app.json identity");
    const std::string version = string_member(identity, "version", "app.json identity");
    const json& package = member(app, "package", "app.json");
    const std::string authors = string_member(package, "authors", "app.json package");
    const std::string description = string_member(package, "description", "app.json package");
    const std::string package_type = string_member(ptype, "packageType", "package-type.json");
    if (package_type.size() != 3)
        throw Failure("package-type.json: `packageType` must be a three-letter code");

    const json& updater = member(app, "updater", "app.json");
    const std::string host =
        host_override.empty() ? string_member(updater, "host", "app.json updater") : host_override;
    if (!valid_host(host)) throw Failure("update host `" + host + "` is not a host name");
    const std::string pubkey = pubkey_override.empty()
                                   ? string_member(updater, "pubkey", "app.json updater")
                                   : pubkey_override;
    check_pubkey(pubkey);
    std::vector<std::string> endpoints;
    for (auto e : string_list(member(updater, "endpoints", "app.json updater"),
                              "app.json updater endpoints")) {
        for (std::size_t at; (at = e.find("@UPDATE_HOST@")) != std::string::npos;)
            e.replace(at, 13, host);
        endpoints.push_back(e);
    }

    const Icon icon = read_icon(member(app, "icon", "app.json"), icon_rgba);
    const CapabilityOut c = read_capability(services, cap);

    std::string code =
        "// Generated by tw_context_gen from config/: do not edit.\n"
        "#include \"platform/context/generated.hpp\"\n\n"
        "namespace tw::platform::context::generated {\nnamespace {\n\n";
    code += view_array("kEndpoints", endpoints);
    code += byte_array("kIcon", icon.rgba);
    code += view_array("kWindows", c.windows);
    code += view_array("kWebviews", c.webviews);
    code += view_array("kCatalogue", c.catalogue);
    code += "const Grant kGrants[] = {\n";
    for (const auto& [op, times] : c.grants)
        code += "    {" + literal(op) + ", " + std::to_string(times) + "},\n";
    code += "};\n";
    std::string scopes = "const Scope kScopes[] = {\n";
    int n = 0;
    for (const auto& [svc, lists] : c.scopes) {
        const std::string a = "kScopeAllow" + std::to_string(n), d = "kScopeDeny" + std::to_string(n);
        code += view_array(a, lists.first);
        code += view_array(d, lists.second);
        scopes += "    {" + literal(svc) + ", " + span_of(a, lists.first.size()) + ", " +
                  span_of(d, lists.second.size()) + "},\n";
        ++n;
    }
    if (n > 0) code += scopes + "};\n";
    code += "\n}  // namespace\n\n";
    code += "const ConfigData& config_data() {\n    static const ConfigData data{\n";
    code += "        " + literal(product) + ",\n";
    code += "        " + literal(identifier) + ",\n";
    code += "        " + literal(version) + ",\n";
    code += "        " + literal(authors) + ",\n";
    code += "        " + literal(description) + ",\n";
    code += "        " + literal(package_type) + ",\n";
    code += "        " + span_of("kEndpoints", endpoints.size()) + ",\n";
    code += "        " + literal(pubkey) + ",\n";
    code += "        " + std::to_string(icon.width) + ", " + std::to_string(icon.height) + ", " +
            span_of("kIcon", icon.rgba.size()) + ",\n";
    code += "        " + literal(c.identifier) + ",\n";
    code += std::string("        ") + (c.local ? "true" : "false") + ",\n";
    code += "        " + span_of("kWindows", c.windows.size()) + ",\n";
    code += "        " + span_of("kWebviews", c.webviews.size()) + ",\n";
    code += "        " + span_of("kGrants", c.grants.size()) + ",\n";
    code += "        " + span_of("kCatalogue", c.catalogue.size()) + ",\n";
    code += "        " + span_of("kScopes", static_cast<std::size_t>(n)) + ",\n";
    code += "    };\n    return data;\n}\n\n";
    code += window_code(member(app, "window", "app.json"));
    code += "\n}  // namespace tw::platform::context::generated\n";
    return code;
}

// ---------------------------------------------------------------------------------------------
// Page assets
// ---------------------------------------------------------------------------------------------

std::string brotli(const std::string& in, bool text) {
    BrotliEncoderState* s = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    if (!s) throw Failure("brotli encoder: out of memory");
    BrotliEncoderSetParameter(s, BROTLI_PARAM_QUALITY, BROTLI_MAX_QUALITY);
    BrotliEncoderSetParameter(s, BROTLI_PARAM_LGWIN, 22);
    BrotliEncoderSetParameter(s, BROTLI_PARAM_MODE, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC);
    std::string out;
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    std::size_t avail_in = in.size();
    std::uint8_t buf[1 << 16];
    for (;;) {
        std::uint8_t* next_out = buf;
        std::size_t avail_out = sizeof buf;
        if (!BrotliEncoderCompressStream(s, BROTLI_OPERATION_FINISH, &avail_in, &next_in,
                                         &avail_out, &next_out, nullptr)) {
            BrotliEncoderDestroyInstance(s);
            throw Failure("brotli encoder failed");
        }
        out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
        if (BrotliEncoderIsFinished(s)) break;
    }
    BrotliEncoderDestroyInstance(s);
    return out;
}

std::string sha256_token(const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The entry modules: the src of every <script> element of the page document, as keys.
std::vector<std::string> entry_scripts(const std::string& document) {
    static const std::regex script_tag(R"(<script\b([^>]*)>)", std::regex::icase);
    static const std::regex src_attr(R"(\bsrc\s*=\s*["']([^"']+)["'])", std::regex::icase);
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(document.begin(), document.end(), script_tag);
         it != std::sregex_iterator(); ++it) {
        const std::string attrs = (*it)[1];
        std::smatch m;
        if (!std::regex_search(attrs, m, src_attr))
            throw Failure("index.html holds an inline script; the page must have none");
        std::string key = m[1];
        if (key.rfind("./", 0) == 0) key.erase(0, 1);
        if (key.empty() || key[0] != '/') key.insert(0, "/");
        out.push_back(key);
    }
    return out;
}

std::string assets_code(const fs::path& dist) {
    std::error_code ec;
    if (!fs::is_directory(dist, ec))
        throw Failure("the page build output " + dist.string() + " is missing (run the ui build)");
    std::map<std::string, std::string> files;  // key -> bytes
    for (auto it = fs::recursive_directory_iterator(dist); it != fs::recursive_directory_iterator();
         ++it) {
        if (!it->is_regular_file()) continue;
        const std::string key = "/" + fs::relative(it->path(), dist).generic_string();
        files[key] = read_file(it->path());
    }
    if (!files.count("/index.html"))
        throw Failure(dist.string() + " holds no index.html: the page build did not finish");

    const std::vector<std::string> entries = entry_scripts(files["/index.html"]);
    std::vector<std::string> hashed;  // key order: imported chunks first, then the entries
    for (const auto& [key, bytes] : files)
        if (ends_with(key, ".js") &&
            std::find(entries.begin(), entries.end(), key) == entries.end())
            hashed.push_back(key);
    for (const auto& key : entries) {
        if (!files.count(key)) throw Failure("index.html names " + key + ", which the build lacks");
        hashed.push_back(key);
    }

    std::string code =
        "// Generated by tw_context_gen from the page build: do not edit.\n"
        "#include \"platform/context/generated.hpp\"\n\n"
        "namespace tw::platform::context::generated {\nnamespace {\n\n";
    std::string table = "const AssetEntry kAssets[] = {\n";
    int i = 0;
    for (const auto& [key, bytes] : files) {
        const bool text = ends_with(key, ".html") || ends_with(key, ".js") ||
                          ends_with(key, ".css") || ends_with(key, ".svg") ||
                          ends_with(key, ".json") || ends_with(key, ".txt");
        const std::string stream = brotli(bytes, text);
        const std::string name = "kAsset" + std::to_string(i++);
        code += "// " + key + ": " + std::to_string(bytes.size()) + " bytes, stored " +
                std::to_string(stream.size()) + "\n";
        code += byte_array(name, stream);
        table += "    {" + literal(key) + ", " + span_of(name, stream.size()) + ", " +
                 std::to_string(bytes.size()) + "},\n";
    }
    code += table + "};\n";
    std::vector<std::string> tokens;
    for (const auto& key : hashed) tokens.push_back(sha256_token(files[key]));
    code += view_array("kScriptHashes", tokens);
    code += "\n}  // namespace\n\n";
    code += "const AssetData& asset_data() {\n    static const AssetData data{\n";
    code += "        " + span_of("kAssets", files.size()) + ",\n";
    code += "        " + span_of("kScriptHashes", tokens.size()) + ",\n";
    code += "    };\n    return data;\n}\n\n}  // namespace tw::platform::context::generated\n";
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> opt;
    for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
    if (argc % 2 == 0 || !opt.count("--config") || !opt.count("--icon") || !opt.count("--dist") ||
        !opt.count("--out")) {
        std::fprintf(stderr,
                     "usage: %s --config <dir> --icon <window.rgba> --dist <dir> --out <dir> "
                     "[--update-host <host>] [--update-pubkey <base64>]\n",
                     argv[0]);
        return 2;
    }
    if (sodium_init() < 0) {
        std::fprintf(stderr, "tw_context_gen: libsodium could not be initialised\n");
        return 1;
    }
    try {
        const fs::path out = opt["--out"];
        fs::create_directories(out);
        write_if_changed(out / "generated_config.cpp",
                         config_code(opt["--config"], opt["--icon"], opt["--update-host"], opt["--update-pubkey"]));
        write_if_changed(out / "generated_assets.cpp", assets_code(opt["--dist"]));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tw_context_gen: %s\n", e.what());
        return 1;
    }
    return 0;
}
