// A library preloaded into a test's program (LD_PRELOAD) that refuses the program's first
// SOCK_SEQPACKET socket pair with EMFILE, as a process out of descriptors would: the child guard's
// socket, which the start-up asks for before anything else of that kind. It takes itself out of
// the environment at load, so that the programs the process starts run normally.
#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

std::atomic<bool> refused{false};

[[gnu::constructor]] void leave_environment() { ::unsetenv("LD_PRELOAD"); }

}  // namespace

extern "C" int socketpair(int domain, int type, int protocol, int fds[2]) {
    if ((type & 0xf) == SOCK_SEQPACKET && !refused.exchange(true)) {
        errno = EMFILE;
        return -1;
    }
    using Real = int (*)(int, int, int, int*);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "socketpair"));
    return real(domain, type, protocol, fds);
}
