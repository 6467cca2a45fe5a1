// The soak: runs the tidewick program for SOAK_MINUTES minutes (10 unless given) with its page open
// and polling as it does for a user (the Home page every 10 s; the heatmap's yearly report every
// 2 minutes, whose ccusage run is a stand-in npx that waits 70 s and finds no network), while
//   - about 300 connections to the hook receiver each send `POST /tidewick HTTP/1.1` with
//     `Content-Length: 1000` and then nothing (answered 400 one at a time after the body
//     time-out; each one answered is opened again),
//   - a flood of requests with slow heads (a few bytes at a time) arrives beside them,
//   - CPU hogs run on every core, other busy web views are open and a process holds memory.
// Everything runs under a private X server and session bus with a temporary home holding some
// Claude Code transcripts; all traffic goes to 127.0.0.1. Every load is bounded in count and
// time and stopped at the end. Prints whether the program survived, its resident memory and the
// counts; exits 0 when it survived.
//
// Variables: SOAK_MINUTES, SOAK_BINARY (another tidewick build), SOAK_HOGS (CPU hogs, default one
// per core), SOAK_VIEWS (other web views, 3), SOAK_MEMORY_MB (held memory, default a quarter of
// the available memory, at most 4096), SOAK_NPX_SECONDS (70), SOAK_STUCK (300),
// SOAK_SLOW_HEADS (10000 in all).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

unsigned env_number(const char* name, unsigned fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    return static_cast<unsigned>(std::strtoul(v, nullptr, 10));
}

void say(const std::string& line) {
    std::printf("soak: %s\n", line.c_str());
    std::fflush(stdout);
}

long meminfo_kb(const char* key) {
    std::ifstream in("/proc/meminfo");
    std::string name;
    long value = 0;
    std::string unit;
    while (in >> name >> value >> unit) {
        if (name == std::string(key) + ":") return value;
    }
    return 0;
}

long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string l;
    while (std::getline(in, l)) {
        if (l.rfind("VmRSS:", 0) == 0) return std::strtol(l.c_str() + 6, nullptr, 10);
    }
    return 0;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

// ---- the home: transcripts, the stand-in npx, a login shell that puts it first on PATH ----

std::string iso_utc(std::time_t t) {
    char buf[32];
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return buf;
}

void write_home(const tw::testing::TempHome& home, const fs::path& bin, unsigned npx_seconds) {
    const fs::path project = home.home / ".claude/projects/-home-dev-soak";
    fs::create_directories(project);
    const std::time_t now = std::time(nullptr);
    for (int day = 0; day < 20; ++day) {
        std::ofstream out(project / ("5e0000" + std::to_string(10 + day) + "-1d2c-4e5f-8a9b-000000000001.jsonl"));
        for (int turn = 0; turn < 12; ++turn) {
            const std::time_t at = now - day * 86400 - (12 - turn) * 600;
            const std::string id = std::to_string(day) + "-" + std::to_string(turn);
            out << R"({"parentUuid":null,"isSidechain":false,"userType":"external","cwd":"/home/dev/soak",)"
                << R"("sessionId":"s)" << day << R"(","version":"1.0.62","type":"assistant","uuid":"a-)" << id
                << R"(","timestamp":")" << iso_utc(at) << R"(","requestId":"req_)" << id
                << R"(","message":{"id":"msg_)" << id
                << R"(","type":"message","role":"assistant","model":"claude-sonnet-4-20250514",)"
                << R"("content":[{"type":"text","text":"done"}],"stop_reason":"end_turn","stop_sequence":null,)"
                << R"("usage":{"input_tokens":)" << 100 + turn << R"(,"cache_creation_input_tokens":2000,)"
                << R"("cache_read_input_tokens":30000,"output_tokens":)" << 500 + turn * 7
                << R"(,"service_tier":"standard"}}})" << "\n";
        }
    }
    fs::create_directories(bin);
    // ccusage without a network: it waits, then fails. Each run is recorded.
    {
        std::ofstream npx(bin / "npx");
        npx << "#!/bin/sh\necho start >> " << (home.root / "npx-runs").string() << "\nsleep " << npx_seconds
            << "\necho 'npm error code EAI_AGAIN: request to the registry failed' >&2\nexit 1\n";
    }
    fs::permissions(bin / "npx", fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(home.root / "login-shell") << "#!/bin/sh\nPATH=" << bin.string()
                                             << ":/usr/bin:/bin exec /bin/sh -c \"$2\"\n";
    fs::permissions(home.root / "login-shell", fs::perms::owner_all, fs::perm_options::replace);
}

