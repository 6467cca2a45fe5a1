/*
 * Turns the generated configuration and asset data into the context the application runs with, and
 * holds the rules applied to it afterwards. build_context parses the version first and throws if
 * it is malformed, then fills the asset table and the capability. The asset table is sorted once
 * and searched by key, and a file is decompressed anew whenever it is asked for. The capability
 * answers two separate questions: check_access decides whether a page may call an operation, and
 * check_url whether an address may be opened. Both look at denials before grants, and what nothing
 * grants is refused.
 */
#include "platform/context/context.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <charconv>

#include "core/text.hpp"
#include "platform/context/generated.hpp"

namespace tw::platform::context {

// ---------------------------------------------------------------------------------------------
// Semantic versions
// ---------------------------------------------------------------------------------------------

std::string SemVer::to_string() const {
    // The parts are stored without their markers, so "-" and "+" are put back here: 1, 2, 3,
    // "rc.1" and "7" give "1.2.3-rc.1+7".
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

namespace {

bool is_alnum_hyphen(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones without leading zeros when
// `numeric_rule` is set (pre-release identifiers).
bool valid_identifiers(std::string_view s, bool numeric_rule) {
    if (s.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = s.find('.', start);
        // A trailing dot puts start at the end of the text, where substr still works and yields an
        // empty identifier, so "a." is rejected by the next test.
        const std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
        if (id.empty() || !std::all_of(id.begin(), id.end(), is_alnum_hyphen)) return false;
        // "0" passes and "01" fails, while "01a" passes because it is not purely numeric.
        if (numeric_rule && id.size() > 1 && id[0] == '0' &&
            std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// from_chars alone would accept "01" and would stop quietly at the "x" of "1x"; the leading-zero
// test and the end-pointer test refuse both. A value too large for 64 bits comes back as an error
// code.
bool parse_number(std::string_view s, std::uint64_t& out) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

tw::Result<SemVer> parse_semver(std::string_view text) {
    const auto fail = [&](const char* why) {
        return tw::make_error("invalid version `" + std::string(text) + "`: " + why);
    };
    SemVer v;
    std::string_view rest = text;
    // Build metadata has to be cut off before the hyphen is looked for, since it may contain one
    // itself: in "1.0.0+a-b" the other order would take "b" for a pre-release.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        v.build = std::string(rest.substr(plus + 1));
        rest = rest.substr(0, plus);
        if (!valid_identifiers(v.build, false)) return fail("malformed build metadata");
    }
    // The first hyphen is the separator; later ones belong to the pre-release, so "1.0.0-rc-1"
    // gives "rc-1".
    if (const auto minus = rest.find('-'); minus != std::string_view::npos) {
        v.pre = std::string(rest.substr(minus + 1));
        rest = rest.substr(0, minus);
        if (!valid_identifiers(v.pre, true)) return fail("malformed pre-release");
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        const auto dot = rest.find('.');
        if ((i < 2) != (dot != std::string_view::npos)) return fail("expected major.minor.patch");
        if (!parse_number(rest.substr(0, dot), *parts[i]))
            return fail("a version part is not a number without leading zeros");
        rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    }
    return v;
}

std::string expand_endpoint(std::string_view endpoint_template, std::string_view target,
                            std::string_view arch, std::string_view current_version) {
    std::string out(endpoint_template);
    const std::pair<std::string_view, std::string_view> vars[] = {
        {"{{target}}", target}, {"{{arch}}", arch}, {"{{current_version}}", current_version}};
    for (const auto& [name, value] : vars) {
        for (std::size_t at = 0; (at = out.find(name, at)) != std::string::npos;) {
            out.replace(at, name.size(), value);
            // Searching goes on behind the inserted value; a value that contained its own
            // placeholder would otherwise be replaced without end.
            at += value.size();
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Asset table
// ---------------------------------------------------------------------------------------------

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Decodes one whole bare brotli stream; nullopt when it is corrupt, truncated or followed by
// extra bytes.
std::optional<std::string> decompress(const AssetEntry& e) {
    BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!s) return std::nullopt;
    std::string out;
    // The recorded size normally lets the stream decode in one round. The minimum of 256 also
    // matters for a recorded size of 0, because doubling an empty buffer would never make room.
    out.resize(std::max<std::size_t>(e.decoded_size, 256));
    const std::uint8_t* next_in = e.stream.data();
    std::size_t avail_in = e.stream.size();
    std::size_t produced = 0;
    BrotliDecoderResult r;
    for (;;) {
        // The output pointer is worked out afresh in each round because the resize below may move
        // the buffer.
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + produced;
        std::size_t avail_out = out.size() - produced;
        r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        produced = out.size() - avail_out;
        // With a recorded size of 0 and 1000 real bytes the buffer grows from 256 to 512 to 1024,
        // and is cut to 1000 at the end.
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            out.resize(out.size() * 2);
            continue;
        }
        break;
    }
    BrotliDecoderDestroyInstance(s);
    // The decoder was given the whole input at once, so a request for more input means a truncated
    // stream and counts as failure; input left over means bytes behind the end of the stream.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    out.resize(produced);
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". An escape that is cut short or
// has a non-hex digit stays as written, as in "100%".
std::string percent_decode_path(std::string_view path) {
    std::string bytes;
    bytes.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 &&
            hex_value(path[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter "A".
            bytes += static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
            i += 2;
        } else {
            bytes += path[i];
        }
    }
    // The UTF-8 repair has to wait until all escapes are decoded, because one character may be
    // spread over several of them, such as "%C3%A9".
    return tw::text::lossy_utf8(bytes);
}

std::string_view mime_type_for(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},         {".htm", "text/html"},
        {".js", "text/javascript"},     {".mjs", "text/javascript"},
        {".css", "text/css"},           {".json", "application/json"},
        {".map", "application/json"},   {".svg", "image/svg+xml"},
        {".png", "image/png"},          {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},        {".gif", "image/gif"},
        {".webp", "image/webp"},        {".ico", "image/x-icon"},
        {".woff", "font/woff"},         {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},           {".otf", "font/otf"},
        {".wasm", "application/wasm"},  {".txt", "text/plain"},
    };
    // The extension is sought in the last path segment alone, so the dot in "/v1.2/readme" is not
    // mistaken for one and the file gets the fallback type.
    const auto slash = key.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string ext(name.substr(dot));
        // The parameter is unsigned char because tolower is undefined for negative values, which a
        // plain char can hold for non-ASCII bytes.
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (const auto& [suffix, type] : kTypes)
            if (ext == suffix) return type;
    }
    return "application/octet-stream";
}

// entry() does a binary search with this same ordering, so the order must hold for as long as the
// table is used; the order of the incoming entries does not matter.
Assets::Assets(std::vector<AssetEntry> entries) : entries_(std::move(entries)) {
    std::sort(entries_.begin(), entries_.end(),
              [](const AssetEntry& a, const AssetEntry& b) { return a.key < b.key; });
}

// The pointer leads into entries_ and is valid only as long as the table is neither changed nor
// destroyed. lower_bound finds the first key not less than the wanted one, hence the test for
// equality.
const AssetEntry* Assets::entry(std::string_view key) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                     [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    return it != entries_.end() && it->key == key ? &*it : nullptr;
}

bool Assets::contains(std::string_view key) const { return entry(key) != nullptr; }

std::vector<std::string_view> Assets::keys() const {
    std::vector<std::string_view> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.key);
    return out;
}

// An unknown key and a stream that fails to decode both give nullopt, so serve() treats a damaged
// entry like a missing one and tries its next candidate.
std::optional<std::string> Assets::get(std::string_view key) const {
    const AssetEntry* e = entry(key);
    if (!e) return std::nullopt;
    return decompress(*e);
}

ServeResult Assets::serve(std::string_view request_path) const {
    std::string_view raw = request_path;
    // One trailing slash is dropped, so "/docs/" is looked up like "/docs", and "/" becomes empty
    // and leads to the start page.
    if (ends_with(raw, "/")) raw.remove_suffix(1);
    std::string path = percent_decode_path(raw);
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }
    // The order sets the priority: "/docs" tries the exact file, then "/docs.html", then
    // "/docs/index.html". The start page comes last and catches unknown paths, so a miss is
    // reported only when "/index.html" cannot be delivered either.
    const std::string candidates[] = {
        "/" + path,
        "/" + path + ".html",
        "/" + path + "/index.html",
        "/index.html",
    };
    for (const auto& key : candidates) {
        if (auto bytes = get(key)) {
            // The type follows the key that matched, not the requested path: "/docs" answered by
            // "/docs.html" is text/html.
            return ServeResult{true, key, std::string(mime_type_for(key)), std::move(*bytes)};
        }
    }
    return ServeResult{};
}

// ---------------------------------------------------------------------------------------------
// Capability
// ---------------------------------------------------------------------------------------------

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matcher with one backtrack point: '*' absorbs any run, everything else is literal.
    std::size_t p = 0, t = 0;
    // star is the position of the latest '*' in the pattern and resume the place in the text where
    // its run currently ends. Earlier stars need no record, since the latest one can absorb
    // whatever they could give up.
    std::size_t star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the latest star takes one more character and matching restarts behind
            // it. For "a*b" on "acb" the star first absorbs nothing, fails at "c", absorbs it and
            // then matches "b".
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up here, so the pattern matches only if nothing but stars, which may stand
    // for nothing, was left of it.
    return p == pattern.size();
}

// A slash must follow the origin, or a longer host with the same beginning would count as local. A
// remote origin keeps the full URL, which origin_matches compares with the patterns of the grant.
Origin origin_of(std::string_view page_url) {
    if (page_url == kPageOrigin ||
        (page_url.size() > kPageOrigin.size() && page_url.substr(0, kPageOrigin.size()) == kPageOrigin &&
         page_url[kPageOrigin.size()] == '/'))
        return Origin::local();
    return Origin::remote(std::string(page_url));
}

Capability::Capability(std::string identifier, std::vector<std::string> windows,
                       std::map<std::string, std::vector<GrantEntry>, std::less<>> grants,
                       std::map<std::string, std::vector<GrantEntry>, std::less<>> denials,
                       std::map<std::string, UrlScope, std::less<>> scopes,
                       std::vector<std::string> catalogue)
    : identifier_(std::move(identifier)),
      windows_(std::move(windows)),
      grants_(std::move(grants)),
      denials_(std::move(denials)),
      scopes_(std::move(scopes)),
      catalogue_(std::move(catalogue)) {}

namespace {

// A local entry never admits a remote page or the reverse. Local entries need no URL check; a
// remote entry without URL patterns matches nothing.
bool origin_matches(const GrantEntry& e, const Origin& origin) {
    if (e.origin != origin.kind) return false;
    if (e.origin == OriginKind::Local) return true;
    return std::any_of(e.remote_urls.begin(), e.remote_urls.end(),
                       [&](const std::string& p) { return glob_match(p, origin.url); });
}

// A match on either the window or the webview label is enough; an entry with both lists empty
// matches no caller.
bool labels_match(const GrantEntry& e, std::string_view window, std::string_view webview) {
    const auto any = [](const std::vector<std::string>& patterns, std::string_view label) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const std::string& p) { return glob_match(p, label); });
    };
    return any(e.windows, window) || any(e.webviews, webview);
}

}  // namespace

