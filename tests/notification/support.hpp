// Shared pieces of the notification tests: a temporary HOME, a raw HTTP client on real loopback
// sockets, and recorders standing in for the console and the desktop notifier.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "notification/console.hpp"
#include "notification/notifier.hpp"
#include "test_support/temp.hpp"

namespace tw::notification::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary HOME for the test's lifetime, with ".claude" inside.
class TempHome : public tw::test_support::TempHome {
public:
    TempHome();
    fs::path settings() const { return path() / ".claude" / "settings.json"; }
    void write_settings(std::string_view text) const;
    std::string read_settings() const;
};

enum class Stream { Out, Err };

struct Line {
    Stream stream;
    std::string text;
    friend bool operator==(const Line&, const Line&) = default;
};
std::ostream& operator<<(std::ostream& os, const Line& line);

// Records every console line with its stream.
class ConsoleRecorder {
public:
    Console console();
    std::vector<Line> lines() const;
    std::size_t size() const;
    // Lines from index `from` on.
    std::vector<Line> since(std::size_t from) const;
    // Number of lines containing `text`.
    std::size_t count(std::string_view text) const;
    // Waits until `times` lines containing `text` were written; false on time-out.
    bool wait_for(std::string_view text, std::chrono::milliseconds timeout = 5s, std::size_t times = 1) const;

private:
    void add(Stream s, std::string_view text);
    std::size_t count_locked(std::string_view text) const;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<Line> lines_;
};

struct Shown {
    std::string title;
    std::string body;
    friend bool operator==(const Shown&, const Shown&) = default;
};
std::ostream& operator<<(std::ostream& os, const Shown& shown);

// A notifier that records what it is asked to show, optionally fails, optionally takes its time,
// and notes whether two calls ever overlapped.
class RecordingNotifier : public DesktopNotifier {
public:
    tw::Status show(const std::string& title, const std::string& body) override;
    std::vector<Shown> shown() const;
    bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout = 5s) const;
    void fail_with(std::string text);
    void set_delay(std::chrono::milliseconds d);
    bool overlapped() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<Shown> shown_;
    std::optional<std::string> failure_;
    std::chrono::milliseconds delay_{0};
    int active_ = 0;
    bool overlapped_ = false;
};

struct Response {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const;  // case-insensitive
    std::size_t count(std::string_view name) const;
};

// A plain TCP client on 127.0.0.1 that sends raw bytes and reads HTTP responses.
class Client {
public:
    explicit Client(std::uint16_t port);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    std::uint16_t local_port() const;  // the client's own port, as the server sees it
    void send(std::string_view bytes);
    // The next response; nullopt on time-out or when the connection ends first. A response to
    // HEAD has no body, whatever its Content-Length says.
    std::optional<Response> read_response(std::chrono::milliseconds timeout = 5s, bool to_head = false);
    // True when the server closes the connection (end of stream or reset) within the time-out.
    bool wait_closed(std::chrono::milliseconds timeout = 5s);
    void close();
    // Closes with a reset instead of an orderly shutdown.
    void abort();

private:
    int fd_ = -1;
    std::string pending_;
};

// A request's bytes, with Host and Content-Length filled in.
std::string raw_request(std::string_view method, std::string_view target, std::string_view body,
                        std::string_view extra_headers = "");

// One request on a fresh connection.
std::optional<Response> round_trip(std::uint16_t port, std::string_view raw, std::chrono::milliseconds timeout = 5s);

// Holds a listening socket on 127.0.0.1:port (busy for anyone else); bound() tells if it worked.
class PortHolder {
public:
    explicit PortHolder(std::uint16_t port);
    ~PortHolder();
    bool bound() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Number of threads of this process.
std::size_t thread_count();

}  // namespace tw::notification::testing
