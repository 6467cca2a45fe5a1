// The main window's capability: the grant table, the access check and the URL check.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "platform/context/context.hpp"

using namespace tw::platform::context;

namespace {

// Builds the context on the first call and keeps it for the rest of the run, so the references and
// pointers the tests take from it, such as the scope pointers, stay valid from one call to the
// next.
const Capability& cap() {
    static const Context c = build_context();
    return c.capability;
}

// Takes the text before the first '|', so "app|version" gives "app". A name without '|' comes back
// whole, because find returns npos and substr then runs to the end.
std::string service_of(const std::string& op) { return op.substr(0, op.find('|')); }

}  // namespace

// Checks the table in two ways: per service by count, and per operation by the content of its
// entries. The name of an operation is the map key, so one granted twice still counts once.
TEST(ContextCapability, GrantTable) {
    const auto& grants = cap().grants();
    // The 120 platform operations, and the key store's three.
    EXPECT_EQ(grants.size(), 123u);

    // These counts add up to the 123 checked above, so a grant added or removed has to change both
    // that total and the row of its service.
    const std::map<std::string, int> per_service = {
        {"app", 5},      {"autostart", 3}, {"clipboard", 1}, {"event", 4},     {"global-shortcut", 4},
        {"image", 5},    {"keystore", 3}, {"menu", 22},     {"notification", 16}, {"opener", 2}, {"path", 8},
        {"process", 2},  {"resources", 1}, {"shell", 1},     {"tray", 11},     {"updater", 4},
        {"webview", 4},  {"window", 27},
    };
    // Filled by the loop below: operator[] starts a new service at zero and each operation adds
    // one.
    std::map<std::string, int> counted;
    // The operations that carry two grant entries instead of one. The list works both ways: a name
    // missing here fails when it has two entries, and a name listed here fails when it has one.
    const std::set<std::string> twice = {
        "app|version",    "autostart|enable", "autostart|disable", "autostart|is_enabled",
        "process|restart", "updater|check",   "updater|download",  "updater|install",
    };
    // Copied into a set so that each granted operation can be looked up by name. The catalogue is
    // the wider list: it also holds operations that have no grant.
    const std::set<std::string> catalogue(cap().catalogue().begin(), cap().catalogue().end());
    for (const auto& [op, entries] : grants) {
        ++counted[service_of(op)];
        EXPECT_TRUE(catalogue.count(op)) << op;
        // A wrong entry count ends the whole test here, so the comparison of the per-service
        // counts after the loop is not reached in that case.
        ASSERT_EQ(entries.size(), twice.count(op) ? 2u : 1u) << op;
        for (const auto& e : entries) {
            EXPECT_EQ(e, entries.front()) << op;  // the second entry changes nothing
            EXPECT_EQ(e.origin, OriginKind::Local);
            EXPECT_TRUE(e.remote_urls.empty());
            // The window list names "main" exactly while the webview list is empty. AccessCheck
            // below still gets Granted for webview "main", so an empty webview list does not block
            // a call.
            EXPECT_EQ(e.windows, std::vector<std::string>{"main"});
            EXPECT_TRUE(e.webviews.empty());
        }
    }
    // Comparing whole maps also catches a service that is missing from one side, not just a wrong
    // number.
    EXPECT_EQ(counted, per_service);
    // The log service is known but never granted.
    EXPECT_TRUE(catalogue.count("log|log"));
    EXPECT_EQ(cap().windows(), std::vector<std::string>{"main"});
}

