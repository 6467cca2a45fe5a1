/*
 * Fetches one HTTPS resource with libcurl, streaming it to the caller's handlers. get() follows
 * redirects itself, one request per hop on one reused handle, with a fresh Transfer for each hop
 * that the libcurl callbacks fill. on_header() and on_body() both lead to begin_body(), which runs
 * once per hop, sorts redirects from final responses and shows the head to the caller before any
 * body byte. A callback that stops a transfer stores the reason in Transfer::failure, which get()
 * reports ahead of libcurl's own error code.
 */
#include "platform/services/updater_http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace tw::platform::services::updater::http {

namespace {

void init_curl() {
    // An exception thrown inside call_once() leaves the flag unset, so a failed initialisation is
    // tried again by the next request.
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw std::runtime_error("libcurl could not be initialised");
        }
    });
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// What one request (one hop of a redirect chain) has seen so far.
struct Transfer {
    CURL* handle = nullptr;
    const Limits* limits = nullptr;
    const Handlers* handlers = nullptr;
    bool started = false;    // the first body chunk (or the end) has been seen
    bool redirect = false;   // a 3xx with a Location: its body is dropped
    bool location = false;   // the current response's head has a Location header
    Head head;
    // Bytes of a final response's body; describe() reports the count when the connection closes
    // early.
    std::uint64_t received = 0;
    std::optional<tw::Error> failure;  // why the transfer was abandoned from a callback
};

std::string limit_text(std::uint64_t bytes) {
    return "the limit of " + std::to_string(bytes) + " bytes";
}

// Called once the final response's head is known (at the end of its head, or at the latest with
// its first body byte or its end); false abandons the transfer.
bool begin_body(Transfer& t) {
    t.started = true;
    long status = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    // A 3xx without a Location cannot be followed, so it goes to the head handler as a final
    // response. A followed one returns before the handler, so callers do not see the hops.
    if (status >= 300 && status < 400 && t.location) {
        t.redirect = true;
        return true;
    }
    t.head.status = status;
    // Stays -1 when the server sends no length; content_length then remains empty and on_body()'s
    // count alone enforces the limit.
    curl_off_t length = -1;
    curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) t.head.content_length = static_cast<std::uint64_t>(length);
    if (t.handlers->head) {
        auto st = t.handlers->head(t.head);
        if (!st.ok()) {
            t.failure = std::move(st).take_error();
            return false;
        }
    }
    if (t.head.content_length && *t.head.content_length > t.limits->max_bytes) {
        t.failure = tw::Error{"the server announced " + std::to_string(*t.head.content_length) +
                              " bytes, more than " + limit_text(t.limits->max_bytes)};
        return false;
    }
    return true;
}

// The blank line that ends a response's head: the head of the final response (not of an interim
// 1xx one) goes to the handlers at once, before any of the body has arrived.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) t.location = false;  // a new response's head begins
    constexpr std::string_view location = "location:";
    if (line.size() >= location.size() &&
        std::equal(location.begin(), location.end(), line.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
        t.location = true;
    }
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
        // A 100 or 103 head also ends with a blank line and is passed over. Returning 0 for a line
        // that has at least one byte makes libcurl abort.
        if (status >= 200 && !t.started && !begin_body(t)) return 0;
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (!t.started && !begin_body(t)) return CURL_WRITEFUNC_ERROR;
    // Claiming the bytes as handled lets libcurl finish the response normally while the redirect's
    // body is dropped.
    if (t.redirect) return n;
    t.received += n;
    // Tested before the handler is called, so it is never given bytes beyond max_bytes; exactly
    // max_bytes is still accepted.
    if (t.received > t.limits->max_bytes) {
        t.failure = tw::Error{"the response is larger than " + limit_text(t.limits->max_bytes)};
        return CURL_WRITEFUNC_ERROR;
    }
    if (t.handlers->body) {
        auto st = t.handlers->body(std::string_view(data, n));
        if (!st.ok()) {
            t.failure = std::move(st).take_error();
            return CURL_WRITEFUNC_ERROR;
        }
    }
    return n;
}

