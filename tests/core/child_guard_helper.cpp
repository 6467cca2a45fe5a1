// A program that starts children the way Tidewick does and then waits to be ended, for the tests
// of what its children do when it ends.
//
//   child_guard_helper DIR (waited|outlives|detached SCRIPT)...
//   child_guard_helper DIR kill-while-starting COUNT MICROSECONDS SCRIPT
//
// Each SCRIPT runs as `sh -c SCRIPT` in DIR, on a thread of its own: waited for through
// process::run ("outlives": with Options::outlives_program), or started with
// process::spawn_detached. The program writes its own pid to DIR/helper, then waits forever.
//
// kill-while-starting: the program starts its child guard (as the application does at start-up),
// then COUNT threads that each wait for SCRIPT through process::run, all released at once, and
// SIGKILLs itself MICROSECONDS after releasing them, while children are still being started.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "core/process.hpp"

namespace {

[[noreturn]] void kill_while_starting(const std::string& dir, int count, long microseconds, const std::string& script) {
    (void)tw::process::start_child_guard();
    std::mutex mutex;
    std::condition_variable released;
    bool go = false;
    for (int i = 0; i < count; ++i) {
        std::thread([&, dir, script] {
            {
                std::unique_lock lock(mutex);
                released.wait(lock, [&] { return go; });
            }
            tw::process::Options options;
            options.cwd = dir;
            (void)tw::process::run("sh", {"-c", script}, options);
        }).detach();
    }
    {
        std::lock_guard lock(mutex);
        go = true;
    }
    released.notify_all();
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[2]) == "kill-while-starting") {
        kill_while_starting(argv[1], std::stoi(argv[3]), std::stol(argv[4]), argv[5]);
    }
    if (argc < 2 || argc % 2 != 0) {
        std::fprintf(stderr,
                     "usage: child_guard_helper DIR (waited|outlives|detached SCRIPT)...\n"
                     "       child_guard_helper DIR kill-while-starting COUNT MICROSECONDS SCRIPT\n");
        return 2;
    }
    const std::string dir = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string mode = argv[i];
        const std::string script = argv[i + 1];
        std::thread([dir, mode, script] {
            tw::process::Options options;
            options.cwd = dir;
            if (mode == "detached") {
                (void)tw::process::spawn_detached("sh", {"-c", script}, options);
                return;
            }
            options.outlives_program = mode == "outlives";
            (void)tw::process::run("sh", {"-c", script}, options);
        }).detach();
    }
    std::ofstream(dir + "/helper.tmp") << ::getpid() << "\n";
    std::rename((dir + "/helper.tmp").c_str(), (dir + "/helper").c_str());
    for (;;) ::pause();
}
