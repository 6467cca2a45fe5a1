#include "core/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "core/env.hpp"
#include "core/text.hpp"

extern char** environ;

namespace tw::process {

std::string Output::status_text() const {
    if (exited) return "exit status: " + std::to_string(exit_code);
    return "signal: " + std::to_string(signal);
}

namespace {

// The children run() is waiting for. Each leads a process group of its own, so that what it
// starts in turn (npx's node, a shell's commands) can be ended with it.
std::mutex running_mutex;
std::set<pid_t> running;

// ---- the child guard ----
//
// A process of its own that outlives the program only to end the program's waited-for children.
// It reads 4-byte records from a socket: a positive process group id to guard (sent by the child
// itself before it replaces its image, see start_child), its negative when the group no longer
// needs guarding (sent by the program once the child has ended). Every copy of the program's end of the socket is
// close-on-exec, so the guard's reads end with end of file exactly when the program has ended,
// whatever ended it.

// The program's end of the socket; -1 without a guard (not started, failed, or gone). Guarded by
// running_mutex, so that the records of one group keep their order.
int guard_fd = -1;

// Closes every descriptor from `first` upward except `keep`. Async-signal-safe.
void close_descriptors_except(int first, int keep) {
    const auto close_range = [](int low, int high) {
        return low > high || ::syscall(SYS_close_range, static_cast<unsigned>(low), static_cast<unsigned>(high), 0u) == 0;
    };
    const bool closed = keep < first ? close_range(first, INT32_MAX)
                                     : close_range(first, keep - 1) && close_range(keep + 1, INT32_MAX);
    if (!closed) {
        for (int fd = first; fd < 65536; ++fd) {
            if (fd != keep) ::close(fd);
        }
    }
}

// The groups the guard watches. Only the guard process touches this table (a forked copy of the
// program's memory), so it needs no lock and no allocation.
constexpr int kGuardCapacity = 32768;
std::int32_t guarded[kGuardCapacity];
int guarded_count = 0;

void sleep_ms(long ms) {
    timespec t{0, ms * 1000000L};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// The guard's whole life, in a process forked from a possibly multi-threaded program: only
// async-signal-safe calls.
[[noreturn]] void guard_main(int fd) {
    // A session of its own: signals sent to the program's process group or terminal (Ctrl+C, a
    // closed terminal, kill of the whole group) do not reach it.
    ::setsid();
    close_descriptors_except(0, fd);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        if (null_fd > 2) ::close(null_fd);
    }
    // It keeps no folder of the program's in use.
    if (::chdir("/") != 0) {
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    // The requests that end the program must not end its guard first.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) ::sigaction(sig, &ignore, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::prctl(PR_SET_NAME, "tidewick-guard", 0, 0, 0);

    for (;;) {
        std::int32_t record = 0;
        const ssize_t n = ::read(fd, &record, sizeof record);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the program has ended (or the socket failed: end as if it had)
        if (n != static_cast<ssize_t>(sizeof record) || record == 0 || record == INT32_MIN) continue;
        if (record > 0) {
            if (guarded_count < kGuardCapacity) guarded[guarded_count++] = record;
            continue;
        }
        for (int i = 0; i < guarded_count; ++i) {
            if (guarded[i] == -record) {
                guarded[i] = guarded[--guarded_count];
                break;
            }
        }
    }

    for (int i = 0; i < guarded_count; ++i) ::kill(-guarded[i], SIGTERM);
    // About a second for the groups to end on their own (a process that has ended but not been
    // reaped yet still counts), then SIGKILL for what is left.
    for (int step = 0; step < 50; ++step) {
        bool any = false;
        for (int i = 0; i < guarded_count; ++i) {
            if (guarded[i] != 0 && ::kill(-guarded[i], 0) == 0) {
                any = true;
            } else {
                guarded[i] = 0;
            }
        }
        if (!any) ::_exit(0);
        sleep_ms(20);
    }
    for (int i = 0; i < guarded_count; ++i) {
        if (guarded[i] != 0) ::kill(-guarded[i], SIGKILL);
    }
    ::_exit(0);
}

Status fork_guard() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        return make_error("failed to start the child guard: socketpair: " + text::os_error(errno));
    }
    // The guard is started through an intermediate process that ends at once, so it is never
    // the program's child: the program has no extra child to reap (or to leave as a zombie when
    // the guard ends), and what waits for any child of the program never sees it. _Fork runs no
    // fork handlers and is safe to call in a multi-threaded program.
    const pid_t middle = ::_Fork();
    if (middle < 0) {
        const int e = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return make_error("failed to start the child guard: fork: " + text::os_error(e));
    }
    if (middle == 0) {
        const pid_t guard = ::_Fork();
        if (guard == 0) guard_main(fds[0]);
        ::_exit(guard < 0 ? 1 : 0);
    }
    ::close(fds[0]);
    int status = 0;
    for (;;) {
        if (::waitpid(middle, &status, 0) == middle) break;
        if (errno != EINTR) break;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ::close(fds[1]);
        return make_error("failed to start the child guard: its process could not be forked");
    }
    std::lock_guard lock(running_mutex);
    guard_fd = fds[1];
    return Status::success();
}

// Sends one record to the guard (under running_mutex). A guard that is gone is not replaced:
// from then on only end_running ends the children.
void tell_guard(std::int32_t record) {
    if (guard_fd < 0) return;
    for (;;) {
        if (::send(guard_fd, &record, sizeof record, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof record)) return;
        if (errno != EINTR) break;
    }
    ::close(guard_fd);
    guard_fd = -1;
}

// Called once the child has ended and before it is reaped, so that a process id in the set (and in
// the guard's table) always names our own child (alive or a zombie) and never a process that has
// since reused the number.
void remove_running(pid_t pid) {
    std::lock_guard lock(running_mutex);
    if (running.erase(pid) != 0) tell_guard(-static_cast<std::int32_t>(pid));
}

// execvp's search path when PATH is not set.
constexpr const char* kDefaultPath = "/bin:/usr/bin";

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// The PATH used for the lookup: the caller's override when it sets or removes PATH, otherwise
// the process's PATH as it is now (start-up replaces it, so it is read at every call).
std::string search_path(const Options& options) {
    auto it = options.env.find("PATH");
    if (it != options.env.end()) return it->second ? *it->second : std::string(kDefaultPath);
    const char* p = std::getenv("PATH");
    return p != nullptr ? std::string(p) : std::string(kDefaultPath);
}

struct Resolved {
    std::string path;
    int error = 0;  // errno when not found
};

// Finds program the way execvp does: a name with a slash is used as it is; otherwise each PATH
// entry is tried in order (an empty entry meaning the working directory) and the first
// executable regular file wins. Nothing found gives ENOENT, or EACCES when a candidate existed
// but could not be executed.
Resolved resolve(const std::string& program, const std::string& path_var,
                 const std::optional<std::string>& cwd) {
    if (program.empty()) return {{}, ENOENT};
    if (program.find('/') != std::string::npos) return {program, 0};
    bool saw_eacces = false;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t colon = path_var.find(':', pos);
        std::string dir = path_var.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        if (dir.empty()) dir = ".";
        if (dir.front() != '/' && cwd) dir = *cwd + "/" + dir;
        std::string candidate = dir + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return {candidate, 0};
            saw_eacces = true;
        } else if (errno == EACCES) {
            saw_eacces = true;
        }
        if (colon == std::string::npos) break;
        pos = colon + 1;
    }
    return {{}, saw_eacces ? EACCES : ENOENT};
}

