// The web view's ends of the page's IPC channel. Page to native: the injected IPC script posts
// each request to the script message handler "tidewick" (registered "with reply", so every call
// is a promise); the entry checks the per-run token and hands the request to the router. Native
// to page: channel messages and events are delivered by running the injected script's functions
// in the web view, and only while it shows the application's own page.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ipc.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace tw::platform {

// What the entry needs to accept one request.
struct IpcEntry {
    std::string token;          // baked into the injected script; proves a message came from it
    std::string window_label;   // the window (and web view) the page belongs to
    const Router* router = nullptr;
    std::shared_ptr<PageSink> page;          // handed to services that answer through channels
    std::function<WebKitWebView*()> view;    // the window's web view; null once the window is gone
};

// A fresh random token for the IPC script.
std::string new_ipc_token();

// A content manager that injects, at document start into the top frame of pages under the page
// root, the IPC script (carrying entry.token) followed by page_scripts, and hands every message
// of the handler "tidewick" to the router through entry. `entry` must outlive the manager.
WebKitUserContentManager* create_page_content(const IpcEntry& entry,
                                              const std::vector<std::string>& page_scripts);

// The native-to-page sink of the web view that `view` returns (called on the main thread).
std::shared_ptr<PageSink> make_web_view_page(std::function<WebKitWebView*()> view);

}  // namespace tw::platform
