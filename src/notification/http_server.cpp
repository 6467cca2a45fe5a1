#include "notification/http_server.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/text.hpp"

namespace tw::notification::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

using Clock = std::chrono::steady_clock;

// How long a connection that is being closed keeps reading (and discarding) what the client still
// sends, so that the client sees our reply instead of a reset; and how much it reads at most.
constexpr std::chrono::milliseconds kLingerTime{2'000};
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
// The most taken from the socket in one read.
constexpr std::size_t kReadSize = 64 * 1024;

std::string error_text(const error_code& ec) {
    if (ec.category() == boost::system::system_category()) return tw::text::os_error(ec.value());
    return ec.message();
}

// RFC 7231 date ("Sun, 06 Nov 1994 08:49:37 GMT"), independent of the process locale.
std::string http_date() {
    static constexpr std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// A request that names a transfer coding must name "chunked" alone, in a single field: with any
// other coding the end of the body would be unknown (the library would take the body as empty and
// the rest of it as the next request).
bool transfer_coding_accepted(const bhttp::request<bhttp::string_body>& req) {
    const auto [first, last] = req.equal_range(bhttp::field::transfer_encoding);
    if (first == last) return true;
    return std::next(first) == last && beast::iequals(first->value(), "chunked");
}

}  // namespace

namespace detail {
class Connection;
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    explicit Impl(Limits l) : limits(l) {}

    Limits limits;
    asio::io_context ioc{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;

    // Used on the server's thread only.
    tcp::acceptor acceptor{ioc};
    bool accepting = false;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::weak_ptr<detail::Connection>> connections;

    std::atomic<std::uint16_t> port{0};
    std::atomic<bool> closed{false};

    // The queue of requests whose head has arrived.
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::shared_ptr<detail::Connection>> queue;
    bool ended = false;

    // Starts accepting unless an accept is pending or the cap holds with no connection to give
    // way; called again whenever a connection closes or becomes idle.
    void accept();
    void on_accept(error_code ec, tcp::socket socket);
    // The connection that has been idle longest (waiting for a head, or closing), if any.
    std::shared_ptr<detail::Connection> oldest_idle();

    // Server's thread. Returns false when the stream has ended and the request was not queued.
    bool enqueue(std::shared_ptr<detail::Connection> c) {
        {
            std::lock_guard lock(mutex);
            if (ended) return false;
            queue.push_back(std::move(c));
        }
        cv.notify_one();
        return true;
    }
    // Ends the stream; returns the requests still queued when discard is set.
    std::deque<std::shared_ptr<detail::Connection>> end_stream(bool discard) {
        std::deque<std::shared_ptr<detail::Connection>> dropped;
        {
            std::lock_guard lock(mutex);
            ended = true;
            if (discard) dropped.swap(queue);
        }
        cv.notify_all();
        return dropped;
    }
    void close_all();
    void connection_closed(std::uint64_t id) {
        connections.erase(id);
        accept();  // resume accepting if the cap had paused it
    }
};

namespace detail {

// One client connection. Everything here runs on the server's thread. Each step that the event
// loop calls runs guarded: whatever it throws closes this connection and goes no further.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<Server::Impl> server, tcp::socket socket, std::uint64_t id)
        : server_(std::move(server)), id_(id), socket_(std::move(socket)), timer_(server_->ioc) {
        buffer_.max_size(server_->limits.head_bytes);
        error_code ec;
        auto ep = socket_.remote_endpoint(ec);
        if (!ec) {
            const std::string addr = ep.address().to_string();
            peer_ = (ep.address().is_v6() ? "[" + addr + "]" : addr) + ":" + std::to_string(ep.port());
        }
    }

    template <class Step>
    void guarded(Step&& step) noexcept {
        try {
            step();
        } catch (...) {
            close();
        }
    }

    // Waits for the next request head; the connection is idle until it is complete.
    void read_head() {
        if (phase_ == Phase::Closed) return;
        phase_ = Phase::Head;
        idle_since_ = Clock::now();
        must_close_ = false;
        fault_.clear();
        consumed_ = 0;
        parser_.emplace();
        parser_->header_limit(server_->limits.head_bytes);
        // The body's size is checked when the body is read; the head must not be refused for it.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        arm(server_->limits.head_timeout);
        parse(false, [self = shared_from_this()](error_code ec) { self->on_head(ec); });
        server_->accept();  // an idle connection can make room for a client waiting at the cap
    }

    void start_body(std::function<void(BodyRead)> done) {
        if (phase_ == Phase::Closed || !parser_) return done({BodyRead::Outcome::Failed, {}, "connection closed"});
        auto& p = *parser_;
        if (p.is_done()) return done({BodyRead::Outcome::Ok, std::move(p.get().body()), {}});
        const std::uint64_t cap = server_->limits.body_bytes;
        if (auto length = p.content_length(); length && *length > cap) {
            return done({BodyRead::Outcome::TooLarge, {},
                         "body of " + std::to_string(*length) + " bytes exceeds the limit of " +
                             std::to_string(cap) + " bytes"});
        }
        p.body_limit(cap);
        if (beast::iequals(p.get()[bhttp::field::expect], "100-continue")) {
            auto interim = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_,
                                                                                p.get().version());
            arm(server_->limits.write_timeout);
            bhttp::async_write(socket_, *interim,
                               [self = shared_from_this(), interim, done = std::move(done)](error_code ec,
                                                                                            std::size_t) mutable {
                                   self->guarded([&] {
                                       self->disarm();
                                       if (ec) {
                                           self->must_close_ = true;
                                           return done({BodyRead::Outcome::Failed, {}, error_text(ec)});
                                       }
                                       self->read_rest(std::move(done));
                                   });
                               });
            return;
        }
        read_rest(std::move(done));
    }

    void send(Reply reply) {
        if (phase_ == Phase::Closed) return;
        phase_ = Phase::Reply;
        auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
        const bool have_request = parser_.has_value() && parser_->is_header_done();
        res->version(have_request ? parser_->get().version() : 11);
        res->result(reply.status);
        for (auto& [name, value] : reply.headers) res->insert(name, value);
        res->set(bhttp::field::date, http_date());
        res->set(bhttp::field::server, "tidewick");
        res->body() = std::move(reply.body);
        // Reuse the connection only when the request was read whole and nothing went wrong.
        const bool keep = have_request && parser_->is_done() && parser_->get().keep_alive() && !must_close_ &&
                          !server_->closed.load();
        res->keep_alive(keep);
        res->prepare_payload();
        // A reply to HEAD tells the body's length but sends no body: the client reads none.
        if (have_request && method_ == "HEAD") res->body().clear();
        arm(server_->limits.write_timeout);
        bhttp::async_write(socket_, *res, [self = shared_from_this(), res, keep](error_code ec, std::size_t) {
            self->guarded([&] {
                if (self->phase_ == Phase::Closed) return;
                self->disarm();
                if (ec) return self->close();  // the caller has gone: the reply is dropped
                if (keep) {
                    self->read_head();
                } else {
                    self->linger();
                }
            });
        });
    }

    void close() noexcept {
        if (phase_ == Phase::Closed) return;
        phase_ = Phase::Closed;
        ++timer_generation_;
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        try {
            timer_.cancel();
            server_->connection_closed(id_);
        } catch (...) {
            // Nothing more to release; the server resumes accepting with the next connection.
        }
    }

    // Whether the connection may give way to a new one at the cap: it waits for a request head,
    // or it is closing. Since when it has been so.
    bool idle() const { return phase_ == Phase::Head || phase_ == Phase::Linger; }
    Clock::time_point idle_since() const { return idle_since_; }

    // The body parsed along with the head, if any; handed to the request once.
    std::optional<std::string> take_ready_body() { return std::exchange(ready_body_, std::nullopt); }

    const std::string& method() const { return method_; }
    const std::string& target() const { return target_; }
    const std::optional<std::string>& peer() const { return peer_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    asio::io_context& ioc() { return server_->ioc; }

private:
    enum class Phase { Head, Request, Reply, Linger, Closed };
    using ReadDone = std::function<void(error_code)>;

    // Time-outs cancel the pending operation and leave the socket open, so that a reply can
    // still be written after a read timed out. A stale expiry (one whose time-out was replaced
    // or withdrawn before its handler ran) does nothing.
    void arm(std::chrono::milliseconds limit) {
        timed_out_ = false;
        const std::uint64_t generation = ++timer_generation_;
        timer_.expires_after(limit);
        timer_.async_wait([weak = weak_from_this(), generation](error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->timer_generation_ != generation) return;
            self->timed_out_ = true;
            error_code ignored;
            self->socket_.cancel(ignored);
        });
    }
    void disarm() {
        ++timer_generation_;
        timer_.cancel();
    }

    bool parsed(bool whole) const { return whole ? parser_->is_done() : parser_->is_header_done(); }

    // Feeds the parser from the buffer, reading from the socket whenever it needs more, until the
    // head (whole: the whole request) is parsed or something fails. The buffer holds at most the
    // head limit, so what the parser has to see at once (the head, a chunk line, the trailer
    // fields) cannot grow beyond it.
    void parse(bool whole, ReadDone done) {
        while (!parsed(whole)) {
            if (buffer_.size() > 0) {
                error_code ec;
                std::size_t used = 0;
                try {
                    used = parser_->put(buffer_.data(), ec);
                } catch (const std::length_error& e) {
                    // The library stores no field name or value beyond 64 KiB; it throws instead.
                    fault_ = e.what();
                    return done(bhttp::error::header_limit);
                }
                buffer_.consume(used);
                consumed_ += used;
                if (!ec && used > 0) continue;
                if (ec && ec != bhttp::error::need_more) return done(ec);
            }
            if (buffer_.size() >= buffer_.max_size()) return done(bhttp::error::buffer_overflow);
            const std::size_t room = std::min(buffer_.max_size() - buffer_.size(), kReadSize);
            socket_.async_read_some(buffer_.prepare(room), [self = shared_from_this(), whole, done = std::move(done)](
                                                               error_code ec, std::size_t n) mutable {
                self->guarded([&] { self->on_read(ec, n, whole, std::move(done)); });
            });
            return;
        }
        done({});
    }

    void on_read(error_code ec, std::size_t n, bool whole, ReadDone done) {
        if (phase_ == Phase::Closed) return done(asio::error::operation_aborted);
        buffer_.commit(n);
        if (ec == asio::error::operation_aborted && timed_out_) return done(asio::error::timed_out);
        if (ec == asio::error::eof) {
            if (!parser_->got_some()) return done(bhttp::error::end_of_stream);
            error_code at_end;
            parser_->put_eof(at_end);
            if (!at_end && parsed(whole)) return done({});
            return done(at_end ? at_end : error_code(bhttp::error::partial_message));
        }
        if (ec) return done(ec);
        parse(whole, std::move(done));
    }

    void on_head(error_code ec) {
        if (phase_ == Phase::Closed) return;
        disarm();
        if (ec) {
            if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
                return refuse(431, "Request Header Fields Too Large");
            }
            const bool http_fault = ec.category() == error_code(bhttp::error::bad_target).category();
            if (http_fault && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
                return refuse(400, "Bad Request");  // a head that is not HTTP
            }
            return close();  // the client went away, or stayed silent too long
        }
        const auto& req = parser_->get();
        if (!transfer_coding_accepted(req)) return refuse(400, "Bad Request");
        phase_ = Phase::Request;
        head_bytes_ = consumed_;
        method_ = std::string(req.method_string());
        target_ = std::string(req.target());
        headers_.clear();
        for (const auto& field : req) headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
        take_buffered_body();
        if (!server_->enqueue(shared_from_this())) close();
    }

    // A small body usually arrives together with its head. When all of it is already buffered
    // (and the client is not waiting for "100 Continue"), it is parsed here, without reading
    // from the socket, so that whoever takes the request has it at once.
    void take_buffered_body() {
        ready_body_.reset();
        auto& p = *parser_;
        if (!p.is_done()) {
            const auto length = p.content_length();
            if (!length || *length > server_->limits.body_bytes || buffer_.size() < *length ||
                beast::iequals(p.get()[bhttp::field::expect], "100-continue")) {
                return;
            }
            p.body_limit(server_->limits.body_bytes);
            p.eager(true);
            error_code ec;
            const std::size_t used = p.put(buffer_.data(), ec);
            if (ec || !p.is_done()) return;  // left to the regular read, which reports it
            buffer_.consume(used);
        }
        ready_body_ = std::move(p.get().body());
    }

    // An answer from the server itself to a request it cannot hand on; the connection then closes.
    void refuse(unsigned status, std::string body) {
        Reply r;
        r.status = status;
        r.headers = {{"Content-Type", "text/plain; charset=UTF-8"}, {"Access-Control-Allow-Origin", "*"}};
        r.body = std::move(body);
        parser_.reset();
        send(std::move(r));
    }

    // Bytes of the trailer fields: the fields the parser added after the head.
    std::size_t trailer_bytes() const {
        std::size_t bytes = 0;
        std::size_t index = 0;
        for (const auto& field : parser_->get()) {
            if (index++ < headers_.size()) continue;
            bytes += field.name_string().size() + field.value().size() + 4;  // ": " and CRLF
        }
        return bytes;
    }

    void read_rest(std::function<void(BodyRead)> done) {
        arm(server_->limits.body_timeout);
        parser_->eager(true);
        parse(true, [self = shared_from_this(), done = std::move(done)](error_code ec) {
            self->disarm();
            BodyRead read = self->body_outcome(ec);
            if (read.outcome != BodyRead::Outcome::Ok) self->must_close_ = true;
            done(std::move(read));
        });
    }

    BodyRead body_outcome(error_code ec) {
        const Limits& limits = server_->limits;
        const auto failed = [](std::string text) { return BodyRead{BodyRead::Outcome::Failed, {}, std::move(text)}; };
        if (ec == bhttp::error::body_limit) {
            return {BodyRead::Outcome::TooLarge, {},
                    "body exceeds the limit of " + std::to_string(limits.body_bytes) + " bytes"};
        }
        if (ec == asio::error::timed_out) {
            return failed("the body was not complete within " + std::to_string(limits.body_timeout.count()) + " ms");
        }
        if (ec == bhttp::error::buffer_overflow) {
            return failed("the chunked framing exceeds the head limit of " + std::to_string(limits.head_bytes) +
                          " bytes");
        }
        if (ec == bhttp::error::header_limit && !fault_.empty()) return failed(fault_);
        if (ec) return failed(error_text(ec));
        if (head_bytes_ + trailer_bytes() > limits.head_bytes) {
            return failed("the head and trailer fields exceed the head limit of " + std::to_string(limits.head_bytes) +
                          " bytes");
        }
        return {BodyRead::Outcome::Ok, std::move(parser_->get().body()), {}};
    }

    // Half-closes the connection and discards what the client still sends, for a short while,
    // so that a client still busy sending sees our reply rather than a reset.
    void linger() {
        if (phase_ == Phase::Closed) return;
        phase_ = Phase::Linger;
        idle_since_ = Clock::now();
        error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        linger_left_ = kLingerBytes;
        arm(kLingerTime);
        drain();
        server_->accept();  // a closing connection can make room for a client waiting at the cap
    }

    void drain() {
        if (phase_ == Phase::Closed) return;
        if (!scratch_) scratch_ = std::make_unique<std::array<char, 16 * 1024>>();
        socket_.async_read_some(asio::buffer(*scratch_), [self = shared_from_this()](error_code ec, std::size_t n) {
            self->guarded([&] {
                if (ec || n >= self->linger_left_) return self->close();
                self->linger_left_ -= n;
                self->drain();
            });
        });
    }

    std::shared_ptr<Server::Impl> server_;
    std::uint64_t id_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    std::uint64_t timer_generation_ = 0;
    bool timed_out_ = false;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::size_t consumed_ = 0;    // bytes the parser took since the head began
    std::size_t head_bytes_ = 0;  // of which the head
    std::string fault_;           // what the library threw while parsing
    bool must_close_ = false;     // the request went wrong: close after the reply
    Phase phase_ = Phase::Head;
    Clock::time_point idle_since_ = Clock::now();
    std::string method_;
    std::string target_;
    std::optional<std::string> peer_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::optional<std::string> ready_body_;
    std::size_t linger_left_ = 0;
    std::unique_ptr<std::array<char, 16 * 1024>> scratch_;
};

}  // namespace detail

