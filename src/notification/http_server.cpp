#include "notification/http_server.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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

// How long a connection that is being closed keeps reading (and discarding) what the client still
// sends, so that the client sees our reply instead of a reset; and how much it reads at most.
constexpr std::chrono::milliseconds kLingerTime{2'000};
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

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

    void accept();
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

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<Server::Impl> server, tcp::socket socket, std::uint64_t id)
        : server_(std::move(server)), id_(id), stream_(std::move(socket)) {
        error_code ec;
        auto ep = stream_.socket().remote_endpoint(ec);
        if (!ec) {
            const std::string addr = ep.address().to_string();
            peer_ = (ep.address().is_v6() ? "[" + addr + "]" : addr) + ":" + std::to_string(ep.port());
        }
    }

    // All of the following run on the server's thread.

    void read_head() {
        if (!open_) return;
        parser_.emplace();
        parser_->header_limit(server_->limits.head_bytes);
        // The body's size is checked when the body is read; the head must not be refused for it.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        stream_.expires_after(server_->limits.head_timeout);
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 [self = shared_from_this()](error_code ec, std::size_t) { self->on_head(ec); });
    }

    void start_body(std::function<void(BodyRead)> done) {
        if (!open_ || !parser_) return done({BodyRead::Outcome::Failed, {}, "connection closed"});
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
            stream_.expires_after(server_->limits.write_timeout);
            bhttp::async_write(stream_, *interim,
                               [self = shared_from_this(), interim, done = std::move(done)](error_code ec,
                                                                                            std::size_t) mutable {
                                   if (ec) return done({BodyRead::Outcome::Failed, {}, error_text(ec)});
                                   self->read_rest(std::move(done));
                               });
            return;
        }
        read_rest(std::move(done));
    }

    void send(Reply reply) {
        if (!open_) return;
        auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
        const bool have_request = parser_.has_value() && parser_->is_header_done();
        res->version(have_request ? parser_->get().version() : 11);
        res->result(reply.status);
        for (auto& [name, value] : reply.headers) res->insert(name, value);
        res->set(bhttp::field::date, http_date());
        res->set(bhttp::field::server, "tidewick");
        res->body() = std::move(reply.body);
        // Reuse the connection only when the request was read whole.
        const bool keep = have_request && parser_->is_done() && parser_->get().keep_alive() &&
                          !server_->closed.load();
        res->keep_alive(keep);
        res->prepare_payload();
        stream_.expires_after(server_->limits.write_timeout);
        bhttp::async_write(stream_, *res, [self = shared_from_this(), res, keep](error_code ec, std::size_t) {
            if (ec) return self->close();  // the caller has gone: the reply is dropped
            if (keep) {
                self->read_head();
            } else {
                self->linger();
            }
        });
    }

    void close() {
        if (!open_) return;
        open_ = false;
        error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
        server_->connection_closed(id_);
    }

    // The body parsed along with the head, if any; handed to the request once.
    std::optional<std::string> take_ready_body() { return std::exchange(ready_body_, std::nullopt); }

    const std::string& method() const { return method_; }
    const std::string& target() const { return target_; }
    const std::optional<std::string>& peer() const { return peer_; }
    asio::io_context& ioc() { return server_->ioc; }