// argv and envp for exec, built before the child exists (the child only uses the pointers).
struct ExecPlan {
    std::vector<std::string> argv_storage;
    std::vector<char*> argv;
    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    char** envp_ptr = nullptr;

    ExecPlan(const std::string& program, const std::vector<std::string>& args, const Options& options) {
        argv_storage.reserve(args.size() + 1);
        argv_storage.push_back(program);
        for (const auto& a : args) argv_storage.push_back(a);
        for (auto& a : argv_storage) argv.push_back(a.data());
        argv.push_back(nullptr);

        if (options.env.empty()) {
            envp_ptr = environ;
            return;
        }
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            std::string_view entry(*e);
            const std::size_t eq = entry.find('=');
            std::string key(entry.substr(0, eq));
            if (options.env.count(key) != 0) continue;
            env_storage.emplace_back(entry);
        }
        for (const auto& [key, value] : options.env) {
            if (value) env_storage.push_back(key + "=" + *value);
        }
        for (auto& e : env_storage) envp.push_back(e.data());
        envp.push_back(nullptr);
        envp_ptr = envp.data();
    }
};

// Pipe ends are kept above the standard descriptors so that the child's dup2 calls onto 0..2
// cannot overwrite one of them when the parent itself runs with a standard descriptor closed.
int above_stdio(int fd) {
    if (fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    int r = above_stdio(fds[0]);
    int w = above_stdio(fds[1]);
    if (r < 0 || w < 0) {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
        return false;
    }
    read_end.reset(r);
    write_end.reset(w);
    return true;
}

int wait_child(pid_t pid, int* status) {
    for (;;) {
        if (::waitpid(pid, status, 0) == pid) return 0;
        if (errno != EINTR) return errno;
    }
}

Output decode_status(int status) {
    Output out;
    if (WIFEXITED(status)) {
        out.exited = true;
        out.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out.exited = false;
        out.signal = WTERMSIG(status);
    }
    return out;
}

// ---- starting a waited child ----
//
// The child is made with clone(CLONE_VM | CLONE_VFORK) on a stack of its own, as the C library's
// posix_spawn does: no copy of a large program's memory, and the calling thread waits until the
// child has replaced its image or ended. Unlike posix_spawn, the child registers its own process
// group with the child guard before it replaces its image. It holds a copy of the guard socket
// until then (close-on-exec), so the guard cannot see the program's end before the registration,
// however early the program is killed: no waited child ever runs unguarded.

// What the child needs, prepared by the parent before the child exists. The child only reads it,
// except for `error`.
struct ChildStart {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;  // nullptr: the parent's working directory
    int out_fd = -1;
    int err_fd = -1;
    bool new_session = false;   // a session of its own (outlives the program); else a group of its own
    int guard_fd = -1;          // where the child registers its group; -1: it is not registered
    volatile int error = 0;     // the errno of the step that failed; 0 once the image is replaced
};

// The kernel's form of struct sigaction, for the raw call; all zero is SIG_DFL.
struct KernelSigaction {
    void* handler;
    unsigned long flags;
    void* restorer;
    std::uint64_t mask;
};
constexpr KernelSigaction kDefaultAction{};
constexpr std::uint64_t kNoSignals = 0;
constexpr std::uint64_t kAllSignals = ~std::uint64_t{0};

// The child's whole life. It shares the parent's memory (and the parent thread's errno), so it
// uses raw system calls only: async-signal-safe, and never a sanitizer's interceptor or its
// checks. It never returns: it replaces its image or exits with 127, leaving the failed step's
// errno in `error`.
[[gnu::no_sanitize("address", "undefined")]] int start_child(void* arg) {
    auto* start = static_cast<ChildStart*>(arg);
    // No handler of the program may run here: every disposition back to the default, while all
    // signals are still blocked (the parent blocked them around the clone).
    for (long sig = 1; sig <= 64; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            ::syscall(SYS_rt_sigaction, sig, &kDefaultAction, nullptr, sizeof(std::uint64_t));
        }
    }
    bool ok = start->new_session ? ::syscall(SYS_setsid) >= 0 : ::syscall(SYS_setpgid, 0, 0) == 0;
    if (ok && start->guard_fd >= 0) {
        // A guard that is gone (the send fails) leaves the child to end_running, as for every
        // child started after the guard went away.
        const auto record = static_cast<std::int32_t>(::syscall(SYS_getpid));
        while (::syscall(SYS_sendto, start->guard_fd, &record, sizeof record, MSG_NOSIGNAL, nullptr, 0) < 0 &&
               errno == EINTR) {
        }
    }
    if (ok) {
        // Not close-on-exec: when the program runs with standard input closed, this is 0 itself.
        const long null_fd = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY);
        ok = null_fd >= 0 && (null_fd == 0 || ::syscall(SYS_dup3, null_fd, 0, 0) == 0);
    }
    // The pipe ends are above 2 (above_stdio), so neither is overwritten here.
    ok = ok && ::syscall(SYS_dup3, start->out_fd, 1, 0) == 1 && ::syscall(SYS_dup3, start->err_fd, 2, 0) == 2;
    ok = ok && (start->cwd == nullptr || ::syscall(SYS_chdir, start->cwd) == 0);
    if (ok && ::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
        for (long fd = 3; fd < 65536; ++fd) ::syscall(SYS_close, fd);
    }
    if (ok) {
        ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &kNoSignals, nullptr, sizeof kNoSignals);
        ::syscall(SYS_execve, start->path, start->argv, start->envp);
    }
    start->error = errno != 0 ? errno : EINVAL;
    ::syscall(SYS_exit_group, 127);
    return 127;
}

