// Child processes: one runner for every outside program Tidewick starts.
// The program is found through PATH (no shell unless the caller runs "sh" itself), arguments are
// passed unchanged, standard input is /dev/null, standard output and standard error are captured
// whole (read concurrently, so large outputs cannot deadlock), and the caller waits until the
// child ends.
//
// A child that the program waits for never outlives the program, nor do the processes it starts
// in its own process group, however the program ends: its quit (end_running), SIGKILL, the X
// server going away or any other end. A small guard process (see start_child_guard) watches the
// program and ends them when it is gone. What is started to outlive the program on purpose (a
// terminal, a server it starts) is started with Options::outlives_program or spawn_detached and
// is never ended by it.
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
    // A child that is waited for and captured as usual but meant to keep running after the
    // program (a server that runs in the foreground of its start command): it starts in a new
    // session and neither end_running nor the child guard ends it.
    bool outlives_program = false;
};

// Runs program with args and waits for it (until both output streams end and the child exits).
// The child leads a process group of its own (see end_running), which the child guard ends
// should the program end while the child still runs (unless options.outlives_program).
// Safe to call from many threads at once; the child inherits no descriptor but 0, 1 and 2, an
// empty signal mask and default signal dispositions. A child that cannot be started gives the operating
// system's error text with " (os error N)", e.g. "No such file or directory (os error 2)".
Result<Output> run(const std::string& program, const std::vector<std::string>& args,
                   const Options& options = {});

// Ends the children that run() is still waiting for, with whatever they started (each child leads
// a process group of its own): SIGTERM to each group. For the program's own end: the calls that
// wait for these children then return with the signal as the child's end. Children started after
// this call are not affected. (Once the program has ended, the child guard sends SIGKILL to
// whatever of these groups is still there after about a second.)
void end_running();

// Starts the child guard, once per process (later calls return the first call's outcome); run()
// starts it by itself on first use, and the application starts it early, while the process is
// still small (the guard is a forked copy of it). The guard is a process of its own (named
// "tidewick-guard", in a session of its own, ignoring termination signals) that learns the
// process group of every child run() starts from the child itself, before the child runs its
// program (so no such child runs unguarded, even when the program is killed while starting it),
// and forgets it once the child has ended, before it is reaped. When the
// program ends, however it ends, the guard's end of a socket sees end of file: it sends SIGTERM
// to every group still registered, SIGKILL to what is left about a second later, and ends.
// A process that replaces its image (exec) leaves the old guard to end the children of the old
// image; the new image starts a guard of its own. Without a guard (it could not be started, or
// it was killed) children are ended only by end_running.
Status start_child_guard();

// Starts program detached (not waited for), stdin/stdout/stderr on /dev/null, in a new session.
// Used where the child outlives the call and the program (a terminal window); neither
// end_running nor the child guard ends it. Start failures as for run().
Status spawn_detached(const std::string& program, const std::vector<std::string>& args,
                      const Options& options = {});

// Looks program up in PATH the way run() would (after the PATH import); nullopt when not found.
std::optional<std::string> find_in_path(const std::string& program);

}  // namespace tw::process