private:
    void on_head(error_code ec) {
        if (!open_) return;
        if (ec) {
            if (ec == bhttp::error::header_limit) return refuse(431, "Request Header Fields Too Large");
            const bool http_fault = ec.category() == error_code(bhttp::error::bad_target).category();
            if (http_fault && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
                return refuse(400, "Bad Request");  // a head that is not HTTP
            }
            return close();  // the client went away, or stayed silent too long
        }
        stream_.expires_never();
        const auto& req = parser_->get();
        method_ = std::string(req.method_string());
        target_ = std::string(req.target());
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

    void read_rest(std::function<void(BodyRead)> done) {
        stream_.expires_after(server_->limits.body_timeout);
        bhttp::async_read(stream_, buffer_, *parser_,
                          [self = shared_from_this(), done = std::move(done)](error_code ec, std::size_t) {
                              self->stream_.expires_never();
                              if (ec == bhttp::error::body_limit) {
                                  return done({BodyRead::Outcome::TooLarge, {},
                                               "body exceeds the limit of " +
                                                   std::to_string(self->server_->limits.body_bytes) + " bytes"});
                              }
                              if (ec) return done({BodyRead::Outcome::Failed, {}, error_text(ec)});
                              done({BodyRead::Outcome::Ok, std::move(self->parser_->get().body()), {}});
                          });
    }

    // Half-closes the connection and discards what the client still sends, for a short while,
    // so that a client still busy sending sees our reply rather than a reset.
    void linger() {
        if (!open_) return;
        error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        linger_left_ = kLingerBytes;
        stream_.expires_after(kLingerTime);
        drain();
    }

    void drain() {
        if (!open_) return;
        if (!scratch_) scratch_ = std::make_unique<std::array<char, 16 * 1024>>();
        stream_.async_read_some(asio::buffer(*scratch_), [self = shared_from_this()](error_code ec, std::size_t n) {
            if (ec || n >= self->linger_left_) return self->close();
            self->linger_left_ -= n;
            self->drain();
        });
    }

    std::shared_ptr<Server::Impl> server_;
    std::uint64_t id_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::string method_;
    std::string target_;
    std::optional<std::string> peer_;
    std::optional<std::string> ready_body_;
    bool open_ = true;
    std::size_t linger_left_ = 0;
    std::unique_ptr<std::array<char, 16 * 1024>> scratch_;
};

}  // namespace detail

void Server::Impl::accept() {
    std::erase_if(connections, [](const auto& entry) { return entry.second.expired(); });
    if (accepting || closed.load() || !acceptor.is_open() || connections.size() >= limits.max_connections) return;
    accepting = true;
    acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket socket) {
        self->accepting = false;
        if (ec) {
            // The stream of requests ends when accepting fails; what is queued is still served.
            error_code ignored;
            self->acceptor.close(ignored);
            (void)self->end_stream(false);
            return;
        }
        // Replies are small and written whole; sending them at once keeps the latency low.
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        const std::uint64_t id = self->next_id++;
        auto c = std::make_shared<detail::Connection>(self, std::move(socket), id);
        self->connections.emplace(id, c);
        c->read_head();
        self->accept();
    });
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
      ready_body_(connection_->take_ready_body()) {}
Request::Request(Request&& other) noexcept
    : connection_(std::move(other.connection_)),
      method_(std::move(other.method_)),
      target_(std::move(other.target_)),
      peer_(std::move(other.peer_)),
      ready_body_(std::move(other.ready_body_)),
      answered_(other.answered_) {}
Request& Request::operator=(Request&& other) noexcept {
    if (this != &other) {
        release();
        connection_ = std::move(other.connection_);
        method_ = std::move(other.method_);
        target_ = std::move(other.target_);
        peer_ = std::move(other.peer_);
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

BodyRead Request::read_body() {
    if (answered_) return {BodyRead::Outcome::Failed, {}, "request already answered"};
    if (ready_body_) return {BodyRead::Outcome::Ok, *std::exchange(ready_body_, std::nullopt), {}};
    auto promise = std::make_shared<std::promise<BodyRead>>();
    auto future = promise->get_future();
    asio::post(connection_->ioc(), [c = connection_, promise] {
        c->start_body([promise](BodyRead r) { promise->set_value(std::move(r)); });
    });
    return future.get();
}

void Request::respond(const Reply& reply) {
    if (answered_) return;
    answered_ = true;
    asio::post(connection_->ioc(), [c = connection_, reply] { c->send(reply); });
}

// ---- Server ----

Server::Server(Limits limits) : impl_(std::make_shared<Impl>(limits)) {
    impl_->guard.emplace(impl_->ioc.get_executor());
    impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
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