// The child's stack: enough for start_child and the system call wrapper it uses.
constexpr std::size_t kChildStackSize = 64 * 1024;

// Starts start_child in a new process and returns its id once it has replaced its image or
// ended (then start.error tells why), or -errno when no process could be made.
pid_t clone_child(ChildStart& start) {
    void* stack = ::mmap(nullptr, kChildStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                         -1, 0);
    if (stack == MAP_FAILED) return -errno;
    // Every signal blocked, those the C library keeps for itself included, so that no handler
    // runs in the child before it has reset them; restored as soon as the child no longer runs
    // on this thread's memory.
    std::uint64_t saved = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &kAllSignals, &saved, sizeof saved);
    pid_t pid = ::clone(start_child, static_cast<char*>(stack) + kChildStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD,
                        &start);
    if (pid < 0) pid = -errno;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &saved, nullptr, sizeof saved);
    ::munmap(stack, kChildStackSize);
    return pid;
}

// Waits until the child has ended, forgets its group while it is still our zombie (its id cannot
// name another process yet), then reaps it. Once the child has ended it can no longer register
// itself, so no registration outlives it.
int finish_child(pid_t pid, int* status) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) break;
        if (errno != EINTR) break;
    }
    remove_running(pid);
    return wait_child(pid, status);
}

