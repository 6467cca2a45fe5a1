/*
 * Finds and watches processes through the text files under /proc. One scan lists the processes
 * whose environment holds a given entry, and the waiting functions repeat a check until it
 * succeeds or a deadline passes. A process that has exited but has not been reaped counts as gone
 * throughout. Processes may vanish between any two reads, and an unreadable file simply reads as
 * empty.
 */
#include "test_support/processes.hpp"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

namespace tw::test_support {

namespace {

std::string read_proc(pid_t pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

bool process_gone(pid_t pid) {
    const std::string stat = read_proc(pid, "stat");
    if (stat.empty()) return true;
    // The command name sits in parentheses and may itself contain spaces or a closing one, so the
    // last is searched for. In "12 (a) b) Z 1" it is at index 8, and the state letter is two
    // further on, at 10.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The check comes before the deadline test, so even a zero limit looks once.
    while (!process_gone(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<pid_t> processes_with_environment(const std::string& entry) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* e = ::readdir(proc)) {
        const std::string name = e->d_name;
        // Only the all-digit entries of /proc are processes.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        const std::string environment = read_proc(pid, "environ");
        std::size_t start = 0;
        bool holds = false;
        // Entries are separated by NUL bytes and compared whole, so "A=1" does not match "A=12".
        // For "A=1\0B=2\0" the starts are 0 and 4, and then 8, the size, ends the loop.
        while (start < environment.size() && !holds) {
            std::size_t end = environment.find('\0', start);
            if (end == std::string::npos) end = environment.size();
            holds = environment.compare(start, end - start, entry) == 0;
            start = end + 1;
        }
        // Checked again because the process may have exited since its environment was read.
        if (holds && !process_gone(pid)) found.push_back(pid);
    }
    ::closedir(proc);
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<pid_t> processes_left_with_environment(const std::string& entry, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::vector<pid_t> left = processes_with_environment(entry);
        // An empty result means all have gone; otherwise the caller gets those found by the last
        // scan.
        if (left.empty() || std::chrono::steady_clock::now() > deadline) return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string describe_processes(const std::vector<pid_t>& pids) {
    std::string text;
    for (pid_t pid : pids) {
        std::string command = read_proc(pid, "cmdline");
        // Arguments are NUL-separated in cmdline, so they are joined with spaces for reading.
        std::replace(command.begin(), command.end(), '\0', ' ');
        std::string comm = read_proc(pid, "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        text += std::to_string(pid) + " (" + comm + "): " + command + "\n";
    }
    return text;
}

}  // namespace tw::test_support
