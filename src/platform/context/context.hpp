// The compiled-in application context: who the application is, its one window, the self-update
// settings, the package information, the default window icon, the page files (asset table) and the
// main window's capability (which service operations the page may call).
//
// Everything here is generated from config/*.json and the page's build output when the program is
// built; nothing is read from disk at run time. build_context() turns the generated tables into a
// Context once, on the start-up thread; afterwards the Context is immutable and may be read from
// any thread without locking.
//
// This library has no GTK dependency.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tw::platform::context {

// ---------------------------------------------------------------------------------------------
// Identity and configuration
// ---------------------------------------------------------------------------------------------

// A semantic version (major.minor.patch[-pre][+build]).
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // pre-release identifiers without the leading '-', empty when none
    std::string build;  // build metadata without the leading '+', empty when none

    std::string to_string() const;  // "0.4.0"
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Parses a semantic version text; the error names the text and what is wrong with it.
tw::Result<SemVer> parse_semver(std::string_view text);

struct AppIdentity {
    std::string product_name;  // "tidewick"
    std::string identifier;    // "com.quillmere.tidewick" (log directory, notification app name)
    SemVer version;            // 0.4.0
};

struct PackageInfo {
    std::string name;  // "tidewick"
    SemVer version;    // 0.4.0
    std::string authors;      // "you"
    std::string description;  // one line
};

enum class TitleBarStyle {
    Visible,      // an ordinary title bar
    Transparent,  // transparent title bar, the page starts below it
    Overlay,      // transparent title bar drawn over the page
};

// The one window. Fields below the first block keep the toolkit's ordinary defaults; they are
// here so the window code reads every setting from one place.
struct WindowConfig {
    std::string label;  // "main"
    std::string url;    // "index.html": loaded as the root "/" of the page origin
    std::string title;  // "tidewick"
    int width = 0;      // 1160 logical pixels
    int height = 0;     // 800
    bool resizable = true;          // false
    bool hidden_title = false;      // true: the title text is not drawn
    TitleBarStyle title_bar_style = TitleBarStyle::Visible;  // Transparent

    bool create = true;             // created at start
    bool drag_drop = true;          // dropped files handled by the platform
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool focus = true;              // takes the focus when created
    bool focusable = true;
    bool visible = true;
    bool decorations = true;
    bool shadow = true;
    bool link_previews = true;
    bool center = false;
    bool fullscreen = false;
    bool transparent = false;
    bool maximized = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    bool accept_first_mouse = false;
    bool incognito = false;         // false: storage (localStorage) persists between launches
    bool zoom_hotkeys = false;
    bool browser_extensions = false;
    bool javascript = true;
};

struct UpdaterConfig {
    // URL templates with {{target}}, {{arch}} and {{current_version}}; every one is https.
    std::vector<std::string> endpoints;
    // The 152-character base64 text of a two-line minisign public-key file.
    std::string pubkey;
};

// Expands one endpoint template: {{target}}, {{arch}} and {{current_version}} replaced.
std::string expand_endpoint(std::string_view endpoint_template, std::string_view target,
                            std::string_view arch, std::string_view current_version);

struct Icon {
    std::uint32_t width = 0;   // 32
    std::uint32_t height = 0;  // 32
    std::span<const std::uint8_t> rgba;  // width*height*4 bytes, rows from the top, 8 bits each
};

// ---------------------------------------------------------------------------------------------
// Asset table
// ---------------------------------------------------------------------------------------------

// One stored file: the key is the URL path ("/index.html", "/assets/index-AbCd1234.js"), the
// stream a bare brotli stream (22-bit window). decoded_size is only a sizing hint for the decoder.
struct AssetEntry {
    std::string_view key;
    std::span<const std::uint8_t> stream;
    std::size_t decoded_size = 0;
};

struct ServeResult {
    bool found = false;
    std::string key;        // the key that was served (e.g. "/index.html" for "/home")
    std::string mime_type;  // from the served key's extension, e.g. "text/html"
    std::string bytes;      // the decompressed file
};

