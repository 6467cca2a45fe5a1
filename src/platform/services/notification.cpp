// The notification service: the page shows desktop notifications, through its own calls or
// through the replacement of the web view's Notification object that this service injects.
#include <memory>
#include <string>
#include <utility>

#include "core/runtime.hpp"
#include "platform/scripts.hpp"
#include "platform/services/services.hpp"

namespace tw::platform::services {

void add_notification_service(App& app, ShowNotification show) {
    app.add_page_script(std::string(scripts::notification));
    // Desktop notifications need no permission here; the page's questions are answered as such.
    app.services().add_sync("notification|is_permission_granted",
                            [](const ServiceCall&) { return tw::ok_bool(true); });
    app.services().add_sync("notification|request_permission",
                            [](const ServiceCall&) { return tw::ok_text("granted"); });
    auto shared = std::make_shared<ShowNotification>(std::move(show));
    app.services().add("notification|notify", [shared](ServiceCall& call) {
        auto title = tw::required_arg<std::string>(call.args, "title");
        auto body = tw::optional_arg<std::string>(call.args, "body").value_or("");
        Respond respond = call.respond;
        tw::runtime::spawn([shared, title, body, respond]() {
            tw::Status st = (*shared)(title, body);
            if (st.ok()) respond(tw::ok_null());
            else respond(tw::Error{"failed to show the notification: " + st.error()});
        });
    });
}

}  // namespace tw::platform::services
