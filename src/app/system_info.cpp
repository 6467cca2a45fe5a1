/*
 * Answers two queries that ignore their arguments: one from a compile-time constant, the other
 * from the receiver's port, loaded anew on each call.
 */
#include "app/system_info.hpp"

#include <cstdint>
#include <string>

#include "notification/receiver.hpp"

namespace tw::app {

tw::CommandResult get_simple_system_info(const tw::CommandArgs& /*args*/) {
    return tw::ok_text(kOsName);
}

tw::CommandResult get_notification_port(const tw::CommandArgs& /*args*/) {
    const std::uint16_t port = tw::notification::NOTIFICATION_PORT.load();
    return tw::CommandResult(std::to_string(port));
}

}  // namespace tw::app
