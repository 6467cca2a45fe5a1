// The web view's ends of the page's IPC channel. Page to native: the injected IPC script posts
// each request, numbered and naming its document, to the script message handler "tidewick"; the
// entry reads the text inside the handler, checks the per-run token and hands the request to the
// message router. Native to page: answers, channel messages and events are delivered by running the
// injected script's functions in the web view, and only while it shows the application's own
// page. No JavaScriptCore object is kept past the handler that received it: requests that take
// long (a child process may run for minutes) hold only their call's number and document.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ipc.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace tw::platform {

// The native-to-page side of the main web view. Every call may be made from any thread; the
// calls are queued and run on the main thread in the order they were made, as few scripts as
// possible per turn of the main loop, so that a burst of messages does not flood the loop.
class WebViewPage : public PageSink, public std::enable_shared_from_this<WebViewPage> {
public:
    explicit WebViewPage(std::function<WebKitWebView*()> view);

    void deliver(std::uint64_t channel, std::string message_json) override;
    void emit(std::string event, std::string payload_json) override;

    // Settles call `to` with `result`, unless the document of `generation` has been replaced
    // since (a reload or a navigation): its answers are dropped.
    void answer(std::uint64_t generation, const CallAddress& to, const tw::CommandResult& result);

    // The number of the document shown now; it grows by one with every new document.
    std::uint64_t generation() const { return generation_.load(); }
    // A new document replaced the shown one (main thread, when its load is committed).
    void document_replaced();

private:
    struct Queued {
        std::uint64_t generation;  // 0: for whichever document is shown
        std::string call;
    };
    void enqueue(std::uint64_t generation, std::string call);
    void flush();

    std::function<WebKitWebView*()> view_;
    std::atomic<std::uint64_t> generation_{1};
    std::mutex mutex_;
    std::vector<Queued> queue_;
    bool flush_pending_ = false;
};

// What the entry needs to accept one request.
struct IpcEntry {
    std::string token;          // baked into the injected script; proves a message came from it
    std::string window_label;   // the window (and web view) the page belongs to
    const IpcMessageRouter* message_router = nullptr;
    std::shared_ptr<WebViewPage> page;       // answers go here; services get it for channels
    std::function<WebKitWebView*()> view;    // the window's web view; null once the window is gone
};

// A fresh random token for the IPC script.
std::string new_ipc_token();

// A content manager that injects, at document start into the top frame of pages under the page
// root, the IPC script (carrying entry.token) followed by page_scripts, and hands every message
// of the handler "tidewick" to the message router through entry. `entry` must outlive the manager.
WebKitUserContentManager* create_page_content(const IpcEntry& entry,
                                              const std::vector<std::string>& page_scripts);

// The native-to-page side of the web view that `view` returns (called on the main thread).
std::shared_ptr<WebViewPage> make_web_view_page(std::function<WebKitWebView*()> view);

}  // namespace tw::platform
