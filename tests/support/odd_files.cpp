/*
 * Makes file system entries that are not regular files, checks later that they are still what they
 * were, and runs code that might block on them under a time limit. The table lists the kinds, and
 * the maker and the checker each switch on the same kind. Links point at a node or FIFO kept in a
 * scratch directory, or at a system device. Failed system calls become exceptions that carry the
 * errno text.
 */
#include "test_support/odd_files.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tw::test_support {

namespace {

// Reads errno, so it has to be called straight after the failing call, before anything else can
// change it.
[[noreturn]] void fail(const fs::path& path, const char* step) {
    throw std::runtime_error(std::string("cannot make ") + step + " at " + path.string() + ": " +
                             std::strerror(errno));
}

// A character device node in scratch (as root), or the system's own device otherwise.
fs::path device(const fs::path& scratch, const char* name, unsigned minor) {
    // Creating a device node needs privileges, so other users get a path to the existing device
    // and scratch stays untouched.
    if (::geteuid() != 0) return fs::path("/dev") / name;
    const fs::path node = scratch / (std::string("odd-") + name);
    struct stat st {};
    // A node left by an earlier call with the same scratch is reused, since mknod would fail with
    // EEXIST.
    if (::lstat(node.c_str(), &st) == 0) return node;
    fs::create_directories(scratch);
    // On Linux, major 1 holds the memory devices: minor 3 is null and minor 5 is zero.
    if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0) fail(node, "a device node");
    return node;
}

}  // namespace

const std::vector<OddFile>& odd_files() {
    static const std::vector<OddFile> all = {
        {OddKind::fifo, "FIFO", "not a regular file (a FIFO)"},
        {OddKind::socket, "socket", "not a regular file (a socket)"},
        {OddKind::directory, "directory", "Is a directory (os error 21)"},
        {OddKind::null_device, "link to a null device", "not a regular file (a character device)"},
        {OddKind::zero_device, "link to a zero device", "not a regular file (a character device)"},
        {OddKind::link_to_fifo, "link to a FIFO", "not a regular file (a FIFO)"},
    };
    return all;
}

void make_odd_file(const fs::path& path, OddKind kind, const fs::path& scratch) {
    fs::create_directories(path.parent_path());
    switch (kind) {
        case OddKind::fifo:
            if (::mkfifo(path.c_str(), 0644) != 0) fail(path, "a FIFO");
            return;
        case OddKind::socket: {
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // The path must leave room for its terminating NUL, which the copy below includes.
            // With the 108 bytes Linux gives sun_path, 107 characters fit and 108 are refused.
            if (path.native().size() >= sizeof addr.sun_path) {
                // No system call has failed here, so errno is set by hand for the message.
                errno = ENAMETOOLONG;
                fail(path, "a socket");
            }
            std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
            const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            // Binding is what creates the socket file. The file stays on disk after the descriptor
            // is closed, with nobody listening on it.
            if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail(path, "a socket");
            ::close(s);
            return;
        }
        case OddKind::directory:
            fs::create_directory(path);
            return;
        case OddKind::null_device:
            fs::create_symlink(device(scratch, "null", 3), path);
            return;
        case OddKind::zero_device:
            fs::create_symlink(device(scratch, "zero", 5), path);
            return;
        case OddKind::link_to_fifo: {
            // The target is named after the link, so links called a and b get separate FIFOs in
            // one scratch. Two links with the same file name would collide there, and mkfifo would
            // throw through fail.
            const fs::path fifo = scratch / ("odd-fifo-for-" + path.filename().string());
            fs::create_directories(scratch);
            if (::mkfifo(fifo.c_str(), 0644) != 0) fail(fifo, "a FIFO");
            fs::create_symlink(fifo, path);
            return;
        }
    }
}

bool odd_file_intact(const fs::path& path, OddKind kind) {
    struct stat lst {};
    struct stat st {};
    // lstat describes the entry itself and stat what it leads to, so a dangling link already
    // counts as not intact.
    if (::lstat(path.c_str(), &lst) != 0 || ::stat(path.c_str(), &st) != 0) return false;
    switch (kind) {
        case OddKind::fifo: return S_ISFIFO(lst.st_mode);
        case OddKind::socket: return S_ISSOCK(lst.st_mode);
        case OddKind::directory: return S_ISDIR(lst.st_mode);
        case OddKind::null_device:
        // The entry must still be a link and its target still a character device; an entry
        // replaced by a regular file fails the first half.
        case OddKind::zero_device: return S_ISLNK(lst.st_mode) && S_ISCHR(st.st_mode);
        case OddKind::link_to_fifo: return S_ISLNK(lst.st_mode) && S_ISFIFO(st.st_mode);
    }
    return false;
}

// Runs body on a second thread and waits for its done flag. If the limit passes, the whole process
// ends with status 1, because a stuck thread can be neither joined nor stopped. Body must not
// throw: an exception leaving a thread's function terminates the program.
void must_answer(const std::string& what, const std::function<void()>& body, std::chrono::seconds limit) {
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    // Body can be held by reference because this function returns only after the join.
    std::thread worker([state, &body] {
        body();
        std::lock_guard<std::mutex> lock(state->mutex);
        state->done = true;
        state->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(state->mutex);
    // The predicate covers a worker that finishes before the wait begins, as well as spurious
    // wakeups.
    if (!state->cv.wait_for(lock, limit, [&] { return state->done; })) {
        std::fprintf(stderr, "HUNG: %s did not answer within %lld s\n", what.c_str(),
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        // Skips static destructors and atexit handlers, which could block on something the stuck
        // thread holds.
        std::_Exit(1);
    }
    lock.unlock();
    worker.join();
}

}  // namespace tw::test_support
