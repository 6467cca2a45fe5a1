#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/env.hpp"
#include "core/process.hpp"
#include "test_support/temp.hpp"

namespace {

TEST(Env, HomeForms) {
    tw::test_support::ScopedEnv guard;
    guard.keep("HOME");
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    const std::filesystem::path user_db_home = pw->pw_dir;

    ::setenv("HOME", "/tmp/some home", 1);
    EXPECT_EQ(tw::env::home_from_env(), std::filesystem::path("/tmp/some home"));
    EXPECT_EQ(tw::env::home_dir(), std::filesystem::path("/tmp/some home"));

    ::setenv("HOME", "", 1);
    EXPECT_EQ(tw::env::home_from_env(), std::filesystem::path(""));
    EXPECT_EQ(tw::env::home_dir(), user_db_home);

    ::unsetenv("HOME");
    EXPECT_EQ(tw::env::home_from_env(), std::nullopt);
    EXPECT_EQ(tw::env::home_dir(), user_db_home);
}

// The start-up imports PATH beside the rest of the start: the import returns at once, and a child
// started meanwhile waits for it and runs with the imported PATH.
TEST(Env, ChildrenWaitForThePathImport) {
    tw::test_support::ScopedEnv guard;
    guard.keep("PATH");
    ::setenv("PATH", "/usr/bin:/bin", 1);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    tw::env::start_path_import([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return std::optional<std::string>("/imported/bin:/usr/bin:/bin");
    });
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(300));
    auto out = tw::process::run("/bin/sh", {"-c", "printf %s \"$PATH\""});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->out, "/imported/bin:/usr/bin:/bin");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(400));

    // An import that fails leaves PATH as it was; a later wait returns at once.
    tw::env::start_path_import([]() -> std::optional<std::string> { throw std::runtime_error("no shell"); });
    tw::env::wait_for_path();
    EXPECT_STREQ(std::getenv("PATH"), "/imported/bin:/usr/bin:/bin");
}

}  // namespace
