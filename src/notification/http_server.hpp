// The small HTTP/1.1 server under the hook receiver.
//
// The server's own thread accepts connections and parses each request's head; complete heads are
// queued, their bodies still unread, and handed out one at a time by next(). Whoever takes a
// request reads its body (if it wants it) and answers it. Requests keep the method token and the
// request target exactly as the client wrote them.
//
// Limits protect the receiver from hostile local clients: heads and bodies have a size cap (the
// trailer fields of a chunked body count against the head's), every read and write has a time-out,
// and the number of open connections is bounded. At that bound a new client takes the place of
// the connection that has waited longest for a request head (or is closing); only when every
// connection is busy with a request does it wait in the kernel's accept backlog.
//
// The server refuses by itself, and then closes the connection: a head that is not HTTP (400),
// a head that is too large (431), and a Transfer-Encoding other than a plain "chunked" (400). Nothing a client sends
// ends the server: faults inside a connection's handling end that connection only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tw::notification::http {

struct Limits {
    std::uint32_t head_bytes = 16 * 1024;          // request line, header and trailer fields
    std::uint64_t body_bytes = 1024 * 1024;        // decoded body
    std::chrono::milliseconds head_timeout{30'000};  // also the idle time of a kept-alive connection
    std::chrono::milliseconds body_timeout{10'000};
    std::chrono::milliseconds write_timeout{10'000};
    std::size_t max_connections = 64;
};

// An answer: status, the plain-text body and the headers beyond the framing ones. The server adds
// Content-Length, Date and Server.
struct Reply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct BodyRead {
    enum class Outcome { Ok, TooLarge, Failed };
    Outcome outcome = Outcome::Ok;
    std::string body;   // Ok: the raw bytes of the body
    std::string error;  // TooLarge / Failed: what went wrong
};

namespace detail {
class Connection;
}

// One queued request. Dropping it unanswered closes its connection.
class Request {
public:
    explicit Request(std::shared_ptr<detail::Connection> connection);
    Request(Request&&) noexcept;
    Request& operator=(Request&&) noexcept;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    ~Request();

    const std::string& method() const;  // the method token as received ("post" stays "post")
    const std::string& target() const;  // the request target as received
    // The peer's address and port ("127.0.0.1:40312"); nullopt when the connection has none.
    const std::optional<std::string>& peer() const;
    // The value of the first header field of that name (compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;

    // Reads the whole body (sending "100 Continue" first when the client asked for it). Blocks
    // the caller until the body is complete, the time-out passes or the connection fails. After
    // a failure the connection is closed once it is answered.
    BodyRead read_body();

    // Hands the answer to the connection and returns at once. A reply that cannot be written is
    // dropped. After an answer whose request body was not read whole, the connection is closed.
    // A reply to HEAD carries the headers only (its Content-Length still tells the body's size).
    void respond(const Reply& reply);

private:
    void release();  // closes the connection unless the request was answered

    std::shared_ptr<detail::Connection> connection_;
    std::string method_;
    std::string target_;
    std::optional<std::string> peer_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::optional<std::string> ready_body_;  // the body, when it came with the head
    bool answered_ = false;
};

// Requests handed out by next() must be dropped before the server is destroyed.
class Server {
public:
    explicit Server(Limits limits = {});
    ~Server();  // closes the listener and every connection, then joins the server's thread
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on address:port (port 0: any free port) and starts accepting. Fails with the
    // system's error text, e.g. "Address already in use (os error 98)". May be called again
    // after a failure.
    Status listen(const std::string& address, std::uint16_t port);
    std::uint16_t local_port() const;

    // The next queued request, in arrival order; blocks. nullopt once the stream of requests has
    // ended: accepting a connection failed (requests queued before that are still handed out)
    // or close() was called.
    std::optional<Request> next();

    // Stops accepting, closes every connection and ends the stream of requests. Thread-safe.
    void close();

    struct Impl;  // shared with the connections

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tw::notification::http