void Server::Impl::accept() {
    if (accepting || closed.load() || !acceptor.is_open()) return;
    std::erase_if(connections, [](const auto& entry) { return entry.second.expired(); });
    // At the cap, accept only when an idle connection can give way; otherwise every connection
    // is busy with a request and the next client waits in the backlog until one is done.
    if (connections.size() >= limits.max_connections && !oldest_idle()) return;
    accepting = true;
    acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket socket) {
        try {
            self->on_accept(ec, std::move(socket));
        } catch (...) {
            // The new connection is dropped (its socket closes); the server accepts on.
        }
        self->accepting = false;
        try {
            self->accept();
        } catch (...) {
            // Accepting resumes when the next connection closes.
        }
    });
}

void Server::Impl::on_accept(error_code ec, tcp::socket socket) {
    if (ec) {
        // The stream of requests ends when accepting fails; what is queued is still served.
        error_code ignored;
        acceptor.close(ignored);
        (void)end_stream(false);
        return;
    }
    // Replies are small and written whole; sending them at once keeps the latency low.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::erase_if(connections, [](const auto& entry) { return entry.second.expired(); });
    if (connections.size() >= limits.max_connections) {
        if (auto oldest = oldest_idle()) oldest->close();
    }
    const std::uint64_t id = next_id++;
    auto c = std::make_shared<detail::Connection>(shared_from_this(), std::move(socket), id);
    connections.emplace(id, c);
    c->guarded([&] { c->read_head(); });
}

