// Child processes: one runner for every outside program Tidewick starts.
// The program is found through PATH (no shell unless the caller runs "sh" itself), arguments are
// passed unchanged, standard input is /dev/null, standard output and standard error are captured
// whole (read concurrently, so large outputs cannot deadlock), and the caller waits until the
// child ends.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tw::process {

struct Output {
    bool exited = false;   // ended by exit() (false: killed by a signal)
    int exit_code = -1;    // valid when exited
    int signal = 0;        // valid when !exited
    std::string out;       // standard output, raw bytes
    std::string err;       // standard error, raw bytes

    bool success() const { return exited && exit_code == 0; }
    // "exit status: N" or "signal: N" — for error texts.
    std::string status_text() const;
};

struct Options {
    std::optional<std::string> cwd;                                // working directory
    // Set (value) or remove (nullopt) variables of the inherited environment. A PATH given here
    // is also the one the program is looked up in.
    std::map<std::string, std::optional<std::string>> env;
    // Safety net for tests and background work; the commands themselves wait without limit.
    // When exceeded the child is killed and run() fails with "process timed out after N ms".
    std::optional<std::chrono::milliseconds> timeout;
    // Every start waits for the PATH import of the start-up (tw::env::wait_for_path); only the
    // import's own login shell must not.
    bool during_path_import = false;
};

// Runs program with args and waits for it (until both output streams end and the child exits).
// The child leads a process group of its own (see end_running).
// Safe to call from many threads at once; the child inherits no descriptor but 0, 1 and 2, an
// empty signal mask and default signal dispositions. A child that cannot be started gives the operating
// system's error text with " (os error N)", e.g. "No such file or directory (os error 2)".
Result<Output> run(const std::string& program, const std::vector<std::string>& args,
                   const Options& options = {});

// Ends the children that run() is still waiting for, with whatever they started (each child leads
// a process group of its own): SIGTERM to each group. For the program's own end: the calls that
// wait for these children then return with the signal as the child's end. Children started after
// this call are not affected.
void end_running();

// Starts program detached (not waited for), stdin/stdout/stderr on /dev/null. Used where the
// child outlives the call (a terminal window). Start failures as for run().
Status spawn_detached(const std::string& program, const std::vector<std::string>& args,
                      const Options& options = {});

// Looks program up in PATH the way run() would (after the PATH import); nullopt when not found.
std::optional<std::string> find_in_path(const std::string& program);

}  // namespace tw::process
