// The URL-opening service: the page asks the system's default handler to open an address that
// the capability's URL scope allows.
#include <memory>
#include <optional>
#include <string>

#include <gio/gio.h>

#include "core/env.hpp"
#include "platform/main_thread.hpp"
#include "platform/services/services.hpp"

namespace tw::platform::services {

void add_opener_service(App& app) {
    App* a = &app;
    app.services().add("opener|open_url", [a](ServiceCall& call) {
        auto url = tw::required_arg<std::string>(call.args, "url");
        auto with = tw::optional_arg<std::string>(call.args, "with");
        std::optional<std::string_view> with_view;
        if (with) with_view = *with;
        auto allowed = a->context().capability.check_url(url, with_view);
        if (!allowed.ok()) {
            call.respond(tw::Error{allowed.error()});
            return;
        }
        struct Pending {
            Respond respond;
            std::string url;
        };
        auto* pending = new Pending{call.respond, url};
        // The handler is a child process: it starts with the login shell's PATH. While that is
        // being imported the launch waits for it without holding the main thread, which goes on
        // answering the page; the launch itself runs on the main thread.
        tw::env::after_path_import([pending] {
            run_on_main([pending] {
                g_app_info_launch_default_for_uri_async(
                    pending->url.c_str(), nullptr, nullptr,
                    [](GObject*, GAsyncResult* result, gpointer data) {
                        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                        GError* error = nullptr;
                        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
                            p->respond(tw::ok_null());
                        } else {
                            std::string text = "Failed to open url " + p->url + ": " +
                                               (error != nullptr ? error->message : "unknown error");
                            g_clear_error(&error);
                            p->respond(tw::Error{text});
                        }
                    },
                    pending);
            });
        });
    });
}

}  // namespace tw::platform::services