// ---- child processes ----

// Starts argv in a process group of its own with `env` applied; stdout (and stderr, unless
// err_file is given) go to out_fd.
pid_t start(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
            int out_fd, const std::string& err_file = "") {
    pid_t pid = fork();
    if (pid != 0) return pid;
    setpgid(0, 0);
    for (const auto& [k, v] : env) {
        if (v) setenv(k.c_str(), v->c_str(), 1);
        else unsetenv(k.c_str());
    }
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(out_fd >= 0 ? out_fd : null, 1);
    int err = err_file.empty() ? (out_fd >= 0 ? out_fd : null) : open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

// A process that spins until `until` (CPU hog) or holds and touches `mb` MB until then.
pid_t start_hog(Clock::time_point until, std::size_t mb) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    setpgid(0, 0);
    if (mb == 0) {
        volatile unsigned long x = 0;
        while (Clock::now() < until) {
            for (int i = 0; i < 1000000; ++i) x = x + static_cast<unsigned long>(i);
        }
        _exit(0);
    }
    const std::size_t bytes = mb << 20;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) _exit(1);
    auto* c = static_cast<volatile char*>(p);
    unsigned char round = 0;
    while (Clock::now() < until) {
        for (std::size_t i = 0; i < bytes; i += 4096) c[i] = static_cast<char>(round);
        ++round;
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    _exit(0);
}

void stop_group(pid_t pid) {
    if (pid <= 0) return;
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// ---- the hook receiver's load ----

struct HookLoad {
    std::uint16_t port = 0;
    unsigned stuck_target = 300;
    unsigned slow_total = 10000;
    std::atomic<bool> stop{false};
    // counts
    std::atomic<unsigned long> stuck_opened{0}, stuck_answered{0}, slow_opened{0}, slow_answered{0},
        connect_failures{0};

    enum class Kind { Stuck, SlowHead };
    struct Conn {
        int fd;
        Kind kind;
        bool connected = false;
        std::string pending;  // bytes still to send
        Clock::time_point next_send, opened;
    };

    int open_socket() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // 127.0.0.1 only
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
            close(fd);
            return -1;
        }
        return fd;
    }

    static std::string stuck_head() {
        return "POST /tidewick HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Content-Length: 1000\r\n\r\n";
    }
    static std::string slow_request(unsigned n) {
        const std::string body = n % 4 == 0 ? R"({"eventType":"Notification","message":"soak )" + std::to_string(n) + "\"}"
                                            : R"({"eventType":"Stop"})";
        return "POST /tidewick HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    void run(Clock::time_point until) {
        std::vector<Conn> conns;
        unsigned slow_started = 0;
        auto last_slow_open = Clock::now();
        while (!stop && Clock::now() < until) {
            const auto now = Clock::now();
            unsigned stuck = 0, slow = 0;
            for (const Conn& c : conns) (c.kind == Kind::Stuck ? stuck : slow)++;
            // Keep the stuck connections at their number; open slow heads ten at a time.
            for (; stuck < stuck_target; ++stuck) {
                int fd = open_socket();
                if (fd < 0) {
                    ++connect_failures;
                    break;
                }
                conns.push_back({fd, Kind::Stuck, false, stuck_head(), now, now});
                ++stuck_opened;
            }
            if (slow_started < slow_total && slow < 200 && now - last_slow_open > std::chrono::milliseconds(100)) {
                last_slow_open = now;
                for (int i = 0; i < 10 && slow_started < slow_total; ++i) {
                    int fd = open_socket();
                    if (fd < 0) {
                        ++connect_failures;
                        break;
                    }
                    conns.push_back({fd, Kind::SlowHead, false, slow_request(slow_started), now, now});
                    ++slow_started;
                    ++slow_opened;
                }
            }
            std::vector<pollfd> fds;
            for (const Conn& c : conns) {
                short events = POLLIN;
                if (!c.connected || (!c.pending.empty() && c.next_send <= now)) events |= POLLOUT;
                fds.push_back({c.fd, events, 0});
            }
            poll(fds.data(), fds.size(), 50);
            const auto after = Clock::now();
            std::vector<Conn> kept;
            kept.reserve(conns.size());
            for (std::size_t i = 0; i < conns.size(); ++i) {
                Conn c = conns[i];
                bool done = false;
                if (fds[i].revents & (POLLERR | POLLHUP | POLLIN)) {
                    char buf[4096];
                    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
                    if (n > 0 || fds[i].revents & (POLLERR | POLLHUP) || n == 0) {
                        if (n > 0) (c.kind == Kind::Stuck ? stuck_answered : slow_answered)++;
                        else if (!c.connected) ++connect_failures;
                        done = true;
                    }
                } else if (fds[i].revents & POLLOUT) {
                    c.connected = true;
                    if (!c.pending.empty() && c.next_send <= after) {
                        // A stuck request sends its head at once; a slow head a few bytes at a time.
                        const std::size_t chunk = c.kind == Kind::Stuck ? c.pending.size() : 6;
                        ssize_t n = send(c.fd, c.pending.data(), std::min(chunk, c.pending.size()), MSG_NOSIGNAL);
                        if (n > 0) c.pending.erase(0, static_cast<std::size_t>(n));
                        else if (n < 0 && errno != EAGAIN) done = true;
                        c.next_send = after + std::chrono::milliseconds(200);
                    }
                }
                // Nothing is left open for ever: a slow head gives up after 60 s, a stuck one
                // after 10 minutes (both are normally answered long before).
                const auto age = after - c.opened;
                if (!done && ((c.kind == Kind::SlowHead && age > std::chrono::seconds(60)) ||
                              age > std::chrono::minutes(10))) {
                    done = true;
                }
                if (done) close(c.fd);
                else kept.push_back(std::move(c));
            }
            conns.swap(kept);
        }
        for (const Conn& c : conns) close(c.fd);
    }
};

}  // namespace

