// Things other than a regular file put where a program expects one (a FIFO, a socket, a
// directory, devices behind symbolic links), and a watchdog for calls that must answer rather
// than wait for ever on one of them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tw::test_support {

namespace fs = std::filesystem;

enum class OddKind {
    fifo,            // a FIFO nobody writes to or reads from
    socket,          // a bound Unix socket
    directory,       // an empty directory
    null_device,     // a symbolic link to a character device that reads as empty
    zero_device,     // a symbolic link to a character device that never ends (zeros)
    link_to_fifo,    // a symbolic link to a FIFO
};

struct OddFile {
    OddKind kind;
    const char* name;
    // The error text the program gives for it: the cause that follows a command's own prefix.
    const char* cause;
};

// Every kind, for tables of cases.
const std::vector<OddFile>& odd_files();

// Puts the kind at path (missing parent directories are created). The devices are nodes made in
// `scratch` when the test runs as root (never the system's own /dev entries, which a faulty
// rewrite could replace), and links to /dev/null and /dev/zero otherwise. Throws on failure.
void make_odd_file(const fs::path& path, OddKind kind, const fs::path& scratch);

// Whether path still holds what make_odd_file put there (the same kind, a link still a link).
bool odd_file_intact(const fs::path& path, OddKind kind);

// Runs body on a thread of its own and waits up to limit for it. A body still running then is
// stuck for good (a thread cannot be stopped): the watchdog prints what hung and ends the test
// program with exit code 1, so the test fails instead of hanging the suite.
void must_answer(const std::string& what, const std::function<void()>& body,
                 std::chrono::seconds limit = std::chrono::seconds(10));

}  // namespace tw::test_support
