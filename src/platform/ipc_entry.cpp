#include "platform/ipc_entry.hpp"

#include <sys/random.h>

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

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    const auto* entry = static_cast<const IpcEntry*>(data);
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);

    Respond respond = [reply, js](tw::CommandResult result) {
        std::string text = encode_reply(result);
        run_on_main([reply, js, text = std::move(text)]() {
            JSCValue* answer = jsc_value_new_string(js, text.c_str());
            webkit_script_message_reply_return_value(reply, answer);
            g_object_unref(answer);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    };

    if (!jsc_value_is_string(value)) {
        respond(tw::Error{"invalid IPC message: not a string"});
        return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    std::string text = raw != nullptr ? raw : "";
    g_free(raw);
    auto message = parse_message(text);
    if (!message.ok()) {
        respond(tw::Error{message.error()});
        return TRUE;
    }
    IpcMessage m = std::move(message).value();
    WebKitWebView* view = entry->view();
    if (m.token != entry->token || view == nullptr) {
        answer_once(m.cmd, respond)(tw::Error{foreign_sender_text(m.cmd)});
        return TRUE;
    }
    Sender sender;
    sender.window_label = entry->window_label;
    sender.webview_label = entry->window_label;
    const char* uri = webkit_web_view_get_uri(view);
    sender.url = uri != nullptr ? uri : "";
    entry->router->handle(sender, std::move(m), entry->page, std::move(respond));
    return TRUE;
}

class WebViewPage : public PageSink {
public:
    explicit WebViewPage(std::function<WebKitWebView*()> view) : view_(std::move(view)) {}

    void deliver(std::uint64_t channel, std::string message_json) override {
        run_script("window.__TIDEWICK__._deliver(" + std::to_string(channel) + "," + message_json + ")");
    }
    void emit(std::string event, std::string payload_json) override {
        std::string quoted;
        tw::json::append_quoted(quoted, event);
        run_script("window.__TIDEWICK__._emit(" + quoted + "," + payload_json + ")");
    }

private:
    void run_script(std::string call) {
        run_on_main([view_of = view_, call = std::move(call)]() {
            WebKitWebView* view = view_of();
            if (view == nullptr) return;
            const char* uri = webkit_web_view_get_uri(view);
            // Only the application's own page receives native messages.
            if (uri == nullptr || page_origin_of(uri).kind != context::OriginKind::Local) return;
            std::string script = "if (window.__TIDEWICK__) " + call + ";";
            webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
        });
    }

    std::function<WebKitWebView*()> view_;
};

}  // namespace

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
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(on_message), const_cast<IpcEntry*>(&entry));
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                           nullptr);
    return content;
}

std::shared_ptr<PageSink> make_web_view_page(std::function<WebKitWebView*()> view) {
    return std::make_shared<WebViewPage>(std::move(view));
}

}  // namespace tw::platform
