// The logging set-up of the application: standard output, the log file and the page, at level
// Info with UTC time stamps, on the core logging facade.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/log.hpp"
#include "core/result.hpp"

namespace tw::platform {

class PageSink;

inline constexpr std::uintmax_t kLogSizeLimit = 40'000;

// Prepares the log file once at start: creates its directory (with missing parents) and deletes
// the file when it is larger than `size_limit` bytes (a file of exactly that size stays and is
// appended to). Something other than a regular file at the path, and a symbolic link that leads
// nowhere (a loop, a target whose folder is missing), is left alone. The error names the step
// that failed.
tw::Status prepare_log_file(const std::filesystem::path& file, std::uintmax_t size_limit);

// The sink that sends every record to the page as the event "log://log" with the payload
// {"message": the formatted line, "level": 1 (error) .. 5 (trace)}.
tw::log::Sink page_sink(std::weak_ptr<PageSink> page);

// Payload of one "log://log" event.
std::string log_event_payload(const tw::log::Record& record);

// Installs the three targets, in this order: standard output, the log file (prepared as above,
// then opened for appending), the page. Sets the level to Info. When something other than a
// regular file (a FIFO, a directory, a device) or a symbolic link that leads nowhere stands where
// the log file belongs, standard error takes the log file's place, after one line there that says
// why. On any other error nothing is installed.
tw::Status install_logging(const std::filesystem::path& file, std::uintmax_t size_limit,
                           std::weak_ptr<PageSink> page);

}  // namespace tw::platform