AccessDecision Capability::check_access(std::string_view name, std::string_view window_label,
                                        std::string_view webview_label,
                                        const Origin& origin) const {
    AccessDecision d;
    const auto bar = name.find('|');
    // Names without a bar are the application's own commands; they are neither granted nor refused
    // here, and the caller has to handle this kind separately.
    if (bar == std::string_view::npos) {
        d.kind = AccessDecision::Kind::NotServiceOperation;
        return d;
    }
    const std::string refused = std::string(name) + " not allowed";
    // Denials come first and look at the origin alone, so a matching one refuses the operation in
    // whichever window it is called, even if a grant exists.
    if (const auto it = denials_.find(name); it != denials_.end()) {
        for (const auto& e : it->second) {
            if (origin_matches(e, origin)) {
                d.error = refused;
                return d;
            }
        }
    }
    if (const auto it = grants_.find(name); it != grants_.end()) {
        // Matching entries are all collected instead of stopping at the first, so the caller sees
        // each grant that applies.
        for (const auto& e : it->second)
            if (origin_matches(e, origin) && labels_match(e, window_label, webview_label))
                d.grants.push_back(e);
    }
    if (d.grants.empty()) {
        d.error = refused;
        return d;
    }
    d.kind = AccessDecision::Kind::Granted;
    // The scope belongs to the service, the part before the bar: "opener|x" looks up "opener". A
    // service without a scope gives null, which does not undo the grant.
    d.scope = scope_of(name.substr(0, bar));
    return d;
}

