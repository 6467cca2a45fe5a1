// The real router package, installed with the real npm into a prefix kept in the build
// directory, driven by install_ccr, the router start task and restart_ccr. The router's port is
// fixed, so this test runs alone (RUN_SERIAL); it stops the router before it ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <sstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "ccr/commands.hpp"
#include "ccr/config_file.hpp"
#include "ccr/process_control.hpp"
#include "core/runtime.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "test_support/files.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp.hpp"

namespace tw::ccr {
namespace {

namespace fs = std::filesystem;
using json::Json;
using log::Level;

bool port_accepts(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return ok;
}

bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

std::string parent_dir(const std::string& program) { return fs::path(program).parent_path().string(); }

// Stops whatever this test started: `ccr stop`, then any process of this prefix still on the port.
struct RouterStopper {
    std::string prefix;
    ~RouterStopper() {
        process::Options options;
        options.timeout = std::chrono::seconds(30);
        (void)process::run("ccr", {"stop"}, options);
        auto listing = process::run("/usr/bin/lsof", {"-ti", ":" + std::to_string(kRouterPort)}, options);
        if (!listing.ok()) return;
        std::istringstream lines(listing->out);
        for (std::string pid; std::getline(lines, pid);) {
            const std::string cmdline = test_support::read_file("/proc/" + pid + "/cmdline");
            if (!pid.empty() && cmdline.find(prefix) != std::string::npos) ::kill(std::stoi(pid), SIGKILL);
        }
    }
};

bool looks_like_no_network(const std::string& text) {
    for (const char* marker : {"ENOTFOUND", "EAI_AGAIN", "ECONNREFUSED", "ECONNRESET", "ETIMEDOUT", "ENETUNREACH",
                               "EHOSTUNREACH", "getaddrinfo", "network"}) {
        if (text.find(marker) != std::string::npos) return true;
    }
    return false;
}

TEST(RouterPeer, InstallStartAndRestartTheRealRouter) {
    const auto npm = process::find_in_path("npm");
    const auto node = process::find_in_path("node");
    if (!npm || !node) GTEST_SKIP() << "npm and node are not installed";
    if (port_accepts(kRouterPort)) GTEST_SKIP() << "port 34560 is held by another program";

    const fs::path base = TW_ROUTER_PEER_DIR;
    const fs::path prefix = base / "prefix";
    fs::create_directories(prefix);
    test_support::TempDir root;
    const fs::path home = root.path() / "home";
    fs::create_directories(home / ".claude");

    test_support::ScopedEnv home_env("HOME", home.string());
    test_support::ScopedEnv path_env("PATH", (prefix / "bin").string() + ":" + parent_dir(*npm) + ":" + parent_dir(*node) +
                                         ":/usr/local/bin:/usr/bin:/bin");
    test_support::ScopedEnv npm_prefix("npm_config_prefix", prefix.string());
    test_support::ScopedEnv npm_cache("npm_config_cache", (base / "npm-cache").string());
    test_support::ScopedEnv npm_offline("npm_config_prefer_offline", "true");
    test_support::ScopedEnv npm_notifier("npm_config_update_notifier", "false");
    test_support::ScopedEnv npm_fund("npm_config_fund", "false");
    test_support::ScopedEnv npm_audit("npm_config_audit", "false");
    RouterStopper stopper{prefix.string()};
    test_support::LogCapture logs(log::kCcr);

    // Installation with the real npm; the start task follows on the runtime.
    auto installed = install_ccr(CommandArgs{"install_ccr", Json::object()});
    if (!installed.ok()) {
        if (looks_like_no_network(installed.error())) GTEST_SKIP() << "package registry unreachable: " << installed.error();
        FAIL() << installed.error() << "\n" << logs.dump();
    }
    EXPECT_EQ(installed->rfind("\"CCR installation completed", 0), 0u) << *installed;
    EXPECT_TRUE(fs::exists(prefix / "bin" / "ccr"));
    auto found = check_ccr_installed(CommandArgs{"check_ccr_installed", Json::object()});
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(*found, "true");

    // The start task wrote the template with a router key, and `ccr start` serves the port.
    ASSERT_TRUE(logs.wait_for_prefix("CCR configuration initialized successfully", 20000)) << logs.dump();
    auto config = read_ccr_config();
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(config->port, kRouterPort);
    EXPECT_EQ(config->apikey.size(), 33u);
    ASSERT_TRUE(wait_until([] { return port_accepts(kRouterPort); }, 30000)) << "router did not start\n" << logs.dump();

    // A plain restart stops the running router (ending the start run) and starts it again.
    Status restarted = tw::runtime::block_on(restart_ccr());
    ASSERT_TRUE(restarted.ok()) << restarted.error() << "\n" << logs.dump();
    EXPECT_TRUE(logs.has(Level::Info, "CCR restarted successfully")) << logs.dump();
    EXPECT_TRUE(wait_until([&] { return logs.has(Level::Info, "CCR started successfully") ||
                                        logs.has_prefix(Level::Error, "Failed to start ccr: "); },
                           30000))
        << "the start run did not end\n" << logs.dump();
    ASSERT_TRUE(wait_until([] { return port_accepts(kRouterPort); }, 30000)) << logs.dump();

    // The router lost track of its process: its restart cannot stop it, so the port is freed with
    // the real lsof and kill, and the second restart brings it up again.
    fs::remove(home / ".claude-code-router" / ".claude-code-router.pid");
    Status recovered = tw::runtime::block_on(restart_ccr());
    ASSERT_TRUE(recovered.ok()) << recovered.error() << "\n" << logs.dump();
    EXPECT_TRUE(logs.has(Level::Warn, "CCR restart showed service stop failure, attempting to kill port 34560 process"))
        << logs.dump();
    EXPECT_TRUE(logs.has_prefix(Level::Info, "Successfully killed process ")) << logs.dump();
    EXPECT_TRUE(logs.has(Level::Info, "CCR restarted successfully after retry")) << logs.dump();
    ASSERT_TRUE(wait_until([] { return port_accepts(kRouterPort); }, 30000)) << logs.dump();

    // Provider settings, then a restart through the command.
    auto saved = setup_ccr_config(
        CommandArgs{"setup_ccr_config", Json{{"openrouterApiKey", "or-test-key"}, {"openrouterBaseUrl", std::string(openrouter_endpoint())}}});
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(*saved, Json("CCR configuration saved and service restarted successfully").dump()) << logs.dump();
    ASSERT_TRUE(wait_until([] { return port_accepts(kRouterPort); }, 30000)) << logs.dump();

    auto stopped = process::run("ccr", {"stop"});
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    EXPECT_TRUE(wait_until([] { return !port_accepts(kRouterPort); }, 30000)) << "router still running";
}

}  // namespace
}  // namespace tw::ccr
