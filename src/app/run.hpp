// The application's start: the only thing the process entry point calls.
#pragma once

#include <cstddef>
#include <functional>

#include "app/startup.hpp"
#include "platform/app.hpp"
#include "platform/context/context.hpp"

namespace tw::app {

// Knobs for the test harness; the application itself runs with the defaults.
struct RunOptions {
    std::function<tw::platform::context::Context()> build_context;  // empty: the compiled-in context
    std::size_t context_stack_size = kContextStackSize;
    std::function<void(tw::platform::App&)> on_page_loaded;  // after each load of the page
    std::function<void(tw::platform::App&)> on_page_committed;  // when each new document begins
    // Accept a WebDriver session driving the main web view (end-to-end tests). Never on unless
    // the program was started with the flag "--automation".
    bool automation = false;
};

// The options the program's command line selects: "--automation" turns automation on; every
// other argument is ignored, as the program has no other options.
RunOptions options_from_arguments(int argc, const char* const* argv);

// First claims the application identifier on the session bus: when another process holds it, asks
// that one to show its window and ends with 0 (101 when the request cannot be sent), before
// anything else happens. Otherwise imports PATH from the login shell, sets up the framework with its
// services, the setup hook and the command dispatcher, builds the context on the start-up thread,
// then runs the window's event loop. Ends the process: with the loop's exit code when the window
// is closed or Quit chosen, or with 101 (after a message on standard error) when the start-up
// fails. Without a usable session bus the program runs unchecked and says so on standard error.
[[noreturn]] void run(const RunOptions& options = {});

}  // namespace tw::app
