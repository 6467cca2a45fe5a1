#include "notification/notifier.hpp"

#include <cstring>
#include <mutex>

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
        NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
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
