// Collecting the log records a test causes.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace tw::test_support {

// Collects every log record (Debug included) while it lives; the checks look at the records of
// one target.
class LogCapture {
public:
    explicit LogCapture(std::string_view target);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<log::Record> records() const;
    // A record of the target with this level and message (or message prefix).
    bool has(log::Level level, const std::string& message) const;
    bool has_prefix(log::Level level, const std::string& prefix) const;
    // The messages, one per line, for failure output.
    std::string dump() const;
    // Waits (up to the limit) until a record with this prefix arrives, whatever its target.
    bool wait_for_prefix(const std::string& prefix, int timeout_ms) const;

private:
    std::string target_;
    int id_;
    mutable std::mutex mutex_;
    std::vector<log::Record> records_;
};

}  // namespace tw::test_support