// The pointer leads into scopes_ and must not outlive this capability.
const UrlScope* Capability::scope_of(std::string_view service) const {
    const auto it = scopes_.find(service);
    return it == scopes_.end() ? nullptr : &it->second;
}

bool Capability::url_allowed(std::string_view url, std::optional<std::string_view> with_app) const {
    const UrlScope* scope = scope_of("opener");
    // Without a scope for the opener service no address is allowed, and neither is one when the
    // allow list is empty.
    if (!scope) return false;
    const auto matches = [&](const UrlScopeEntry& e) {
        if (!glob_match(e.url, url)) return false;
        // An entry admits exactly the application it names; entries that name none admit only
        // requests that name none.
        if (e.app.has_value() != with_app.has_value()) return false;
        // Both sides are known to name an application or both to name none, so dereferencing
        // with_app is valid whenever e.app is set.
        return !e.app || *e.app == *with_app;
    };
    // Deny entries win over allow entries, whatever their order in the configuration.
    if (std::any_of(scope->deny.begin(), scope->deny.end(), matches)) return false;
    return std::any_of(scope->allow.begin(), scope->allow.end(), matches);
}

tw::Status Capability::check_url(std::string_view url, std::optional<std::string_view> with_app) const {
    if (url_allowed(url, with_app)) return tw::Status::success();
    std::string text = "Not allowed to open url " + std::string(url);
    if (with_app) text += " with " + std::string(*with_app);
    return tw::make_error(std::move(text));
}

