#include "notification/notifier.hpp"

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include <libnotify/notify.h>

#include "core/text.hpp"

namespace tw::notification {

namespace {

// libnotify keeps process-wide state (its application name and its bus connection), so every
// notifier shares one lock.
std::mutex& libnotify_mutex() {
    static std::mutex m;
    return m;
}

// Whether the notification server reads markup in the body; when it cannot be asked, it is taken
// to read it, so that markup in a text never takes effect.
bool server_reads_body_markup() {
    GList* caps = notify_get_server_caps();
    bool markup = caps == nullptr;
    for (GList* c = caps; c != nullptr; c = c->next) {
        if (c->data != nullptr && std::strcmp(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
    }
    g_list_free_full(caps, g_free);
    return markup;
}

// The body as the server must receive it to show the text exactly as given. A server that reads
// markup gets "&", "<", ">" and double quotes as entities. An apostrophe stays as it is: it needs
// no escape in text, and some servers understand only a few named entities (GLib writes it as
// "&apos;" or, in older versions, "&#39;").
std::string body_for_server(const std::string& body) {
    if (!server_reads_body_markup()) return body;
    gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    std::string_view rest(escaped);
    std::string text;
    text.reserve(rest.size());
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        text.append(rest.substr(0, amp));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp);
        if (rest.starts_with("&apos;") || rest.starts_with("&#39;")) {
            text.push_back('\'');
            rest.remove_prefix(rest[1] == 'a' ? 6 : 5);
        } else {
            text.push_back('&');
            rest.remove_prefix(1);
        }
    }
    g_free(escaped);
    return text;
}

class LibnotifyNotifier final : public DesktopNotifier {
public:
    explicit LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

    tw::Status show(const std::string& title, const std::string& body) override {
        // D-Bus strings must be UTF-8; GLib would refuse other bytes with a critical warning.
        if (!tw::text::is_valid_utf8(title) || !tw::text::is_valid_utf8(body)) {
            return tw::Error{"notification text is not valid UTF-8"};
        }
        std::lock_guard lock(libnotify_mutex());
        if (!notify_is_initted()) {
            if (!notify_init(app_name_.c_str())) return tw::Error{"could not initialise libnotify"};
        } else {
            const char* current = notify_get_app_name();
            if (current == nullptr || app_name_ != current) notify_set_app_name(app_name_.c_str());
        }
        // The title is plain text to every server; only the body may carry markup.
        const std::string shown_body = body_for_server(body);
        NotifyNotification* n = notify_notification_new(title.c_str(), shown_body.c_str(), nullptr);
        if (n == nullptr) return tw::Error{"could not create the notification"};
        GError* error = nullptr;
        const gboolean shown = notify_notification_show(n, &error);
        g_object_unref(n);
        if (!shown) {
            std::string text = error != nullptr && error->message != nullptr ? error->message
                                                                             : "the notification service refused it";
            if (error != nullptr) g_error_free(error);
            return tw::Error{std::move(text)};
        }
        return {};
    }

private:
    std::string app_name_;
};

}  // namespace

std::shared_ptr<DesktopNotifier> make_libnotify_notifier(std::string app_name) {
    return std::make_shared<LibnotifyNotifier>(std::move(app_name));
}

}  // namespace tw::notification
