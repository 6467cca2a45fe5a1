/*
 * Gives the notification tests a temporary home, recorders for console lines and shown
 * notifications, and a plain socket client for talking HTTP to a server on the loopback address.
 * The recorders append under a mutex and then signal a condition variable, on which their wait
 * functions block until enough has arrived or time runs out. The client connects in its
 * constructor, sends raw bytes and parses answers with Beast. A descriptor of -1 means that there
 * is no socket, and the client and port holder report failure that way instead of throwing.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

namespace tw::notification::testing {

namespace bhttp = boost::beast::http;

// ---- TempHome ----

TempHome::TempHome() : tw::test_support::TempHome("tw-notification") {
    fs::create_directories(path() / ".claude");
}

void TempHome::write_settings(std::string_view text) const {
    std::ofstream f(settings(), std::ios::binary | std::ios::trunc);
    f << text;
}

// A missing file gives an empty string, the same as an empty one.
std::string TempHome::read_settings() const {
    std::ifstream f(settings(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// ---- ConsoleRecorder ----

std::ostream& operator<<(std::ostream& os, const Line& line) {
    return os << (line.stream == Stream::Out ? "out: " : "err: ") << '"' << line.text << '"';
}

// Both callbacks hold a pointer to this recorder, so it must outlive every use of the returned
// Console.
Console ConsoleRecorder::console() {
    return Console{[this](std::string_view t) { add(Stream::Out, t); },
                   [this](std::string_view t) { add(Stream::Err, t); }};
}

void ConsoleRecorder::add(Stream s, std::string_view text) {
    {
        std::lock_guard lock(mutex_);
        lines_.push_back({s, std::string(text)});
    }
    // Signalled after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    cv_.notify_all();
}

std::vector<Line> ConsoleRecorder::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::size_t ConsoleRecorder::size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

std::vector<Line> ConsoleRecorder::since(std::size_t from) const {
    std::lock_guard lock(mutex_);
    if (from >= lines_.size()) return {};
    return {lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end()};
}

// The caller must hold mutex_; wait_for runs this in its predicate, where it is already locked. It
// counts matching lines, not occurrences, so a line that has the text twice counts once.
std::size_t ConsoleRecorder::count_locked(std::string_view text) const {
    std::size_t n = 0;
    for (const Line& l : lines_) {
        if (l.text.find(text) != std::string::npos) ++n;
    }
    return n;
}

std::size_t ConsoleRecorder::count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return count_locked(text);
}

bool ConsoleRecorder::wait_for(std::string_view text, std::chrono::milliseconds timeout, std::size_t times) const {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first wait, so lines recorded before the call count too.
    return cv_.wait_for(lock, timeout, [&] { return count_locked(text) >= times; });
}

// ---- RecordingNotifier ----

std::ostream& operator<<(std::ostream& os, const Shown& shown) {
    return os << "{\"" << shown.title << "\", \"" << shown.body << "\"}";
}

tw::Status RecordingNotifier::show(const std::string& title, const std::string& body) {
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(mutex_);
        if (++active_ > 1) overlapped_ = true;
        delay = delay_;
    }
    // The delay passes with the mutex free. Held, it would keep a second caller from getting in to
    // raise active_, and overlapping calls could not be detected.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::optional<std::string> failure;
    {
        std::lock_guard lock(mutex_);
        --active_;
        // The notification is recorded even when the call is about to report a failure. The
        // failure text is read after the delay, so one set while a call is sleeping still applies
        // to it.
        shown_.push_back({title, body});
        failure = failure_;
    }
    cv_.notify_all();
    if (failure) return tw::Error{*failure};
    return {};
}

std::vector<Shown> RecordingNotifier::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

bool RecordingNotifier::wait_for_count(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return shown_.size() >= n; });
}

void RecordingNotifier::fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
}

void RecordingNotifier::set_delay(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    delay_ = d;
}

bool RecordingNotifier::overlapped() const {
    std::lock_guard lock(mutex_);
    return overlapped_;
}

// ---- Response / Client ----

std::optional<std::string> Response::header(std::string_view name) const {
    // Names are compared without regard to case and the first match wins; count() tells whether a
    // header was repeated.
    for (const auto& [k, v] : headers) {
        if (boost::beast::iequals(k, boost::beast::string_view(name.data(), name.size()))) return v;
    }
    return std::nullopt;
}

std::size_t Response::count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& [k, v] : headers) {
        if (boost::beast::iequals(k, boost::beast::string_view(name.data(), name.size()))) ++n;
    }
    return n;
}

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

Client::Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in a = loopback(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // Without TCP_NODELAY the kernel may hold back a small write until earlier data is
    // acknowledged, which would blur tests that send a request in pieces.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Client::~Client() { close(); }

std::uint16_t Client::local_port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

void Client::send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the test process. A partial send goes round the loop with the rest.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the server has gone; the caller checks the answer
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::optional<Response> Client::read_response(std::chrono::milliseconds timeout, bool to_head) {
    if (fd_ < 0) return std::nullopt;
    bhttp::response_parser<bhttp::string_body> parser;
    // Eager parsing goes on into the body instead of stopping after the header. Skip is for
    // answers to HEAD, which may announce a length but carry no body.
    parser.eager(true);
    parser.skip(to_head);
    parser.body_limit(64 * 1024 * 1024);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (!pending_.empty()) {
            boost::system::error_code ec;
            const std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
            // Only the parsed bytes are dropped. Bytes of a following response stay in pending_
            // for the next call, so several answers can be read from one connection.
            pending_.erase(0, used);
            if (ec && ec != bhttp::error::need_more) return std::nullopt;
            if (parser.is_done()) break;
            if (used > 0 && !ec) continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check, which decides whether
        // to give up.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[16384];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The end of the stream completes a response that has no stated length, but only if
            // some of it has arrived; one cut short of its stated length gives nullopt.
            if (!parser.got_some()) return std::nullopt;
            boost::system::error_code ec;
            parser.put_eof(ec);
            if (!ec && parser.is_done()) break;
            return std::nullopt;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
    Response r;
    const auto& msg = parser.get();
    r.status = msg.result_int();
    for (const auto& field : msg) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    r.body = msg.body();
    return r;
}

// True means that the peer closed or reset the connection, or that there was no socket to begin
// with. Data that arrives meanwhile is read and thrown away, so read any expected answer first.
bool Client::wait_closed(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
    }
}

void Client::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Client::abort() {
    if (fd_ < 0) return;
    // Lingering for zero seconds makes close() drop unsent data and send a reset instead of the
    // normal end of stream.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

std::string raw_request(std::string_view method, std::string_view target, std::string_view body,
                        std::string_view extra_headers) {
    std::string r;
    r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    // Each extra header must bring its own line end, as in "X-A: 1\r\n", since the blank line that
    // ends the head follows directly.
    r.append(extra_headers);
    r.append("\r\n");
    r.append(body);
    return r;
}

std::optional<Response> round_trip(std::uint16_t port, std::string_view raw, std::chrono::milliseconds timeout) {
    Client c(port);
    if (!c.connected()) return std::nullopt;
    c.send(raw);
    return c.read_response(timeout);
}

// ---- PortHolder ----

PortHolder::PortHolder(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in a = loopback(port);
    // Nothing ever accepts here: the port is taken, and a client may connect through the backlog
    // but gets no answer. If the port cannot be had, fd_ goes back to -1.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

PortHolder::~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t thread_count() {
    std::size_t n = 0;
    // Linux lists one directory per thread here, the calling one included; the number is a
    // snapshot and may change at once.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

}  // namespace tw::notification::testing