// The part between the scheme and the next slash, question mark or hash, so a port stays in the
// message.
std::string host_of(std::string_view url) {
    auto rest = url.substr(std::min(url.size(), url.find("://") + 3));
    return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

std::string describe(CURLcode rc, const char* errbuf, const Transfer& t, const Limits& limits,
                     const std::string& url) {
    const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
        // libcurl uses one code for both time-outs; the words "too slow" in its message mark the
        // low-speed abort that get() sets up with stall_timeout.
        if (detail.find("too slow") != std::string::npos) {
            return "no data arrived from " + host_of(url) + " for " +
                   std::to_string(limits.stall_timeout.count()) + " s";
        }
        return "timed out: " + detail;
    case CURLE_PARTIAL_FILE:
        return "the connection closed after " + std::to_string(t.received) + " of " +
               (t.head.content_length ? std::to_string(*t.head.content_length) : std::string("?")) +
               " bytes";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
        return "the certificate of " + host_of(url) + " is not trusted: " + detail;
    case CURLE_FILESIZE_EXCEEDED:
        return "the server announced more than " + limit_text(limits.max_bytes);
    case CURLE_UNSUPPORTED_PROTOCOL:
        return "only HTTPS addresses are fetched: " + detail;
    default:
        return "could not fetch " + url + ": " + detail;
    }
}

}  // namespace

bool is_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    // Refuses the bare scheme with nothing after it, and makes the indexing below valid.
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    }
    return true;
}

tw::Result<Head> get(const std::string& first_url, const Limits& limits, const Handlers& handlers) {
    init_curl();
    if (!is_https(first_url)) return tw::Error{"not an HTTPS address: " + first_url};
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return tw::Error{"could not fetch " + first_url + ": libcurl has no handle to give"};
    CURL* h = easy.get();
    char errbuf[CURL_ERROR_SIZE];

    // Keeps libcurl from using signals, which would affect the whole process when requests run on
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, after checking the scheme
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!limits.extra_ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, limits.extra_ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count() * 1000));
    // Less than 1 byte per second over stall_timeout seconds counts as a stall.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 64L * 1024);
    if (!limits.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, limits.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);

    // One deadline spans the whole redirect chain: with a 60 s limit, a first hop of 45 s leaves
    // 15 s for the rest.
    const auto deadline = limits.total_timeout
                              ? std::optional(std::chrono::steady_clock::now() + *limits.total_timeout)
                              : std::nullopt;
    std::string url = first_url;
    // The first request is not a redirect, hence <=: a max_redirects of 2 allows three requests.
    for (int hop = 0; hop <= limits.max_redirects; ++hop) {
        Transfer t;
        t.handle = h;
        t.limits = &limits;
        t.handlers = &handlers;
        errbuf[0] = '\0';
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return tw::Error{"timed out after " + std::to_string(limits.total_timeout->count()) + " s"};
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        }
        const CURLcode rc = curl_easy_perform(h);
        // Comes first because a callback's abort also shows up in rc, as a general write error
        // without the cause.
        if (t.failure) return *std::move(t.failure);
        if (rc != CURLE_OK) return tw::Error{describe(rc, errbuf, t, limits, url)};
        if (!t.started && !begin_body(t)) return *std::move(t.failure);
        if (!t.redirect) return t.head;

        // libcurl gives the Location already resolved to an absolute address, in memory that
        // belongs to the handle, so it is copied before the next request. A null result becomes an
        // empty string and fails the HTTPS test.
        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        const std::string next = location != nullptr ? location : "";
        if (!is_https(next)) {
            return tw::Error{"the server redirected to an address that is not HTTPS: " + next};
        }
        url = next;
    }
    return tw::Error{"more than " + std::to_string(limits.max_redirects) + " redirects from " + first_url};
}

}  // namespace tw::platform::services::updater::http