// Reads whatever is available on fd into sink; returns false at end of file.
bool drain(int fd, std::string& sink) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            sink.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return false;  // a read error ends the stream like end of file
    }
}

}  // namespace

Result<Output> run(const std::string& program, const std::vector<std::string>& args, const Options& options) {
    if (!options.during_path_import) env::wait_for_path();
    const Resolved resolved = resolve(program, search_path(options), options.cwd);
    if (resolved.error != 0) return make_error(text::os_error(resolved.error));

    ExecPlan plan(program, args, options);
    (void)start_child_guard();

    UniqueFd out_r, out_w, err_r, err_w;
    if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return make_error(text::os_error(errno));

    ChildStart start;
    start.path = resolved.path.c_str();
    start.argv = plan.argv.data();
    start.envp = plan.envp_ptr;
    start.cwd = options.cwd ? options.cwd->c_str() : nullptr;
    start.out_fd = out_w.get();
    start.err_fd = err_w.get();
    start.new_session = options.outlives_program;
    pid_t pid = -1;
    {
        // Started and listed under the lock end_running takes, so that it sees every child started
        // before it; the guard's socket cannot be closed meanwhile, and the records of the guard
        // keep their order (the child's registration comes before the parent's removal).
        std::lock_guard lock(running_mutex);
        if (!options.outlives_program) start.guard_fd = guard_fd;
        pid = clone_child(start);
        if (pid > 0 && !options.outlives_program) running.insert(pid);
    }
    if (pid < 0) return make_error(text::os_error(-pid));
    if (start.error != 0) {
        int status = 0;
        (void)finish_child(pid, &status);
        return make_error(text::os_error(start.error));
    }
    out_w.reset();
    err_w.reset();
    ::fcntl(out_r.get(), F_SETFL, ::fcntl(out_r.get(), F_GETFL) | O_NONBLOCK);
    ::fcntl(err_r.get(), F_SETFL, ::fcntl(err_r.get(), F_GETFL) | O_NONBLOCK);

    using SteadyClock = std::chrono::steady_clock;
    std::optional<SteadyClock::time_point> deadline;
    if (options.timeout) deadline = SteadyClock::now() + *options.timeout;

    std::string out_text, err_text;
    bool out_open = true, err_open = true;
    bool timed_out = false;
    while (out_open || err_open) {
        pollfd fds[2];
        nfds_t count = 0;
        int out_index = -1, err_index = -1;
        if (out_open) {
            out_index = static_cast<int>(count);
            fds[count++] = pollfd{out_r.get(), POLLIN, 0};
        }
        if (err_open) {
            err_index = static_cast<int>(count);
            fds[count++] = pollfd{err_r.get(), POLLIN, 0};
        }
        int wait_ms = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
            if (left.count() <= 0) {
                timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
        }
        const int n = ::poll(fds, count, wait_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) continue;  // the deadline is checked at the top of the loop
        if (out_index >= 0 && fds[out_index].revents != 0) out_open = drain(out_r.get(), out_text);
        if (err_index >= 0 && fds[err_index].revents != 0) err_open = drain(err_r.get(), err_text);
    }

    if (timed_out) {
        // The whole group: a child's own children would otherwise live on.
        ::killpg(pid, SIGKILL);
        out_r.reset();
        err_r.reset();
        int status = 0;
        (void)finish_child(pid, &status);
        return make_error("process timed out after " + std::to_string(options.timeout->count()) + " ms");
    }

    // Normally both streams have ended here; after a failed poll, closing them keeps a child that
    // is still writing from blocking on a full pipe while we wait for it.
    out_r.reset();
    err_r.reset();
    int status = 0;
    if (int e = finish_child(pid, &status); e != 0) return make_error(text::os_error(e));
    Output output = decode_status(status);
    output.out = std::move(out_text);
    output.err = std::move(err_text);
    return output;
}