TEST(ContextCapability, UrlScope) {
    // A scope is looked up by service name, "opener", and not by a full operation name such as
    // "opener|open_url".
    const UrlScope* scope = cap().scope_of("opener");
    ASSERT_NE(scope, nullptr);
    std::vector<std::string> allow;
    for (const auto& e : scope->allow) {
        allow.push_back(e.url);
        EXPECT_FALSE(e.app.has_value());
    }
    // The comparison is between vectors, so the order of the patterns counts as well as their
    // text.
    EXPECT_EQ(allow, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
    EXPECT_TRUE(scope->deny.empty());
    // A service without URL rules yields a null pointer, not an empty scope, so callers have to
    // test the pointer before they use it.
    EXPECT_EQ(cap().scope_of("clipboard"), nullptr);
}

// One call to check_access and the kind of decision it must give. The name is either
// "service|operation" or, for the program's own commands, a plain name without '|'.
struct AccessCase {
    std::string name;
    std::string window;
    std::string webview;
    Origin origin;
    AccessDecision::Kind want;
};

// Each row varies the operation name, the window label or the origin, and the loop then checks
// that the other fields of the decision agree with its kind.
TEST(ContextCapability, AccessCheck) {
    using K = AccessDecision::Kind;
    const Origin local = origin_of("tidewick://localhost/home");
    const Origin remote = origin_of("https://example.com/");
    // The host here merely begins with "localhost", so a plain prefix comparison would take it for
    // the page. It has to count as remote.
    const Origin lookalike = origin_of("tidewick://localhost.example.com/");
    std::vector<AccessCase> cases = {
        // What the page calls: all granted.
        {"opener|open_url", "main", "main", local, K::Granted},
        {"clipboard|write_text", "main", "main", local, K::Granted},
        {"notification|is_permission_granted", "main", "main", local, K::Granted},
        {"notification|request_permission", "main", "main", local, K::Granted},
        {"notification|notify", "main", "main", local, K::Granted},
        {"autostart|enable", "main", "main", local, K::Granted},
        {"autostart|disable", "main", "main", local, K::Granted},
        {"app|version", "main", "main", local, K::Granted},
        {"updater|check", "main", "main", local, K::Granted},
        {"updater|download", "main", "main", local, K::Granted},
        {"updater|install", "main", "main", local, K::Granted},
        {"updater|download_and_install", "main", "main", local, K::Granted},
        {"resources|close", "main", "main", local, K::Granted},
        {"process|restart", "main", "main", local, K::Granted},
        {"global-shortcut|register", "main", "main", local, K::Granted},
        {"global-shortcut|unregister", "main", "main", local, K::Granted},
        {"window|start_dragging", "main", "main", local, K::Granted},
        {"window|internal_toggle_maximize", "main", "main", local, K::Granted},
        // Known operations that are not granted.
        {"opener|open_path", "main", "main", local, K::Refused},
        {"clipboard|read_text", "main", "main", local, K::Refused},
        {"clipboard|write_html", "main", "main", local, K::Refused},
        {"window|set_size", "main", "main", local, K::Refused},
        {"window|close", "main", "main", local, K::Refused},
        {"window|toggle_maximize", "main", "main", local, K::Refused},
        {"webview|create_webview_window", "main", "main", local, K::Refused},
        {"shell|execute", "main", "main", local, K::Refused},
        {"shell|spawn", "main", "main", local, K::Refused},
        {"global-shortcut|register_all", "main", "main", local, K::Refused},
        {"app|default_window_icon", "main", "main", local, K::Refused},
        {"log|log", "main", "main", local, K::Refused},
        // Unknown or malformed operation names.
        {"nosuch|thing", "main", "main", local, K::Refused},
        {"clipboard|", "main", "main", local, K::Refused},
        {"|write_text", "main", "main", local, K::Refused},
        {"clipboard|write_text|x", "main", "main", local, K::Refused},
        {"CLIPBOARD|write_text", "main", "main", local, K::Refused},
        // A granted operation from another window label or another page.
        {"clipboard|write_text", "other", "main", local, K::Refused},
        {"clipboard|write_text", "Main", "main", local, K::Refused},
        {"clipboard|write_text", "main2", "main", local, K::Refused},
        {"clipboard|write_text", "", "", local, K::Refused},
        {"clipboard|write_text", "main", "main", remote, K::Refused},
        {"clipboard|write_text", "main", "main", lookalike, K::Refused},
        {"app|version", "main", "main", Origin::remote(""), K::Refused},
        // Own commands are not service operations.
        {"get_usage_stats", "main", "main", local, K::NotServiceOperation},
        {"get_notification_port", "other", "x", remote, K::NotServiceOperation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " window=" + c.window);
        const AccessDecision d = cap().check_access(c.name, c.window, c.webview, c.origin);
        // The kind is asserted first because the checks after it choose their expectations by the
        // wanted kind.
        ASSERT_EQ(d.kind, c.want);
        // Just a granted decision carries grants and reports allowed(). NotServiceOperation is
        // also not allowed(), so a caller that wants to run its own commands must look at the kind
        // and not at allowed() alone.
        if (c.want == K::Granted) {
            EXPECT_TRUE(d.allowed());
            EXPECT_FALSE(d.grants.empty());
            EXPECT_TRUE(d.error.empty());
        } else {
            EXPECT_FALSE(d.allowed());
            EXPECT_TRUE(d.grants.empty());
        }
        if (c.want == K::Refused) {
            // The text is the full operation name plus a fixed ending, for example "window|close
            // not allowed". Unknown names such as "nosuch|thing" get the same wording as known
            // ones without a grant.
            EXPECT_EQ(d.error, c.name + " not allowed");
        }
    }
    // The grants handed to the service, and the opener's scope with them.
    const auto twice = cap().check_access("app|version", "main", "main", local);
    // Both entries of a doubly granted operation are handed over; they are not merged into one
    // even though they are equal.
    EXPECT_EQ(twice.grants.size(), 2u);
    const auto open = cap().check_access("opener|open_url", "main", "main", local);
    ASSERT_NE(open.scope, nullptr);
    EXPECT_EQ(open.scope->allow.size(), 4u);
    // Being granted does not imply a scope: this call succeeds, yet its scope pointer is null
    // because the clipboard has no URL rules.
    EXPECT_EQ(cap().check_access("clipboard|write_text", "main", "main", local).scope, nullptr);
}

// The scheme and the host must both match in full, and the host must be followed by the end of the
// text or a '/'. A port, a user part or a longer host makes the origin remote.
TEST(ContextCapability, PageOrigin) {
    const std::pair<const char*, bool> cases[] = {
        {"tidewick://localhost/", true},
        {"tidewick://localhost", true},
        {"tidewick://localhost/home", true},
        {"tidewick://localhost/assets/index.js?x=1#y", true},
        {"tidewick://localhost.example.com/", false},
        {"tidewick://localhostx/", false},
        {"tidewick://localhost:8080/", false},
        {"tidewick://other/", false},
        {"tidewick://user@localhost/", false},
        {"https://localhost/", false},
        {"http://tidewick://localhost/", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& [url, local] : cases) {
        const Origin o = origin_of(url);
        EXPECT_EQ(o.kind == OriginKind::Local, local) << url;
        if (!local) {
            // A remote origin keeps the URL exactly as it was given, even when it is empty or not
            // a usable address.
            EXPECT_EQ(o.url, url);
        }
    }
}

TEST(ContextCapability, UrlCheck) {
    // Contains '?', '&' and percent escapes to show that the '*' in "mailto:*" runs over all of
    // them.
    const std::string mail = "mailto:someone@example.com?subject=Feature%20Request&body=";
    struct Case {
        std::string url;
        // An unset application and an empty name are different inputs: the first is accepted for
        // the mail URL, the second is refused.
        std::optional<std::string> app;
        bool allowed;
    };
    const Case cases[] = {
        {mail, std::nullopt, true},
        {mail, "Mail", false},                        // any named application is refused
        {mail, "", false},
        {"tel:+15551234567", std::nullopt, true},
        {"http://example.com", std::nullopt, true},
        {"https://example.com/a/b/c?d=e#f", std::nullopt, true},
        {"https://", std::nullopt, true},              // '*' matches the empty run too
        {"https://example.com", "firefox", false},
        {"HTTPS://example.com", std::nullopt, false}, // case-sensitive
        {"Mailto:someone@example.com", std::nullopt, false},
        {"https:example.com", std::nullopt, false},   // no two slashes
        {"https:/example.com", std::nullopt, false},
        {" https://example.com", std::nullopt, false},// whole text must match
        {"file:///etc/passwd", std::nullopt, false},
        {"ftp://example.com/", std::nullopt, false},
        {"data:text/html,hi", std::nullopt, false},
        {"javascript:alert(1)", std::nullopt, false},
        {"/home/user/file.txt", std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> app;
        // The view points into the string held by the case table, which outlives both calls below.
        if (c.app) app = *c.app;
        SCOPED_TRACE(c.url + (c.app ? " with " + *c.app : ""));
        EXPECT_EQ(cap().url_allowed(c.url, app), c.allowed);
        // check_url must agree with url_allowed on every row; what it adds is an error text that
        // contains the refused URL.
        const auto status = cap().check_url(c.url, app);
        ASSERT_EQ(status.ok(), c.allowed);
        if (!c.allowed) {
            EXPECT_NE(status.error().find(c.url), std::string::npos) << status.error();
        }
    }
}

// '*' stands for any run of characters, including none and including '/'. Everything else is
// literal, even '?', and the pattern has to cover the whole text.
TEST(ContextCapability, GlobMatching) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // Some rows need the matcher to go back. For "*ab" on "aab", taking the first 'a' as the
    // literal fails at the second 'a', so '*' must grow to one character before "ab" fits. "a*a*a"
    // fails on "aa" because its three literals need three characters.
    const Case cases[] = {
        {"main", "main", true},     {"main", "Main", false},   {"main", "main2", false},
        {"main", "mai", false},     {"main", "", false},       {"*", "", true},
        {"*", "a/b/c", true},       {"a*", "a/b/c", true},     {"*c", "a/b/c", true},
        {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false}, {"a*b", "ab", true},
        {"a*b", "abc", false},      {"**", "x", true},         {"a?c", "abc", false},
        {"a?c", "a?c", true},       {"https://*", "https://", true},
        {"*ab", "aab", true},       {"*aab", "aaab", true},    {"a*a*a", "aa", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}
