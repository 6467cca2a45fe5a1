// The real router package of the 2.x line, installed by install_ccr with the real npm into a
// temporary global prefix (over a router of the 3.x line that was there), started by the router
// start task, pointed at a model by the commands that "use" one, restarted, and forwarding a
// request to a stand-in of the provider's endpoint on 127.0.0.1. The router's port is fixed, so
// this test runs alone (RUN_SERIAL); it stops the router before it ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "api_config/commands.hpp"
#include "ccr/commands.hpp"
#include "ccr/config_file.hpp"
#include "ccr/process_control.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "support.hpp"
#include "test_support/files.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp.hpp"

namespace tw::ccr {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using json::Json;
using log::Level;
using testing::wait_until;

const std::string kPackage = "@musistudio/claude-code-router";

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

std::string parent_dir(const std::string& program) { return fs::path(program).parent_path().string(); }

// Stops whatever this test started: `ccr stop`, then any process of this prefix still on the port.
struct RouterStopper {
    std::string prefix;
    ~RouterStopper() {
        process::Options options;
        options.timeout = std::chrono::seconds(30);
        (void)process::run("ccr", {"stop"}, options);
        auto listing = process::run("lsof", {"-ti", ":" + std::to_string(kRouterPort)}, options);
        if (!listing.ok()) return;
        std::istringstream lines(listing->out);
        for (std::string pid; std::getline(lines, pid);) {
            const std::string cmdline = test_support::read_file("/proc/" + pid + "/cmdline");
            if (!pid.empty() && cmdline.find(prefix) != std::string::npos) ::kill(std::stoi(pid), SIGKILL);
        }
    }
};

// One request as the provider's endpoint received it.
struct Received {
    std::string method;
    std::string target;
    std::string authorization;
    std::string body;
};

// The provider's chat-completions endpoint, standing in on 127.0.0.1 (a free port): records every
// request and answers each with one completion in the OpenAI form, then closes the connection.
class ProviderStandIn {
public:
    ProviderStandIn() : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~ProviderStandIn() {
        stopping_ = true;
        boost::system::error_code ec;
        tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::vector<Received> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

    static constexpr const char* kReply = "hello from the provider stand-in";

private:
    void serve() {
        while (!stopping_) {
            tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec || stopping_) continue;
            boost::beast::flat_buffer buffer;
            http::request<http::string_body> request;
            http::read(socket, buffer, request, ec);
            if (ec) continue;
            {
                std::lock_guard lock(mutex_);
                received_.push_back({std::string(request.method_string()), std::string(request.target()),
                                     std::string(request[http::field::authorization]), request.body()});
            }
            const Json completion = {
                {"id", "gen-1"},
                {"object", "chat.completion"},
                {"created", 1},
                {"model", "stand-in"},
                {"choices", Json::array({{{"index", 0},
                                          {"message", {{"role", "assistant"}, {"content", kReply}}},
                                          {"finish_reason", "stop"}}})},
                {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 4}, {"total_tokens", 7}}},
            };
            http::response<http::string_body> response(http::status::ok, request.version());
            response.set(http::field::content_type, "application/json");
            response.keep_alive(false);
            response.body() = completion.dump();
            response.prepare_payload();
            http::write(socket, response, ec);
            socket.shutdown(tcp::socket::shutdown_both, ec);
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Received> received_;
};

// What Claude Code sends to the address and key it was given: one message in the Anthropic form.
http::response<http::string_body> send_message(std::uint16_t port, const std::string& key,
                                               const std::string& model = "claude-sonnet-4-5") {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    http::request<http::string_body> request(http::verb::post, "/v1/messages", 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.set(http::field::content_type, "application/json");
    request.set("x-api-key", key);
    request.set("anthropic-version", "2023-06-01");
    request.body() = Json{{"model", model},
                          {"max_tokens", 16},
                          {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}}
                         .dump();
    request.prepare_payload();
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return response;
}

// Each test: the router's package ready in the set-up's npm cache (the set-up runs again here
// for runs of the binary alone; it returns at once when the package is there), a temporary HOME,
// and an npm global prefix that installs from that cache alone: the test may run where no
// registry can be reached (run_router_peer.sh). The router is stopped when the test ends.
class RouterPeer : public ::testing::Test {
protected:
    void SetUp() override {
        process::Options setup_options;
        setup_options.timeout = std::chrono::minutes(11);
        auto setup = process::run("bash", {TW_ROUTER_INSTALLER, TW_ROUTER_PEER_DIR}, setup_options);
        ASSERT_TRUE(setup.ok()) << setup.error();
        if (setup->exit_code == 77) GTEST_SKIP() << "the router's test set-up found no npm: " << setup->err;
        ASSERT_TRUE(setup->success()) << "the router's test set-up failed:\n" << setup->err;
        const auto npm = process::find_in_path("npm");
        const auto node = process::find_in_path("node");
        ASSERT_TRUE(npm && node);
        ASSERT_FALSE(port_accepts(kRouterPort)) << "port 34560 is held by another program; this test runs the router there";

        fs::create_directories(home / ".claude");
        fs::create_directories(prefix / "bin");
        env.set("HOME", home.string());
        env.set("PATH", (prefix / "bin").string() + ":" + parent_dir(*npm) + ":" + parent_dir(*node) +
                            ":/usr/local/bin:/usr/bin:/bin");
        env.set("npm_config_prefix", prefix.string());
        env.set("npm_config_cache", (fs::path(TW_ROUTER_PEER_DIR) / "npm-cache").string());
        env.set("npm_config_offline", "true");
        env.set("npm_config_update_notifier", "false");
        env.set("npm_config_fund", "false");
        env.set("npm_config_audit", "false");
        stopper.emplace(prefix.string());
    }

    test_support::TempDir root{"tw-router-peer"};
    const fs::path home = root.path() / "home";
    const fs::path prefix = root.path() / "npm-global";
    test_support::ScopedEnv env;
    std::optional<RouterStopper> stopper;  // after env: stops the router with the test's PATH
    test_support::LogCapture logs{log::kCcr};
};

TEST_F(RouterPeer, InstallUseAModelRestartAndForwardToTheProvider) {
    const fs::path installed = prefix / "lib" / "node_modules" / kPackage;

    // A router of the 3.x line (standing in: it knows no `restart`) is the global one to replace.
    fs::create_directories(installed);
    test_support::write_file(installed / "package.json",
                             R"({"name": ")" + kPackage + R"(", "version": "3.1.1", "bin": {"ccr": "cli.js"}})");
    test_support::write_file(installed / "cli.js",
                             "#!/bin/sh\necho \"Profile \\\"$1\\\" was not found or is disabled\" >&2\nexit 1\n");
    fs::permissions(installed / "cli.js", fs::perms::owner_all);
    fs::create_symlink(installed / "cli.js", prefix / "bin" / "ccr");

    // Installation, then the start task: the template with a router key, and `ccr start`.
    auto answer = install_ccr(CommandArgs{"install_ccr", Json::object()});
    ASSERT_TRUE(answer.ok()) << answer.error() << "\n" << logs.dump();
    EXPECT_EQ(*answer, Json("CCR installation completed").dump());
    const std::string manifest = test_support::read_file(installed / "package.json");
    EXPECT_NE(manifest.find("\"version\": \"2."), std::string::npos) << manifest;
    auto found = check_ccr_installed(CommandArgs{"check_ccr_installed", Json::object()});
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(*found, "true");
    ASSERT_TRUE(logs.wait_for_prefix("CCR configuration initialized successfully", 20000)) << logs.dump();
    ASSERT_TRUE(wait_until([] { return port_accepts(kRouterPort); }, 30000)) << "router did not start\n" << logs.dump();

    // Using a model: the provider's key and address go into the router's configuration, the model
    // becomes its default route, Claude Code gets the router's address and key, and the router
    // restarts (ending the start run).
    ProviderStandIn provider;
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(provider.port()) + "/api/v1/chat/completions";
    auto used = api_config::update_claude_settings_for_ccr(CommandArgs{
        "update_claude_settings_for_ccr",
        Json{{"apiKey", "or-test-key"}, {"baseUrl", endpoint}, {"modelName", "openai/gpt-5-mini"}}});
    ASSERT_TRUE(used.ok()) << used.error() << "\n" << logs.dump();
    EXPECT_EQ(*used, Json("Claude settings updated for CCR").dump());
    EXPECT_TRUE(logs.has(Level::Info, "CCR restarted successfully")) << logs.dump();
    EXPECT_TRUE(wait_until([&] { return logs.has(Level::Info, "CCR started successfully") ||
                                        logs.has_prefix(Level::Error, "Failed to start ccr: "); },
                           30000))
        << "the start run did not end\n" << logs.dump();
    ASSERT_TRUE(wait_until([] { return port_accepts(kRouterPort); }, 30000)) << logs.dump();

    // Claude Code's side of the hand-over, then one message through the router to the provider.
    auto settings = json::parse_document(test_support::read_file(home / ".claude" / "settings.json"));
    ASSERT_TRUE(settings.ok()) << settings.error();
    const Json& env_object = settings->at("env");
    EXPECT_EQ(env_object.at("ANTHROPIC_BASE_URL"), "http://127.0.0.1:34560");
    EXPECT_EQ(env_object.at("ANTHROPIC_MODEL"), "openai/gpt-5-mini");
    const std::string router_key = env_object.at("ANTHROPIC_API_KEY").get<std::string>();
    const auto forwarded = [&](const std::string& provider_key, std::size_t count) {
        SCOPED_TRACE(provider_key);
        const auto reply = send_message(kRouterPort, router_key);
        EXPECT_EQ(reply.result_int(), 200) << reply.body();
        EXPECT_NE(reply.body().find(ProviderStandIn::kReply), std::string::npos) << reply.body();
        const auto received = provider.received();
        ASSERT_EQ(received.size(), count);
        EXPECT_EQ(received.back().method, "POST");
        EXPECT_EQ(received.back().target, "/api/v1/chat/completions");
        EXPECT_EQ(received.back().authorization, "Bearer " + provider_key);
        auto body = json::parse_document(received.back().body);
        ASSERT_TRUE(body.ok()) << received.back().body;
        EXPECT_EQ(body->value("model", ""), "openai/gpt-5-mini") << received.back().body;
        EXPECT_NE(received.back().body.find("\"hi\""), std::string::npos) << received.back().body;
    };
    forwarded("or-test-key", 1);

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

    // New provider settings through the router's own command, which restarts it too.
    auto saved = setup_ccr_config(CommandArgs{
        "setup_ccr_config", Json{{"openrouterApiKey", "or-second-key"}, {"openrouterBaseUrl", endpoint}}});
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(*saved, Json("CCR configuration saved and service restarted successfully").dump()) << logs.dump();
    ASSERT_TRUE(wait_until([] { return port_accepts(kRouterPort); }, 30000)) << logs.dump();
    forwarded("or-second-key", 2);

    auto stopped = process::run("ccr", {"stop"});
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    EXPECT_TRUE(wait_until([] { return !port_accepts(kRouterPort); }, 30000)) << "router still running";
}

// A router file as people write it from the router's documentation: no "PORT" (the router
// listens on its default), a local model server's provider without "transformer", their own
// router key, routes, log switch and a member of their own. The installation's start task starts
// the router on that file as it stands; using an OpenRouter model then adds the "openrouter"
// provider, the port and the route, keeps everything else, and the restarted router still serves
// the user's own provider beside the new one.
TEST_F(RouterPeer, UsersOwnFileIsKeptAndStillServesItsProvider) {
    constexpr std::uint16_t kRoutersOwnDefaultPort = 3456;
    ASSERT_FALSE(port_accepts(kRoutersOwnDefaultPort)) << "port 3456 is held by another program";

    ProviderStandIn local_server;  // the user's own provider (a local model server)
    ProviderStandIn openrouter;    // the provider this program sets up
    // Written as the router's documentation writes it: JSON5 with comments and trailing commas,
    // transformers with options and one per model. <C> and <T> mark a comment and a trailing
    // comma, which the plain form of the same values lacks.
    const std::string users_form = R"({
  "APIKEY": "users-own-router-key",<C>
  "LOG": true,
  "myOwn": {"kept": [1, 2.5, null, 12345678901234567890]<T>},
  /* the providers */
  "Providers": [
    {"name": "deepseek", "api_base_url": "https://api.deepseek.com/chat/completions", "api_key": "sk-ds",
     "models": ["deepseek-chat"<T>],
     "transformer": {"use": [["maxtoken", {"max_tokens": 65536}], "enhancetool"<T>], "deepseek-chat": {"use": ["tooluse"]}}},
    {"name": "ollama", "api_base_url": "http://127.0.0.1:PORT/v1/chat/completions",
     "api_key": "ollama", "models": ["qwen2.5-coder:latest"],<C>
     "transformer": {"qwen2.5-coder:latest": {"use": [["maxtoken", {"max_tokens": 4096}]]}}<T>}<T>
  ],
  "Router": {"default": "deepseek,deepseek-chat", "background": "ollama,qwen2.5-coder:latest"<T>}<T>
})";
    const auto form = [&](bool json5) {
        std::string text = users_form;
        const auto put = [&text](const std::string& marker, const std::string& with) {
            for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + with.size())) {
                text.replace(at, marker.size(), with);
            }
        };
        put("PORT", std::to_string(local_server.port()));
        put("<C>", json5 ? " // mine" : "");
        put("/* the providers */", json5 ? "/* the providers */" : "");
        put("<T>", json5 ? "," : "");
        return text;
    };
    const std::string users_file = form(true);
    const fs::path config = home / ".claude-code-router" / "config.json";
    fs::create_directories(config.parent_path());
    test_support::write_file(config, users_file);

    // The installation's start task starts the router on the file as it stands.
    auto answer = install_ccr(CommandArgs{"install_ccr", Json::object()});
    ASSERT_TRUE(answer.ok()) << answer.error() << "\n" << logs.dump();
    ASSERT_TRUE(logs.wait_for_prefix("CCR configuration kept as it is: ", 20000)) << logs.dump();
    ASSERT_TRUE(wait_until([] { return port_accepts(kRoutersOwnDefaultPort); }, 30000))
        << "router did not start on its own default port\n" << logs.dump();
    EXPECT_EQ(test_support::read_file(config), users_file);

    // Using an OpenRouter model.
    const std::string endpoint =
        "http://127.0.0.1:" + std::to_string(openrouter.port()) + "/api/v1/chat/completions";
    auto used = api_config::update_claude_settings_for_ccr(CommandArgs{
        "update_claude_settings_for_ccr",
        Json{{"apiKey", "or-test-key"}, {"baseUrl", endpoint}, {"modelName", "openai/gpt-5-mini"}}});
    ASSERT_TRUE(used.ok()) << used.error() << "\n" << logs.dump();
    // Its comments cannot stay in the plain JSON written back: the file as it was is in a copy.
    const fs::path copy = config.string() + ".bak";
    EXPECT_EQ(*used, Json("Claude settings updated for CCR (the previous content of " + config.string() +
                          " was kept in " + copy.string() + ": " + std::string(kJson5Reason) + ")")
                         .dump());
    EXPECT_EQ(test_support::read_file(copy), users_file);
    ASSERT_TRUE(wait_until([] { return port_accepts(kRouterPort); }, 30000)) << logs.dump();

    // Everything the user wrote is there as it was; the provider, the port and the route are added.
    auto written = json::parse_document(test_support::read_file(config));
    ASSERT_TRUE(written.ok()) << written.error();
    Json expected = *json::parse_document(form(false));
    expected["PORT"] = kRouterPort;
    expected["Router"]["default"] = "openrouter,openai/gpt-5-mini";
    Json provider = json::parse_document(config_template_text())->at("Providers").at(0);
    provider["api_key"] = "or-test-key";
    provider["api_base_url"] = endpoint;
    expected["Providers"].push_back(provider);
    EXPECT_EQ(json::write_pretty(*written), json::write_pretty(expected));

    // Claude Code is handed the user's router key and the port the file now holds.
    auto settings = json::parse_document(test_support::read_file(home / ".claude" / "settings.json"));
    ASSERT_TRUE(settings.ok()) << settings.error();
    EXPECT_EQ(settings->at("env").at("ANTHROPIC_API_KEY"), "users-own-router-key");
    EXPECT_EQ(settings->at("env").at("ANTHROPIC_BASE_URL"), "http://127.0.0.1:34560");

    // The router serves the chosen model through OpenRouter and the user's own provider by name.
    const auto reply = send_message(kRouterPort, "users-own-router-key");
    EXPECT_EQ(reply.result_int(), 200) << reply.body();
    ASSERT_EQ(openrouter.received().size(), 1u);
    EXPECT_EQ(openrouter.received()[0].authorization, "Bearer or-test-key");
    EXPECT_EQ(json::parse_document(openrouter.received()[0].body)->value("model", ""), "openai/gpt-5-mini");

    const auto local = send_message(kRouterPort, "users-own-router-key", "ollama,qwen2.5-coder:latest");
    EXPECT_EQ(local.result_int(), 200) << local.body();
    EXPECT_NE(local.body().find(ProviderStandIn::kReply), std::string::npos) << local.body();
    ASSERT_EQ(local_server.received().size(), 1u);
    EXPECT_EQ(local_server.received()[0].target, "/v1/chat/completions");
    EXPECT_EQ(json::parse_document(local_server.received()[0].body)->value("model", ""), "qwen2.5-coder:latest");

    auto stopped = process::run("ccr", {"stop"});
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    EXPECT_TRUE(wait_until([] { return !port_accepts(kRouterPort); }, 30000)) << "router still running";
}

}  // namespace
}  // namespace tw::ccr
