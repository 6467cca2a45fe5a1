#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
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
// started meanwhile waits for it and runs with the imported PATH. The import is held until the
// test lets it go, so that neither check depends on how fast the machine is.
TEST(Env, ChildrenWaitForThePathImport) {
    tw::test_support::ScopedEnv guard;
    guard.keep("PATH");
    ::setenv("PATH", "/usr/bin:/bin", 1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto start = std::async(std::launch::async, [released] {
        tw::env::start_path_import([released] {
            released.wait();
            return std::optional<std::string>("/imported/bin:/usr/bin:/bin");
        });
    });
    const bool returned = start.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    auto child = std::async(std::launch::async, [] { return tw::process::run("/bin/sh", {"-c", "printf %s \"$PATH\""}); });
    // A child that did not wait would have run with the old PATH by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool child_waited = child.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    release.set_value();
    start.wait();
    EXPECT_TRUE(returned) << "the start waited for the import";
    EXPECT_TRUE(child_waited) << "the child ran before the import was in";
    auto out = child.get();
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->out, "/imported/bin:/usr/bin:/bin");

    // An import that fails leaves PATH as it was; a later wait returns at once.
    tw::env::start_path_import([]() -> std::optional<std::string> { throw std::runtime_error("no shell"); });
    tw::env::wait_for_path();
    EXPECT_STREQ(std::getenv("PATH"), "/imported/bin:/usr/bin:/bin");
}

// Work that must not be held by the import (the main thread's start of the URL handler) is left
// with it and runs on the import's thread once PATH is in; with no import in progress it runs at
// once on the calling thread.
TEST(Env, WorkAfterThePathImportDoesNotWaitForIt) {
    tw::test_support::ScopedEnv guard;
    guard.keep("PATH");
    ::setenv("PATH", "/usr/bin:/bin", 1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    tw::env::start_path_import([released] {
        released.wait();
        return std::optional<std::string>("/imported/bin:/usr/bin:/bin");
    });
    std::atomic<bool> ran{false};
    std::string seen;
    std::thread::id where;
    auto handed = std::async(std::launch::async, [&] {
        tw::env::after_path_import([&] {
            seen = std::getenv("PATH");
            where = std::this_thread::get_id();
            ran = true;
        });
    });
    const bool returned = handed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const bool ran_early = ran.load();
    release.set_value();
    handed.wait();
    EXPECT_TRUE(returned) << "the caller waited for the import";
    EXPECT_FALSE(ran_early) << "the work ran before the import was in";
    tw::env::wait_for_path();
    for (int i = 0; i < 10000 && !ran.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(ran.load());
    EXPECT_EQ(seen, "/imported/bin:/usr/bin:/bin");
    EXPECT_NE(where, std::this_thread::get_id());

    bool at_once = false;
    tw::env::after_path_import([&] {
        at_once = true;
        where = std::this_thread::get_id();
    });
    EXPECT_TRUE(at_once);
    EXPECT_EQ(where, std::this_thread::get_id());
}

}  // namespace