int main() {
    const unsigned minutes = std::max(1u, env_number("SOAK_MINUTES", 10));
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned hogs = env_number("SOAK_HOGS", cores);
    const unsigned views = env_number("SOAK_VIEWS", 3);
    const unsigned memory_mb =
        env_number("SOAK_MEMORY_MB", static_cast<unsigned>(std::min<long>(4096, meminfo_kb("MemAvailable") / 4096)));
    const unsigned npx_seconds = env_number("SOAK_NPX_SECONDS", 70);
    const char* binary_env = std::getenv("SOAK_BINARY");
    const std::string binary = binary_env != nullptr && *binary_env != '\0' ? binary_env : TW_TIDEWICK_PATH;

    say("program " + binary + ", " + std::to_string(minutes) + " minutes, " + std::to_string(hogs) + " CPU hogs, " +
        std::to_string(views) + " other web views, " + std::to_string(memory_mb) + " MB held, npx waits " +
        std::to_string(npx_seconds) + " s");

    tw::testing::Desktop desktop;
    tw::testing::TempHome home;
    tw::testing::NotificationService notifications(desktop.bus());
    const fs::path bin = home.root / "bin";
    write_home(home, bin, npx_seconds);
    auto env = tw::testing::desktop_environment(desktop, home);
    env["SHELL"] = (home.root / "login-shell").string();

    // The program, its standard output read line by line (the hook receiver says its port there).
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return 2;
    const std::string err_file = (home.root / "stderr").string();
    const auto started = Clock::now();
    pid_t app = start({binary}, env, out[1], err_file);
    close(out[1]);
    std::mutex lines_mutex;
    std::deque<std::string> last_lines;
    std::atomic<unsigned long> line_count{0};
    std::atomic<std::uint16_t> port{0};
    std::thread reader([&] {
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            ++line_count;
            const std::string marker = "Notification server started on http://127.0.0.1:";
            if (auto at = line.find(marker); at != std::string::npos && port == 0) {
                port = static_cast<std::uint16_t>(std::strtoul(line.c_str() + at + marker.size(), nullptr, 10));
            }
            std::lock_guard<std::mutex> lock(lines_mutex);
            last_lines.push_back(std::move(line));
            if (last_lines.size() > 30) last_lines.pop_front();
            line.clear();
        }
    });

    int status = 0;
    bool ended = false;
    auto poll_app = [&] {
        if (!ended && waitpid(app, &status, WNOHANG) == app) ended = true;
        return !ended;
    };
    while (port == 0 && Clock::now() - started < std::chrono::seconds(120) && poll_app()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (port == 0) {
        say(ended ? "the program ended before its hook receiver listened" : "the hook receiver did not start in 120 s");
        stop_group(app);
        reader.join();
        return 1;
    }
    say("hook receiver on 127.0.0.1:" + std::to_string(port));

    // The load, each part ending by itself at `until` and stopped at the end in any case.
    const auto until = Clock::now() + std::chrono::minutes(minutes);
    std::vector<pid_t> load;
    for (unsigned i = 0; i < hogs; ++i) load.push_back(start_hog(until, 0));
    if (memory_mb > 0) load.push_back(start_hog(until, memory_mb));
    for (unsigned i = 0; i < views; ++i) {
        load.push_back(start({TW_SOAK_WEBVIEW_PATH, "--seconds", std::to_string(minutes * 60)}, env, -1));
    }
    HookLoad hooks;
    hooks.port = port;
    hooks.stuck_target = env_number("SOAK_STUCK", 300);
    hooks.slow_total = env_number("SOAK_SLOW_HEADS", 10000);
    std::thread hook_thread([&] { hooks.run(until); });

    long rss_first = rss_kb(app), rss_max = rss_first, rss_last = rss_first;
    auto next_report = Clock::now();
    while (Clock::now() < until && poll_app()) {
        rss_last = rss_kb(app);
        rss_max = std::max(rss_max, rss_last);
        if (Clock::now() >= next_report) {
            next_report += std::chrono::seconds(30);
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
            say(std::to_string(secs) + " s: alive, RSS " + std::to_string(rss_last / 1024) + " MB, load " +
                load_average() + ", stuck opened/answered " + std::to_string(hooks.stuck_opened) + "/" +
                std::to_string(hooks.stuck_answered) + ", slow heads opened/answered " +
                std::to_string(hooks.slow_opened) + "/" + std::to_string(hooks.slow_answered));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const bool survived = poll_app();
    const auto lived = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();

    hooks.stop = true;
    hook_thread.join();
    for (pid_t p : load) stop_group(p);
    stop_group(app);
    close(out[0]);
    reader.join();

    std::size_t npx_runs = 0;
    {
        std::ifstream runs(home.root / "npx-runs");
        std::string l;
        while (std::getline(runs, l)) ++npx_runs;
    }
    say("npx (the 70 s ccusage run) started " + std::to_string(npx_runs) + " times; " +
        std::to_string(notifications.shown().size()) + " desktop notifications shown; " +
        std::to_string(line_count.load()) + " output lines");
    say("hook connections: stuck opened " + std::to_string(hooks.stuck_opened) + ", answered " +
        std::to_string(hooks.stuck_answered) + "; slow heads opened " + std::to_string(hooks.slow_opened) +
        ", answered " + std::to_string(hooks.slow_answered) + "; failed connects " +
        std::to_string(hooks.connect_failures));
    say("RSS of the program: at the start of the load " + std::to_string(rss_first / 1024) + " MB, highest " +
        std::to_string(rss_max / 1024) + " MB, last " + std::to_string(rss_last / 1024) + " MB");
    if (survived) {
        say("SURVIVED: the program ran " + std::to_string(lived) + " s under the load");
        return 0;
    }
    std::string how = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                          : "exited with status " + std::to_string(WEXITSTATUS(status));
    say("DIED: the program " + how + " after " + std::to_string(lived) + " s");
    std::ifstream err(err_file);
    std::stringstream text;
    text << err.rdbuf();
    std::string e = text.str();
    if (e.size() > 3000) e = e.substr(e.size() - 3000);
    std::printf("--- the program's standard error (end)\n%s\n--- its last output lines\n", e.c_str());
    std::lock_guard<std::mutex> lock(lines_mutex);
    for (const auto& l : last_lines) std::printf("%s\n", l.c_str());
    return 1;
}
