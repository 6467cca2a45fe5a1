// Finding and watching processes through /proc, for tests of what a program leaves running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tw::test_support {

// Whether a process is gone: no such process, or a zombie waiting for whoever inherited it.
bool process_gone(pid_t pid);

// Whether the process is gone within `limit` (asked every 10 ms).
bool gone_within(pid_t pid, std::chrono::milliseconds limit);

// The running processes (zombies left out) whose environment, as they were started with it,
// holds `entry` ("NAME=value"). A program's children inherit its environment, so a value that
// only one test's program has finds that program with everything it started, however deep.
std::vector<pid_t> processes_with_environment(const std::string& entry);

// The processes of processes_with_environment(entry) still running once they have had `limit` to
// end (asked every 50 ms): empty as soon as none is left.
std::vector<pid_t> processes_left_with_environment(const std::string& entry, std::chrono::milliseconds limit);

// "pid: command line" of each process, one a line, for failure messages.
std::string describe_processes(const std::vector<pid_t>& pids);

}  // namespace tw::test_support
