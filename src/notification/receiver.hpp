// The hook receiver: a loopback HTTP endpoint at "/tidewick" that turns Claude Code's hook calls
// into desktop notifications titled "Claude Code". Calls that a browser marks as sent by a web
// page (an Origin or Sec-Fetch-Site header) are refused with 403.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "notification/console.hpp"
#include "notification/http_server.hpp"
#include "notification/notifier.hpp"

namespace tw::notification {

// The receiver's bound port; 0 until a port is bound, and never reset afterwards.
extern std::atomic<std::uint16_t> NOTIFICATION_PORT;

// Starts the receiver on a thread of its own and returns at once. It listens on 127.0.0.1 at the
// first free port of 58721..58725, publishes the port in NOTIFICATION_PORT, re-points the hook
// entries when the port is not 58721 (unless `keep_hooks` says why not, see ReceiverOptions), and
// serves for the rest of the process's life. Throws std::system_error when the thread cannot be
// created.
void start_notification_server(std::shared_ptr<DesktopNotifier> notifier, std::string keep_hooks = {});

// ---- the same receiver with its surroundings chosen by the caller (tests, benchmarks) ----

struct ReceiverOptions {
    // Tried in order; 0 asks the system for any free port.
    std::vector<std::uint16_t> ports{58721, 58722, 58723, 58724, 58725};
    // Where the bound port is published.
    std::atomic<std::uint16_t>* published_port = &NOTIFICATION_PORT;
    // Re-points the hook entries when the bound port is not 58721; empty: update_hooks_port.
    std::function<tw::Status(std::uint16_t)> update_hooks;
    // Not empty: the hook entries stay as they are whatever port is bound, and this says why on
    // the console (a start that may not be the only instance must not take the hooks from the
    // one that runs).
    std::string keep_hooks;
    Console console = Console::standard();
    http::Limits limits;
};

// A running receiver that can be stopped (the production receiver never stops).
class ReceiverHandle {
public:
    ~ReceiverHandle();  // stop()
    // Blocks until binding is over and the receiver is about to serve (the hook entries are
    // re-pointed by then); returns the bound port, or 0 when every port failed.
    std::uint16_t wait_ready();
    // Closes the server, drops queued requests and joins the receiver's thread.
    void stop();

    struct State;
    explicit ReceiverHandle(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state_;
};

std::unique_ptr<ReceiverHandle> start_receiver(std::shared_ptr<DesktopNotifier> notifier,
                                               ReceiverOptions options = {});

}  // namespace tw::notification
