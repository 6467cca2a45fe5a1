// Helpers shared by the router's tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tw::ccr::testing {

// Polls the condition every 50 ms until it holds or the time is up; answers its last value.
inline bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

}  // namespace tw::ccr::testing
