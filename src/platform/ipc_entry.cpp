#include "platform/ipc_entry.hpp"

#include <sys/random.h>

#include <cstdio>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include <webkit2/webkit2.h>

#include "core/json.hpp"
#include "platform/asset_scheme.hpp"
#include "platform/main_thread.hpp"
#include "platform/page_origin.hpp"
#include "platform/scripts.hpp"

namespace tw::platform {

namespace {

constexpr std::string_view kHandlerName = "tidewick";

// Above this many bytes of queued calls, the rest waits for the next turn of the main loop.
constexpr std::size_t kBatchBytes = 256 * 1024;

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

void refuse(const std::string& why) {
    std::fprintf(stderr, "IPC: refused a message: %s\n", why.c_str());
}

// Every request arrives here, on the main thread. The message's value belongs to WebKit's
// shared script context: its text is copied out and nothing of it (no value, no context) is kept
// once this returns. The answer travels back as a script run in the page (WebViewPage::answer),
// addressed by the call's number and document.
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    assert_main_thread("the IPC message handler");
    const auto* entry = static_cast<const IpcEntry*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (value == nullptr || !jsc_value_is_string(value)) {
        refuse("the message is not a string");
        return;
    }
    char* raw = jsc_value_to_string(value);
    std::string text = raw != nullptr ? raw : "";
    g_free(raw);

    std::optional<CallAddress> address;
    auto message = parse_message(text, &address);
    // Only the injected script knows the token, and only its calls can be answered: a message
    // without them comes from somewhere else (a frame of another origin) and is dropped.
    if (!address || address->token != entry->token) {
        refuse(message.ok() ? "the message does not come from the application's page" : message.error());
        return;
    }
    WebKitWebView* view = entry->view();
    if (view == nullptr) return;

    std::weak_ptr<WebViewPage> page = entry->page;
    Respond respond = [page, generation = entry->page->generation(), to = *address](tw::CommandResult r) {
        if (auto p = page.lock()) p->answer(generation, to, r);
    };
    if (!message.ok()) {
        respond(tw::Error{message.error()});
        return;
    }
    Sender sender;
    sender.window_label = entry->window_label;
    sender.webview_label = entry->window_label;
    const char* uri = webkit_web_view_get_uri(view);
    sender.url = uri != nullptr ? uri : "";
    entry->message_router->handle(sender, std::move(message).value(), entry->page, std::move(respond));
}

}  // namespace

WebViewPage::WebViewPage(std::function<WebKitWebView*()> view) : view_(std::move(view)) {}

void WebViewPage::deliver(std::uint64_t channel, std::string message_json) {
    enqueue(0, "window.__TIDEWICK__._deliver(" + std::to_string(channel) + "," +
                   escape_line_separators(std::move(message_json)) + ")");
}

void WebViewPage::emit(std::string event, std::string payload_json) {
    std::string call = "window.__TIDEWICK__._emit(";
    tw::json::append_quoted(call, event);
    call += ",";
    call += escape_line_separators(std::move(payload_json));
    call += ")";
    enqueue(0, std::move(call));
}

void WebViewPage::answer(std::uint64_t generation, const CallAddress& to, const tw::CommandResult& result) {
    // Dropped at once when the page has been replaced already; checked again when it would run.
    if (generation != generation_.load()) return;
    enqueue(generation, answer_script(to, result));
}

void WebViewPage::document_replaced() {
    assert_main_thread("WebViewPage::document_replaced");
    generation_.fetch_add(1);
}

void WebViewPage::enqueue(std::uint64_t generation, std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back({generation, std::move(call)});
    if (flush_pending_) return;
    flush_pending_ = true;
    // One queued run drains what is queued by then. Queued from the main thread too, so that an
    // answer never runs inside the handler of the message that asked.
    post_to_main([self = shared_from_this()] { self->flush(); });
}

void WebViewPage::flush() {
    assert_main_thread("WebViewPage::flush");
    std::vector<Queued> batch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t bytes = 0;
        std::size_t n = 0;
        while (n < queue_.size() && (n == 0 || bytes + queue_[n].call.size() <= kBatchBytes)) {
            bytes += queue_[n].call.size();
            ++n;
        }
        batch.assign(std::make_move_iterator(queue_.begin()),
                     std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
        flush_pending_ = !queue_.empty();
        if (flush_pending_) post_to_main([self = shared_from_this()] { self->flush(); });
    }
    WebKitWebView* view = view_();
    if (view == nullptr) return;
    const char* uri = webkit_web_view_get_uri(view);
    // Only the application's own page receives native messages.
    if (uri == nullptr || page_origin_of(uri).kind != context::OriginKind::Local) return;
    const std::uint64_t current = generation_.load();
    // One statement per call: the injected script catches what a listener throws, so every call
    // runs whatever the ones before it did.
    std::string script = "if (window.__TIDEWICK__) {\n";
    bool any = false;
    for (const Queued& q : batch) {
        if (q.generation != 0 && q.generation != current) continue;
        script += q.call;
        script += ";\n";
        any = true;
    }
    if (!any) return;
    script += "}";
    // No callback: the script's value is not wanted.
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

std::string new_ipc_token() {
    unsigned char bytes[24];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n <= 0) continue;
        filled += static_cast<std::size_t>(n);
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

WebKitUserContentManager* create_page_content(const IpcEntry& entry,
                                              const std::vector<std::string>& page_scripts) {
    assert_main_thread("create_page_content");
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string pattern = std::string(kPageRoot) + "*";
    // A development build may show the page from its development server instead.
    const std::string dev = http_origin_prefix(page_address());
    const std::string dev_pattern = dev.empty() ? pattern : dev + "*";
    const gchar* allow[] = {pattern.c_str(), dev_pattern.c_str(), nullptr};
    std::vector<std::string> sources;
    sources.push_back(replace_all(std::string(scripts::ipc), "@TIDEWICK_TOKEN@", entry.token));
    for (const auto& s : page_scripts) sources.push_back(s);
    for (const auto& source : sources) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    const std::string handler(kHandlerName);
    // A handler without replies: a reply object would tie each call to WebKit's script context
    // for as long as its command runs.
    g_signal_connect(content, ("script-message-received::" + handler).c_str(), G_CALLBACK(on_message),
                     const_cast<IpcEntry*>(&entry));
    webkit_user_content_manager_register_script_message_handler(content, handler.c_str());
    return content;
}

std::shared_ptr<WebViewPage> make_web_view_page(std::function<WebKitWebView*()> view) {
    return std::make_shared<WebViewPage>(std::move(view));
}

}  // namespace tw::platform