std::shared_ptr<detail::Connection> Server::Impl::oldest_idle() {
    std::shared_ptr<detail::Connection> oldest;
    for (auto& [id, weak] : connections) {
        auto c = weak.lock();
        if (c && c->idle() && (!oldest || c->idle_since() < oldest->idle_since())) oldest = std::move(c);
    }
    return oldest;
}

void Server::Impl::close_all() {
    error_code ignored;
    acceptor.close(ignored);
    // Closing unregisters, so walk over a copy.
    auto all = connections;
    for (auto& [id, weak] : all) {
        if (auto c = weak.lock()) c->close();
    }
}

// ---- Request ----

// The connection is parked while its request is queued or handled, so its fields can be taken
// here; the request keeps copies because the connection reuses them for its next request.
Request::Request(std::shared_ptr<detail::Connection> connection)
    : connection_(std::move(connection)),
      method_(connection_->method()),
      target_(connection_->target()),
      peer_(connection_->peer()),
      headers_(connection_->headers()),
      ready_body_(connection_->take_ready_body()) {}
Request::Request(Request&& other) noexcept
    : connection_(std::move(other.connection_)),
      method_(std::move(other.method_)),
      target_(std::move(other.target_)),
      peer_(std::move(other.peer_)),
      headers_(std::move(other.headers_)),
      ready_body_(std::move(other.ready_body_)),
      answered_(other.answered_) {}