// ---------------------------------------------------------------------------------------------
// Building the context
// ---------------------------------------------------------------------------------------------

std::string_view application_identifier() { return generated::config_data().identifier; }

Context build_context() {
    const auto& cfg = generated::config_data();
    const auto& assets = generated::asset_data();

    auto version = parse_semver(cfg.version);
    if (!version) throw ContextError(version.error());

    Context c;
    c.identity = AppIdentity{std::string(cfg.product_name), std::string(cfg.identifier), *version};
    c.package = PackageInfo{std::string(cfg.product_name), *version, std::string(cfg.authors),
                            std::string(cfg.description)};
    generated::apply_window_config(c.window);
    // The endpoints are stored as templates; their placeholders are still in place and are filled
    // in by expand_endpoint.
    for (auto e : cfg.updater_endpoints) c.updater.endpoints.emplace_back(e);
    c.updater.pubkey = std::string(cfg.updater_pubkey);
    c.package_type = std::string(cfg.package_type);
    c.default_icon = Icon{cfg.icon_width, cfg.icon_height, cfg.icon_rgba};
    c.assets = Assets(std::vector<AssetEntry>(assets.entries.begin(), assets.entries.end()));
    for (auto h : assets.script_hashes) c.script_hashes.emplace_back(h);

    std::vector<std::string> windows(cfg.capability_windows.begin(), cfg.capability_windows.end());
    // One entry serves as the pattern for all grants below: they differ in operation and count but
    // share origin, windows and webviews.
    GrantEntry entry;
    entry.origin = cfg.capability_local ? OriginKind::Local : OriginKind::Remote;
    // This has to be a copy, because the list itself is moved into the capability at the end.
    entry.windows = windows;
    entry.webviews.assign(cfg.capability_webviews.begin(), cfg.capability_webviews.end());
    std::map<std::string, std::vector<GrantEntry>, std::less<>> grants;
    for (const auto& g : cfg.grants)
        grants.emplace(std::string(g.operation), std::vector<GrantEntry>(g.times, entry));
    std::map<std::string, UrlScope, std::less<>> scopes;
    for (const auto& s : cfg.scopes) {
        UrlScope scope;
        // These entries name no application, so a scope built here does not admit a request that
        // names one.
        for (auto u : s.allow) scope.allow.push_back(UrlScopeEntry{std::string(u), std::nullopt});
        for (auto u : s.deny) scope.deny.push_back(UrlScopeEntry{std::string(u), std::nullopt});
        scopes.emplace(std::string(s.service), std::move(scope));
    }
    // The denials are empty, so with this capability an operation is refused for want of a
    // matching grant, not by an explicit denial.
    c.capability = Capability(std::string(cfg.capability_identifier), std::move(windows),
                              std::move(grants), {}, std::move(scopes),
                              std::vector<std::string>(cfg.catalogue.begin(), cfg.catalogue.end()));
    return c;
}

}  // namespace tw::platform::context
