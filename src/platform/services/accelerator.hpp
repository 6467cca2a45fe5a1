// The global-shortcut service's accelerators, as the page writes them
// ("CommandOrControl+Shift+A"): modifiers joined with "+", the key last. On this desktop Command,
// Control and CommandOrControl all mean Ctrl.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tw::platform::services {

enum Modifier : unsigned {
    kShift = 1u << 0,
    kControl = 1u << 1,
    kAlt = 1u << 2,
    kSuper = 1u << 3,
};

struct Accelerator {
    unsigned modifiers = 0;
    std::string key;  // X keysym name of the key, e.g. "a", "F5", "space"
    friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// Modifier and key names are case-insensitive. Errors name the accelerator and the faulty part.
tw::Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace tw::platform::services
