// Start-up pieces of the application: the login-shell PATH import and the start-up thread.
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/startup.hpp"
#include "test_support/files.hpp"
#include "test_support/temp.hpp"

namespace {

using namespace tw::test_support;

class LoginShell : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(home); }
    TempDir root;
    fs::path home = root.path() / "home";
    fs::path shell = root.path() / "fake-shell";
    fs::path record = root.path() / "record";
};

TEST_F(LoginShell, PathIsTakenFromTheShellsEnvironment) {
    // The stand-in prints noise like a chatty shell profile, then runs the command it was given
    // with a PATH of its own; it records its arguments, environment and working directory.
    write_executable(shell,
                     "#!/bin/sh\n"
                     "printf '%s\\n' \"$1\" \"$DISABLE_AUTO_UPDATE\" \"$(pwd)\" > '" + record.string() + "'\n"
                     "echo 'Welcome! PATH=/not/this'\n"
                     "PATH=/login/bin:/usr/bin:/bin OTHER=1 exec /bin/sh -c \"$2\"\n");
    auto path = tw::app::login_shell_path(shell.string(), home);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, "/login/bin:/usr/bin:/bin");
    EXPECT_EQ(read_file(record), "-ilc\ntrue\n" + home.string() + "\n");
}

TEST_F(LoginShell, FailuresLeaveNoPath) {
    struct Case {
        const char* name;
        std::string script;
    };
    const Case cases[] = {
        {"exit status 1", "#!/bin/sh\n/bin/sh -c \"$2\"; exit 1\n"},
        {"no PATH printed", "#!/bin/sh\nexec env -i /bin/sh -c \"$2\"\n"},
        {"nothing printed", "#!/bin/sh\nexit 0\n"},
    };
    for (const auto& c : cases) {
        write_executable(shell, c.script);
        EXPECT_FALSE(tw::app::login_shell_path(shell.string(), home).has_value()) << c.name;
    }
    EXPECT_FALSE(tw::app::login_shell_path((root.path() / "missing-shell").string(), std::nullopt));
    // A shell that hangs is given up after the safety time.
    write_executable(shell, "#!/bin/sh\nsleep 30\n");
    EXPECT_FALSE(tw::app::login_shell_path(shell.string(), std::nullopt, std::chrono::milliseconds(300)));
}

TEST(LoginShellOutput, MarkersDelimitTheEnvironment) {
    using tw::app::path_from_shell_output;
    const std::string m = "__TIDEWICK_SHELL_ENV__";
    EXPECT_EQ(path_from_shell_output("motd\n" + m + std::string("A=1\0PATH=/a:/b\0B=2\0", 19) + m),
              "/a:/b");
    EXPECT_EQ(path_from_shell_output(m + std::string("A=1\0", 4) + m), std::nullopt);
    EXPECT_EQ(path_from_shell_output(m + std::string("PATH=/x\0", 8)), std::nullopt);
    // A variable whose value is the marker (an interactive dash exports `_`) ends nothing.
    EXPECT_EQ(path_from_shell_output(m + "_=" + m + std::string("\0PATH=/p\0", 9) + m), "/p");
}

TEST(StartupThread, RunsWithTheRequestedStackAndReportsCreationFailure) {
    std::size_t seen = 0;
    auto st = tw::app::run_on_startup_thread(tw::app::kContextStackSize, [&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &seen);
        pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(st.ok());
    EXPECT_GE(seen, 8u * 1024 * 1024);

    bool ran = false;
    // No system can map a stack this large: thread creation itself fails.
    auto failed = tw::app::run_on_startup_thread(std::size_t(1) << 60, [&] { ran = true; });
    ASSERT_FALSE(failed.ok());
    EXPECT_FALSE(ran);
    EXPECT_EQ(failed.error().rfind("unable to create thread with 8MiB stack: ", 0), 0u) << failed.error();
}

}  // namespace