Request& Request::operator=(Request&& other) noexcept {
    if (this != &other) {
        release();
        connection_ = std::move(other.connection_);
        method_ = std::move(other.method_);
        target_ = std::move(other.target_);
        peer_ = std::move(other.peer_);
        headers_ = std::move(other.headers_);
        ready_body_ = std::move(other.ready_body_);
        answered_ = other.answered_;
    }
    return *this;
}
Request::~Request() { release(); }

void Request::release() {
    if (connection_ && !answered_) {
        asio::post(connection_->ioc(), [c = connection_] { c->close(); });
    }
    connection_.reset();
}

const std::string& Request::method() const { return method_; }
const std::string& Request::target() const { return target_; }
const std::optional<std::string>& Request::peer() const { return peer_; }

std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [field, value] : headers_) {
        if (beast::iequals(field, beast::string_view(name.data(), name.size()))) return value;
    }
    return std::nullopt;
}

BodyRead Request::read_body() {
    if (answered_) return {BodyRead::Outcome::Failed, {}, "request already answered"};
    if (ready_body_) return {BodyRead::Outcome::Ok, *std::exchange(ready_body_, std::nullopt), {}};
    // Only the connection holds the promise: should it give up without an answer, the promise
    // goes with it and the wait below ends.
    auto promise = std::make_shared<std::promise<BodyRead>>();
    auto future = promise->get_future();
    asio::post(connection_->ioc(), [c = connection_, promise = std::move(promise)] {
        c->guarded([&] { c->start_body([promise](BodyRead r) { promise->set_value(std::move(r)); }); });
    });
    try {
        return future.get();
    } catch (const std::future_error&) {
        // The connection failed before it could tell (it is closed by then).
        return {BodyRead::Outcome::Failed, {}, "connection closed"};
    }
}