void end_running() {
    std::lock_guard lock(running_mutex);
    for (pid_t pid : running) ::killpg(pid, SIGTERM);
}

Status start_child_guard() {
    static std::once_flag once;
    static Status started;
    std::call_once(once, [] { started = fork_guard(); });
    return started;
}

Status spawn_detached(const std::string& program, const std::vector<std::string>& args, const Options& options) {
    if (!options.during_path_import) env::wait_for_path();
    const Resolved resolved = resolve(program, search_path(options), options.cwd);
    if (resolved.error != 0) return make_error(text::os_error(resolved.error));

    ExecPlan plan(program, args, options);

    // The child runs in a new session under an intermediate process that exits at once, so the
    // program is re-parented to init and never lingers as our zombie. Exec failures come back
    // through a close-on-exec pipe: nothing read means the exec succeeded.
    UniqueFd err_r, err_w;
    if (!make_pipe(err_r, err_w)) return make_error(text::os_error(errno));
    const int report_fd = err_w.get();
    const char* path = resolved.path.c_str();
    const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;
    char* const* argv = plan.argv.data();
    char* const* envp = plan.envp_ptr;

    const pid_t middle = ::fork();
    if (middle < 0) return make_error(text::os_error(errno));
    if (middle == 0) {
        // Only async-signal-safe calls from here on.
        auto report = [report_fd](int e) {
            ssize_t ignored = ::write(report_fd, &e, sizeof e);
            (void)ignored;
        };
        ::setsid();
        const pid_t child = ::fork();
        if (child < 0) {
            report(errno);
            ::_exit(1);
        }
        if (child > 0) ::_exit(0);

        sigset_t empty;
        sigemptyset(&empty);
        ::sigprocmask(SIG_SETMASK, &empty, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
        }
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd < 0) {
            report(errno);
            ::_exit(127);
        }
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        if (cwd != nullptr && ::chdir(cwd) != 0) {
            report(errno);
            ::_exit(127);
        }
        // Close every inherited descriptor except the report pipe (close-on-exec itself).
        close_descriptors_except(3, report_fd);
        ::execve(path, argv, envp);
        report(errno);
        ::_exit(127);
    }

    err_w.reset();
    int status = 0;
    (void)wait_child(middle, &status);
    int child_errno = 0;
    for (;;) {
        const ssize_t n = ::read(err_r.get(), &child_errno, sizeof child_errno);
        if (n < 0 && errno == EINTR) continue;
        if (n == static_cast<ssize_t>(sizeof child_errno)) return make_error(text::os_error(child_errno));
        break;
    }
    return Status::success();
}

std::optional<std::string> find_in_path(const std::string& program) {
    env::wait_for_path();
    if (program.find('/') != std::string::npos) {
        struct stat st {};
        if (::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(program.c_str(), X_OK) == 0) {
            return program;
        }
        return std::nullopt;
    }
    const Resolved resolved = resolve(program, search_path(Options{}), std::nullopt);
    if (resolved.error != 0) return std::nullopt;
    return resolved.path;
}

}  // namespace tw::process