// Content type for a key, chosen by its extension ("application/octet-stream" when unknown).
std::string_view mime_type_for(std::string_view key);

// Percent-decodes a URL path as UTF-8: "%XX" escapes become bytes (a '%' not followed by two hex
// digits stays as it is), then byte sequences that are not valid UTF-8 become U+FFFD.
std::string percent_decode_path(std::string_view path);

class Assets {
public:
    Assets() = default;
    // The entries' keys must be unique; the storage they view must outlive the table.
    explicit Assets(std::vector<AssetEntry> entries);

    // The file stored under exactly this key, decompressed afresh; nullopt when the key is absent
    // or its stream does not decode.
    std::optional<std::string> get(std::string_view key) const;

    bool contains(std::string_view key) const;
    std::vector<std::string_view> keys() const;  // in byte order
    const AssetEntry* entry(std::string_view key) const;

    // Serves one request path of the page origin (the URL path only: no scheme, host, query or
    // fragment; still percent-encoded as the web view sends it):
    //   1. one trailing "/" removed; 2. percent-decoded (lossy UTF-8);
    //   3. empty -> "index.html", else one leading "/" removed; 4. key "/" + path;
    //   5. if absent (or undecodable): path + ".html", path + "/index.html", then "index.html"
    //      (the key "/index.html"); found=false when none decodes.
    ServeResult serve(std::string_view request_path) const;

private:
    std::vector<AssetEntry> entries_;  // sorted by key
};

// ---------------------------------------------------------------------------------------------
// Capability (which "<service>|<operation>" requests the page may make)
// ---------------------------------------------------------------------------------------------

enum class OriginKind { Local, Remote };

struct Origin {
    OriginKind kind = OriginKind::Remote;
    std::string url;  // the page address (informational for Local)

    static Origin local() { return Origin{OriginKind::Local, {}}; }
    static Origin remote(std::string url) { return Origin{OriginKind::Remote, std::move(url)}; }
};

// The application's own page origin.
inline constexpr std::string_view kPageOrigin = "tidewick://localhost";

// Local when url is the page origin itself or lies under "tidewick://localhost/"; anything else
// (another scheme, host, port, or "tidewick://localhost.example/") is Remote.
Origin origin_of(std::string_view page_url);

// Whole-text, case-sensitive glob match: '*' matches any run of characters (slashes included,
// possibly empty); every other character matches only itself.
bool glob_match(std::string_view pattern, std::string_view text);

struct GrantEntry {
    OriginKind origin = OriginKind::Local;
    std::vector<std::string> remote_urls;  // patterns for a Remote entry; none in this build
    std::vector<std::string> windows;      // window label globs ("main")
    std::vector<std::string> webviews;     // web-view label globs (none)
    friend bool operator==(const GrantEntry&, const GrantEntry&) = default;
};

struct UrlScopeEntry {
    std::string url;                 // glob over the whole URL text
    std::optional<std::string> app;  // the application the URL may be opened with (none)
};

struct UrlScope {
    std::vector<UrlScopeEntry> allow;  // "mailto:*", "tel:*", "http://*", "https://*"
    std::vector<UrlScopeEntry> deny;   // empty
};

struct AccessDecision {
    enum class Kind {
        Granted,              // hand the request, with `grants`, to the service
        Refused,              // answer the page with `error`
        NotServiceOperation,  // the name has no "|": an own command, routed past the capability
    };
    Kind kind = Kind::Refused;
    std::vector<GrantEntry> grants;  // the entries that matched (Granted only)
    const UrlScope* scope = nullptr; // the service-wide scope (the opener's), else null
    std::string error;               // Refused only: "<name> not allowed ..." (names the operation)

    bool allowed() const { return kind == Kind::Granted; }
};

