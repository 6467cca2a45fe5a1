// Sequential load on the hook receiver: one client on loopback sends 10,000 hook calls one after
// another and measures each round trip. The notifier does nothing; the receiver's console lines
// go to /dev/null so that printing them is paid for but not shown.
//
// Two runs: one kept-alive connection, and a new connection per call (as the curl hook command
// makes). Prints requests per second and the p50 / p99 latency of each. Then the time one hook
// call takes while the connection cap is filled with silent connections (a client that opens
// many connections and sends nothing), which the receiver makes room among.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "notification/receiver.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tw::notification::Console;
using tw::notification::DesktopNotifier;

constexpr int kRequests = 10'000;
constexpr int kWarmUp = 200;

struct NoopNotifier : DesktopNotifier {
    tw::Status show(const std::string&, const std::string&) override { return {}; }
};

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Sends one request and reads its reply (the receiver's replies carry Content-Length).
bool round_trip(int fd, const std::string& request) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    std::string in;
    char buf[4096];
    while (true) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in.append(buf, static_cast<std::size_t>(n));
        const auto head_end = in.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        const auto cl = in.find("Content-Length: ");
        if (cl == std::string::npos || cl > head_end) return false;
        const std::size_t length = std::stoul(in.substr(cl + 16));
        if (in.size() >= head_end + 4 + length) return in.compare(9, 3, "200") == 0;
    }
}

struct Figures {
    double per_second = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    int failures = 0;
};

Figures run(std::uint16_t port, bool keep_alive) {
    const std::string body = R"({"eventType":"Stop"})";
    const std::string request = std::string("POST /tidewick HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                                (keep_alive ? "" : "Connection: close\r\n") +
                                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    std::vector<double> latencies;
    latencies.reserve(kRequests);
    Figures f;
    int fd = -1;
    Clock::time_point start{};
    for (int i = -kWarmUp; i < kRequests; ++i) {
        if (i == 0) start = Clock::now();
        const auto t0 = Clock::now();
        if (fd < 0) fd = connect_to(port);
        const bool ok = fd >= 0 && round_trip(fd, request);
        if (!keep_alive || !ok) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        const auto t1 = Clock::now();
        if (i < 0) continue;
        if (!ok) ++f.failures;
        latencies.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (fd >= 0) ::close(fd);
    std::sort(latencies.begin(), latencies.end());
    f.per_second = kRequests / seconds;
    f.p50_ms = latencies[latencies.size() / 2];
    f.p99_ms = latencies[latencies.size() * 99 / 100];
    return f;
}

}  // namespace

int main() {
    std::FILE* null_out = std::fopen("/dev/null", "w");
    if (null_out == nullptr) {
        std::perror("/dev/null");
        return 1;
    }
    auto quiet = [null_out](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), null_out);
        std::fputc('\n', null_out);
        std::fflush(null_out);
    };
    std::atomic<std::uint16_t> port_holder{0};
    tw::notification::ReceiverOptions options;
    options.ports = {0};
    options.published_port = &port_holder;
    options.update_hooks = [](std::uint16_t) { return tw::Status{}; };
    options.console = Console{quiet, quiet};
    auto receiver = tw::notification::start_receiver(std::make_shared<NoopNotifier>(), std::move(options));
    const std::uint16_t port = receiver->wait_ready();
    if (port == 0) {
        std::fprintf(stderr, "the receiver could not bind a port\n");
        return 1;
    }

    std::printf("hook receiver, %d sequential POST /tidewick from one loopback client, no-op notifier\n", kRequests);
    std::printf("%-24s %12s %10s %10s %9s\n", "connection", "requests/s", "p50 ms", "p99 ms", "failures");
    bool met = false;
    for (bool keep_alive : {true, false}) {
        const Figures f = run(port, keep_alive);
        std::printf("%-24s %12.0f %10.3f %10.3f %9d\n", keep_alive ? "kept alive" : "new per request (curl)",
                    f.per_second, f.p50_ms, f.p99_ms, f.failures);
        if (keep_alive) met = f.failures == 0 && f.per_second >= 5000 && f.p99_ms < 5.0;
    }
    // A new connection per call adds the system's connection set-up and tear-down to every call;
    // that run is shown for comparison with how the curl hook command calls.
    std::printf("goal on the kept-alive connection (>= 5000 requests/s, p99 < 5 ms): %s\n", met ? "met" : "NOT met");

    // Silent connections beyond the cap (64): the oldest give way to new clients.
    constexpr int kSilent = 300;
    std::vector<int> silent;
    for (int i = 0; i < kSilent; ++i) {
        const int fd = connect_to(port);
        if (fd >= 0) silent.push_back(fd);
    }
    const std::string call = "POST /tidewick HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                             "Content-Type: application/json\r\nContent-Length: 20\r\n\r\n{\"eventType\":\"Stop\"}";
    const auto t0 = Clock::now();
    const int fd = connect_to(port);
    const bool answered = fd >= 0 && round_trip(fd, call);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (fd >= 0) ::close(fd);
    for (int s : silent) ::close(s);
    std::printf("one hook call with %zu silent connections open: %.3f ms%s\n", silent.size(), ms,
                answered ? "" : " (not answered)");
    receiver->stop();
    std::fclose(null_out);
    return 0;
}
