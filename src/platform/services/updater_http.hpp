// The self-update service's HTTPS client (libcurl): GET only, HTTPS only, certificates verified,
// redirects followed only to HTTPS addresses, a size cap and time-outs, the body handed over in
// chunks as it arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tw::platform::services::updater::http {

struct Limits {
    std::uint64_t max_bytes = 0;  // the largest body accepted
    std::chrono::seconds connect_timeout{30};
    std::chrono::seconds stall_timeout{30};          // nothing received for this long: abandoned
    std::optional<std::chrono::seconds> total_timeout;  // the whole request, redirects included
    std::string extra_ca_file;                       // PEM file trusted besides the system's
    int max_redirects = 5;
    std::string user_agent;
};

// The final response's status line and length, before its body.
struct Head {
    long status = 0;
    std::optional<std::uint64_t> content_length;
};

// Handed the head of the final response once (also for an empty body), then each chunk of the
// body; an error from either abandons the request and becomes get()'s error.
struct Handlers {
    std::function<tw::Status(const Head&)> head;
    std::function<tw::Status(std::string_view chunk)> body;
};

// True when the text is an absolute "https://" address (scheme compared without regard to case).
bool is_https(std::string_view url);

// Performs the GET. Statuses other than 2xx reach the handlers like any other (after redirects);
// failures are described in words (certificate problems, time-outs, a connection that closed
// early with the number of bytes received, a redirect to a non-HTTPS address).
tw::Result<Head> get(const std::string& url, const Limits& limits, const Handlers& handlers);

}  // namespace tw::platform::services::updater::http
