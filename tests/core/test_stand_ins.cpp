// The tests' stand-in programs log each call as one record, also when several run at once (a
// router started in the background beside a new installation).
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "test_support/sandbox.hpp"
#include "test_support/temp.hpp"

namespace tw::test_support {
namespace {

// The record of one call as the log gives it back: the program's name, then its arguments.
std::vector<std::string> call_of(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> call = {name};
    call.insert(call.end(), args.begin(), args.end());
    return call;
}

// Two stand-ins at once, many times: each record is appended whole, never mixed with the other's.
TEST(StandIns, CallsOfStandInsRunningAtOnceAreLoggedWhole) {
    TempDir dir;
    StandIns bin(dir.path() / "bin");
    bin.add("npm", "");
    bin.add("ccr", "");
    const std::vector<std::string> npm_args = {"install", "-g", "@scope/package@2", "with space", "a", "b", "c", "d"};
    const std::vector<std::string> ccr_args = {"start", "x", "y"};
    constexpr std::size_t kRounds = 200;
    const auto run = [&](const std::string& name, const std::vector<std::string>& args) {
        return std::async(std::launch::async, [&bin, name, args] { return tw::process::run((bin.dir() / name).string(), args); });
    };
    for (std::size_t round = 0; round < kRounds; ++round) {
        auto npm = run("npm", npm_args);
        auto ccr = run("ccr", ccr_args);
        ASSERT_TRUE(npm.get().ok());
        ASSERT_TRUE(ccr.get().ok());
    }
    EXPECT_EQ(bin.calls().size(), 2 * kRounds);
    EXPECT_EQ(bin.calls_of("npm"), std::vector<std::vector<std::string>>(kRounds, call_of("npm", npm_args)));
    EXPECT_EQ(bin.calls_of("ccr"), std::vector<std::vector<std::string>>(kRounds, call_of("ccr", ccr_args)));
}

}  // namespace
}  // namespace tw::test_support
