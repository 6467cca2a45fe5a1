/*
 * A capture registers a sink with the global log, and the sink appends each record to a list
 * guarded by a mutex. Queries work on a copy of that list, so logging threads can keep appending
 * meanwhile. The log level is global too: it is lowered for the capture and set to Info at its
 * end, whatever it was before.
 */
#include "test_support/log_capture.hpp"

#include <chrono>
#include <thread>

namespace tw::test_support {

LogCapture::LogCapture(std::string_view target) : target_(target) {
    log::set_max_level(log::Level::Debug);
    // The sink keeps a pointer to this object, so it has to be removed before the members it uses
    // are destroyed.
    id_ = log::add_sink([this](const log::Record& record) {
        std::lock_guard<std::mutex> guard(mutex_);
        records_.push_back(record);
    });
}

LogCapture::~LogCapture() {
    log::remove_sink(id_);
    log::set_max_level(log::Level::Info);
}

std::vector<log::Record> LogCapture::records() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return records_;
}

bool LogCapture::has(log::Level level, const std::string& message) const {
    for (const auto& r : records()) {
        if (r.level == level && r.target == target_ && r.message == message) return true;
    }
    return false;
}

bool LogCapture::has_prefix(log::Level level, const std::string& prefix) const {
    for (const auto& r : records()) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        if (r.level == level && r.target == target_ && r.message.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

std::string LogCapture::dump() const {
    std::string out;
    for (const auto& r : records()) {
        out += std::string(log::level_name(r.level)) + " " + r.target + " " + r.message + "\n";
    }
    return out;
}

bool LogCapture::wait_for_prefix(const std::string& prefix, int timeout_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        // Each round scans from the first record, so one that arrived before the call counts as
        // well.
        for (const auto& r : records()) {
            if (r.message.rfind(prefix, 0) == 0) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace tw::test_support
