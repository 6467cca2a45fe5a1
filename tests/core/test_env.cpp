#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/env.hpp"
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

}  // namespace
