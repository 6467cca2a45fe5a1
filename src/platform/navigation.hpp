// Where the web view may go: the application's own page stays in it, everything else is refused,
// and a link meant for a new window that leaves the page goes to the system's default handler.
#pragma once

#include <string_view>

typedef struct _WebKitWebView WebKitWebView;

namespace tw::platform {

// The page's origin check for navigation: the application's own page, about:blank / about:srcdoc
// (which inherit the parent's origin) and blob URLs of the page origin stay in the web view.
bool navigation_allowed(std::string_view uri);

// Whether a link that would open a new window goes to the system's default handler.
bool opens_externally(std::string_view uri);

// Decides every navigation and new-window request of `view` by the rules above. The web view
// never opens a second window.
void install_navigation_policy(WebKitWebView* view);

}  // namespace tw::platform