void Request::respond(const Reply& reply) {
    if (answered_) return;
    answered_ = true;
    asio::post(connection_->ioc(), [c = connection_, reply] { c->guarded([&] { c->send(reply); }); });
}

// ---- Server ----

Server::Server(Limits limits) : impl_(std::make_shared<Impl>(limits)) {
    impl_->guard.emplace(impl_->ioc.get_executor());
    impl_->thread = std::thread([impl = impl_.get()] {
        // The connections keep their faults to themselves; should anything else throw out of a
        // handler, the server goes on rather than ending the process.
        for (;;) {
            try {
                impl->ioc.run();
                return;
            } catch (...) {
            }
        }
    });
}

Server::~Server() {
    close();
    impl_->guard.reset();
    if (impl_->thread.joinable()) impl_->thread.join();
}

Status Server::listen(const std::string& address, std::uint16_t port) {
    auto promise = std::make_shared<std::promise<Status>>();
    auto future = promise->get_future();
    asio::post(impl_->ioc, [impl = impl_, address, port, promise] {
        error_code ec;
        auto addr = asio::ip::make_address(address, ec);
        if (ec) return promise->set_value(Error{error_text(ec)});
        tcp::endpoint ep(addr, port);
        auto fail = [&](error_code e) {
            error_code ignored;
            impl->acceptor.close(ignored);
            promise->set_value(Error{error_text(e)});
        };
        if (impl->acceptor.is_open()) impl->acceptor.close(ec);
        impl->acceptor.open(ep.protocol(), ec);
        if (ec) return fail(ec);
        impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (ec) return fail(ec);
        impl->acceptor.bind(ep, ec);
        if (ec) return fail(ec);
        impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return fail(ec);
        impl->port = impl->acceptor.local_endpoint(ec).port();
        impl->accept();
        promise->set_value(Status{});
    });
    return future.get();
}

std::uint16_t Server::local_port() const { return impl_->port.load(); }

std::optional<Request> Server::next() {
    std::unique_lock lock(impl_->mutex);
    impl_->cv.wait(lock, [&] { return !impl_->queue.empty() || impl_->ended; });
    if (impl_->queue.empty()) return std::nullopt;
    auto c = std::move(impl_->queue.front());
    impl_->queue.pop_front();
    return Request(std::move(c));
}

void Server::close() {
    if (impl_->closed.exchange(true)) return;
    // The discarded requests are released on the server's thread, where their connections live.
    asio::post(impl_->ioc, [impl = impl_, dropped = impl_->end_stream(true)] { impl->close_all(); });
}

}  // namespace tw::notification::http
