/*
 * Answers WebKit's policy question for a view: load the address, drop it, or drop it and hand it
 * to the desktop. The signal handler first sorts the request into same-window or new-window, then
 * consults the origin check and, for new windows, the list of external schemes. An address for the
 * desktop waits for the PATH import and is then launched asynchronously from the main thread.
 */
#include "platform/navigation.hpp"

#include <cstdio>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/env.hpp"
#include "platform/context/context.hpp"
#include "platform/main_thread.hpp"
#include "platform/page_origin.hpp"

namespace tw::platform {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

void open_external(const std::string& uri) {
    // The handler is a child process: it starts with the login shell's PATH. While that is being
    // imported the launch waits for it without holding the main thread; it runs on the main thread.
    tw::env::after_path_import([uri] {
        run_on_main([uri] {
            g_app_info_launch_default_for_uri_async(
                uri.c_str(), nullptr, nullptr,
                [](GObject*, GAsyncResult* result, gpointer data) {
                    auto* target = static_cast<std::string*>(data);
                    GError* error = nullptr;
                    if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
                        std::fprintf(stderr, "failed to open %s: %s\n", target->c_str(),
                                     error != nullptr ? error->message : "unknown error");
                        // The finish call can fail without this being set to anything but null,
                        // and g_clear_error accepts that.
                        g_clear_error(&error);
                    }
                    // Frees the copy of the address made for this launch; it is needed until here
                    // because the message above prints it.
                    delete target;
                },
                new std::string(uri));
        });
    });
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    assert_main_thread("the navigation policy");
    // FALSE leaves response decisions to WebKit's default handling. The cast below is valid just
    // for the two remaining types, navigation and new window.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(request);
    const bool link = webkit_navigation_action_get_navigation_type(action) ==
                      WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    const guint mods = webkit_navigation_action_get_modifiers(action);
    const bool new_window_keys = (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    // A Ctrl or Shift click arrives as an ordinary navigation but counts as a new-window request.
    // So a Ctrl click on an https link outside the page goes to the desktop, while a plain click
    // on it is simply refused.
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                            (link && new_window_keys);

    if (new_window) {
        // Link interception: links meant for a new window that leave the page go to the
        // system's default handler; the web view itself never opens a second window.
        if ((link || webkit_navigation_action_is_user_gesture(action)) &&
            !navigation_allowed(uri) && opens_externally(uri)) {
            open_external(uri);
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (navigation_allowed(uri)) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

}  // namespace

bool navigation_allowed(std::string_view uri) {
    if (uri == "about:blank" || uri == "about:srcdoc") return true;
    if (starts_with(uri, "blob:")) uri.remove_prefix(5);
    return page_origin_of(uri).kind == context::OriginKind::Local;
}

bool opens_externally(std::string_view uri) {
    for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
        if (starts_with(uri, scheme)) return true;
    }
    return false;
}

void install_navigation_policy(WebKitWebView* view) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

}  // namespace tw::platform
