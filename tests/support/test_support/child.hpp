// A piece of a test run in a child process, for tests that need a second process at work.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tw::test_support {

// Runs body in a child process, which ends with 0 when body returns true (1 when it returns false
// or throws) and never returns to the test runner. Returns the child's pid (-1 when fork fails).
template <class F>
pid_t in_child(F body) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    bool ok = false;
    try {
        ok = body();
    } catch (...) {
    }
    ::_exit(ok ? 0 : 1);
}

// Waits for the child and returns its wait status; -1 when there is no such child.
inline int wait_for_child(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return -1;
    }
}

}  // namespace tw::test_support
