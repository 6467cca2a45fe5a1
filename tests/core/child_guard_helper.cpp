// A program that starts children the way Tidewick does and then waits to be ended, for the tests
// of what its children do when it ends.
//
//   child_guard_helper DIR (waited|outlives|detached SCRIPT)...
//
// Each SCRIPT runs as `sh -c SCRIPT` in DIR, on a thread of its own: waited for through
// process::run ("outlives": with Options::outlives_program), or started with
// process::spawn_detached. The program writes its own pid to DIR/helper, then waits forever.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "core/process.hpp"

int main(int argc, char** argv) {
    if (argc < 2 || argc % 2 != 0) {
        std::fprintf(stderr, "usage: child_guard_helper DIR (waited|outlives|detached SCRIPT)...\n");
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
