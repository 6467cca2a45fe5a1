#include "platform/single_instance.hpp"

#include <gio/gio.h>

#include <utility>

namespace tw::platform {

struct SingleInstance::Impl {
    GApplication* app = nullptr;
    Role role = Role::alone;
    std::string reason;
    std::function<void()> handler;

    static void on_activate(GApplication*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        if (impl->handler) impl->handler();
    }
};

SingleInstance::SingleInstance(const std::string& identifier) : impl_(std::make_unique<Impl>()) {
    if (!g_application_id_is_valid(identifier.c_str())) {
        impl_->reason = "the application identifier " + identifier + " is not a valid bus name";
        return;
    }
    impl_->app = g_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(impl_->app, "activate", G_CALLBACK(Impl::on_activate), impl_.get());
    GError* error = nullptr;
    // Owns the name, or finds its owner; the exported object is served by the default main
    // context, which the window's event loop runs.
    if (!g_application_register(impl_->app, nullptr, &error)) {
        impl_->reason = std::string("failed to register on the session bus: ") +
                        (error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
        return;
    }
    impl_->role = g_application_get_is_remote(impl_->app) ? Role::secondary : Role::primary;
}

SingleInstance::~SingleInstance() {
    if (impl_->app != nullptr) g_object_unref(impl_->app);
}

SingleInstance::Role SingleInstance::role() const { return impl_->role; }
const std::string& SingleInstance::reason() const { return impl_->reason; }

void SingleInstance::on_activate(std::function<void()> handler) { impl_->handler = std::move(handler); }

tw::Status SingleInstance::activate_primary() {
    if (impl_->role != Role::secondary) return tw::Error{"no other instance to activate"};
    // In a remote instance this sends the Activate call without waiting for its answer.
    g_application_activate(impl_->app);
    GDBusConnection* bus = g_application_get_dbus_connection(impl_->app);
    if (bus == nullptr) return tw::Error{"failed to reach the running instance: no session bus connection"};
    GError* error = nullptr;
    if (!g_dbus_connection_flush_sync(bus, nullptr, &error)) {
        std::string text = std::string("failed to send the activation to the running instance: ") +
                           (error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
        return tw::Error{text};
    }
    return {};
}

}  // namespace tw::platform