class Capability {
public:
    Capability() = default;
    Capability(std::string identifier, std::vector<std::string> windows,
               std::map<std::string, std::vector<GrantEntry>, std::less<>> grants,
               std::map<std::string, std::vector<GrantEntry>, std::less<>> denials,
               std::map<std::string, UrlScope, std::less<>> scopes,
               std::vector<std::string> catalogue);

    const std::string& identifier() const { return identifier_; }
    const std::vector<std::string>& windows() const { return windows_; }

    // The access check for one request from a page. `name` is "<service>|<operation>".
    AccessDecision check_access(std::string_view name, std::string_view window_label,
                                std::string_view webview_label, const Origin& origin) const;

    // The URL check of the URL-opening service: the whole URL text as the page sent it and the
    // application named by the page, if any (any named application is refused here).
    bool url_allowed(std::string_view url, std::optional<std::string_view> with_app) const;
    // The same check with the refusal text, which names the URL.
    tw::Status check_url(std::string_view url, std::optional<std::string_view> with_app) const;

    // Granted operations and their entries ("<service>|<operation>" -> entries), byte order.
    const std::map<std::string, std::vector<GrantEntry>, std::less<>>& grants() const {
        return grants_;
    }
    // Every operation of every service known to this build, granted or not, byte order.
    const std::vector<std::string>& catalogue() const { return catalogue_; }
    // The service-wide scope of a service ("opener"), or null.
    const UrlScope* scope_of(std::string_view service) const;

private:
    std::string identifier_;
    std::vector<std::string> windows_;
    std::map<std::string, std::vector<GrantEntry>, std::less<>> grants_;
    std::map<std::string, std::vector<GrantEntry>, std::less<>> denials_;
    std::map<std::string, UrlScope, std::less<>> scopes_;
    std::vector<std::string> catalogue_;
};

// Operation names the page uses, and the arguments it sends (JSON object keys):
//   "clipboard|write_text"               {text, label?}
//   "opener|open_url"                    {url, with?}     (URL checked with check_url)
//   "notification|is_permission_granted" {}               -> true/false/null
//   "notification|request_permission"    {}               -> "granted" | "denied" | "default"
//   "notification|notify"                {title, body?}
//   "global-shortcut|register"           {shortcuts: [text], handler: {"__channel__": id}}
//                                        channel messages {shortcut, id, state: "Pressed"|"Released"}
//   "global-shortcut|unregister"         {shortcuts: [text]}
//   "global-shortcut|is_registered"      {shortcut}       -> bool
//   "global-shortcut|unregister_all"     {}
//   "autostart|enable" / "autostart|disable" {}; "autostart|is_enabled" {} -> bool
//   "process|restart" {}; "process|exit" {code?}
//   "app|name" / "app|version" / "app|identifier" / "app|package_type" /
//   "app|platform_version"               {}               -> string
//   "resources|close"                    {rid}
//   "updater|check" / "updater|download" / "updater|install" / "updater|download_and_install"
//   "log|log" (known but never granted)
// The full list of known operations is Capability::catalogue().

// ---------------------------------------------------------------------------------------------
// The whole context
// ---------------------------------------------------------------------------------------------

struct Context {
    AppIdentity identity;
    PackageInfo package;
    WindowConfig window;
    UpdaterConfig updater;
    std::string package_type;  // "UNK"
    Icon default_icon;         // 32x32 RGBA
    Assets assets;
    // One "'sha256-<base64>'" token per script file of the page, over the decompressed file:
    // the chunks the entry module imports (in key order), then the entry module(s).
    // Per-document (inline script) hashes: none, the page document has no inline script.
    std::vector<std::string> script_hashes;
    std::vector<std::string> inline_script_hashes;
    Capability capability;
};

// Thrown by build_context when the compiled-in data is unusable (e.g. a version text that is not
// a semantic version). The start-up code reports it and ends the process with exit code 101.
class ContextError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Builds the context from the compiled-in tables. Called once, on the start-up thread.
Context build_context();

// The compiled-in application identifier (the context's identity.identifier), readable before the
// context is built.
std::string_view application_identifier();

}  // namespace tw::platform::context
