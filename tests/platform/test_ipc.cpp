// The native end of the IPC channel against the compiled-in capability: sender check, routing of
// own commands and service operations, refusals, answers.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/ipc.hpp"
#include "platform/page_origin.hpp"

namespace {

using tw::platform::IpcMessage;
using tw::platform::IpcMessageRouter;
using tw::platform::Sender;
using tw::platform::ServiceCall;
using tw::platform::ServiceRegistry;

// Built on the first call and then kept for the whole test run, so every fixture object gets the
// same capability by reference and it outlives all routers made from it.
const tw::platform::context::Context& context() {
    static const tw::platform::context::Context c = tw::platform::context::build_context();
    return c;
}

// What the page would have received. count separates no answer (0), one answer and repeated
// answers; result stays empty while count is 0, so it may be dereferenced only after an answer has
// come in.
struct Answer {
    int count = 0;
    std::optional<tw::CommandResult> result;
};

class IpcMessageRouterTest : public ::testing::Test {
protected:
    // Services are registered in the body, after the router was given services_, so the tests
    // depend on the router looking names up in this same registry when a call arrives. The lambdas
    // capture this and touch the recording lists only during a call, when the fixture is fully
    // built.
    IpcMessageRouterTest()
        : message_router_(context().capability, services_,
                  [this](const std::string& name, tw::CommandArgs args, tw::platform::Respond& respond) {
                      // Recorded before the name is checked, so commands_seen_ also holds names
                      // this handler turns down. An empty list therefore proves that the handler
                      // was never asked.
                      commands_seen_.push_back(name);
                      // false means "not mine": respond stays unused here, and the router has to
                      // produce the answer itself.
                      if (name != "get_simple_system_info" && name != "echo_args") return false;
                      if (name == "echo_args") {
                          // A CommandResult made from a string carries finished JSON text, so the
                          // arguments go back as an object. ok_text below quotes its text instead:
                          // linux becomes "linux" with the quotes included.
                          respond(tw::CommandResult(tw::json::write_compact(args.object)));
                      } else {
                          respond(tw::ok_text("linux"));
                      }
                      return true;
                  },
                  "main") {
        // With add_sync the return value is the answer. The name is recorded before the argument
        // is read, so a call without text still counts as having reached the service.
        services_.add_sync("clipboard|write_text", [this](const ServiceCall& call) {
            services_seen_.push_back(call.name);
            auto text = tw::required_arg<std::string>(call.args, "text");
            return tw::ok_text("wrote " + text);
        });
        // The return type has to be spelled out: the body only throws, and a lambda without a
        // return statement would be deduced as returning void.
        services_.add_sync("app|version", [this](const ServiceCall& call) -> tw::CommandResult {
            services_seen_.push_back(call.name);
            throw std::runtime_error("boom");
        });
        services_.add("opener|open_url", [this](ServiceCall& call) {
            services_seen_.push_back(call.name);
            // Remembered in a member because the call object belongs to the router; the test looks
            // at the flag after send() has returned.
            saw_scope_ = call.scope != nullptr;
            // Answers twice: only the first may reach the page.
            call.respond(tw::ok_null());
            call.respond(tw::Error{"second"});
        });
        services_.add("process|restart", [this](ServiceCall& call) {
            services_seen_.push_back(call.name);
            // Never answers: dropping the responder must still answer the page.
        });
    }

    // Plays one message through the router and hands back the record of its answers. The Answer is
    // shared with the responder, so an answer that came after send() returned would still be
    // written to live memory.
    std::shared_ptr<Answer> send(const std::string& cmd, tw::json::Json args = tw::json::Json::object(),
                                 Sender sender = own_page()) {
        auto answer = std::make_shared<Answer>();
        IpcMessage m;
        m.cmd = cmd;
        m.args = std::move(args);
        message_router_.handle(sender, std::move(m), nullptr, [answer](tw::CommandResult r) {
            // Counts each invocation, not just the first, so a second answer getting through would
            // show as 2.
            ++answer->count;
            answer->result = std::move(r);
        });
        return answer;
    }

    // Static because it serves as a default argument of send(), where no object is available to
    // call a member on.
    static Sender own_page() { return Sender{"main", "main", "tidewick://localhost/home"}; }

    // Must stay declared before message_router_: members are initialised in declaration order, and
    // the router's constructor receives this registry.
    ServiceRegistry services_;
    IpcMessageRouter message_router_;
    std::vector<std::string> commands_seen_;
    std::vector<std::string> services_seen_;
    bool saw_scope_ = false;
};

// Neither name is registered as a service, so a good answer can come only from the command
// handler. Values are compared as JSON text, hence the inner quotes around linux.
TEST_F(IpcMessageRouterTest, OwnCommandsGoToTheCommandHandlerWithoutTheCapability) {
    auto a = send("get_simple_system_info");
    ASSERT_EQ(a->count, 1);
    ASSERT_TRUE(a->result->ok());
    EXPECT_EQ(a->result->value(), "\"linux\"");

    auto e = send("echo_args", {{"range", "today"}});
    ASSERT_TRUE(e->result->ok());
    EXPECT_EQ(e->result->value(), R"({"range":"today"})");
}

// Names match exactly: a capital letter or a trailing space is enough to miss. The two names with
// a bar also get the not-found text, unlike shell|execute in the next test, which is refused as
// not allowed.
TEST_F(IpcMessageRouterTest, UnknownNamesAreNotFound) {
    // The loop variable is a std::string, not auto, because the expected text is built with + from
    // a literal and the name.
    for (const std::string name : {"no_such_command", "Get_simple_system_info", "get_simple_system_info ",
                                   "tray|new", "shell|open"}) {
        auto a = send(name);
        ASSERT_EQ(a->count, 1) << name;
        ASSERT_FALSE(a->result->ok()) << name;
        EXPECT_EQ(a->result->error(), "command `" + name + "` not found") << name;
    }
}

// The decision is made per operation, not per prefix: clipboard|read_text is refused although
// clipboard|write_text is granted. nosuch|op is registered nowhere in the fixture and still gets
// the refusal, so the capability is consulted before the registry.
TEST_F(IpcMessageRouterTest, OperationsOutsideTheCapabilityAreRefusedBeforeAnyService) {
    for (const std::string name : {"clipboard|read_text", "log|log", "opener|open_path",
                                   "window|close", "shell|execute", "nosuch|op", "|"}) {
        auto a = send(name, {{"text", "x"}});
        ASSERT_EQ(a->count, 1) << name;
        ASSERT_FALSE(a->result->ok()) << name;
        EXPECT_NE(a->result->error().find(name), std::string::npos) << a->result->error();
        EXPECT_NE(a->result->error().find("not allowed"), std::string::npos) << a->result->error();
    }
    // Each service records its name as its first step, so an empty list shows that none was
    // entered.
    EXPECT_TRUE(services_seen_.empty());
}

TEST_F(IpcMessageRouterTest, GrantedOperationsReachTheirService) {
    auto a = send("clipboard|write_text", {{"text", "hello"}});
    ASSERT_TRUE(a->result->ok());
    EXPECT_EQ(a->result->value(), "\"wrote hello\"");

    // The argument error is raised inside the service and must come back as an ordinary error
    // answer that names both the key and the command.
    auto bad = send("clipboard|write_text", tw::json::Json::object());
    ASSERT_FALSE(bad->result->ok());
    EXPECT_EQ(bad->result->error(),
              "invalid args `text` for command `clipboard|write_text`: command clipboard|write_text "
              "missing required key text");

    // The service responds with null and then with an error. A count of 1 together with ok() shows
    // that the first answer was kept and the second dropped.
    auto opened = send("opener|open_url", {{"url", "https://example.org"}});
    EXPECT_EQ(opened->count, 1);
    EXPECT_TRUE(opened->result->ok());
    EXPECT_TRUE(saw_scope_);
}

// The results are read straight after send() without waiting, so both the answer for the exception
// and the one for the dropped responder must arrive before handle() returns.
TEST_F(IpcMessageRouterTest, AFailingServiceAnswersAnErrorAndASilentOneStillAnswers) {
    auto thrown = send("app|version");
    ASSERT_EQ(thrown->count, 1);
    ASSERT_FALSE(thrown->result->ok());
    EXPECT_EQ(thrown->result->error(), "internal error: boom");

    auto silent = send("process|restart");
    ASSERT_EQ(silent->count, 1);
    ASSERT_FALSE(silent->result->ok());
    EXPECT_NE(silent->result->error().find("process|restart"), std::string::npos);
}

TEST_F(IpcMessageRouterTest, OnlyTheMainWindowsOwnPageMaySend) {
    const std::vector<Sender> foreign = {
        {"main", "main", "https://example.org/"},
        {"main", "main", "tidewick://localhost.example/"},
        {"main", "main", "http://localhost/"},
        // The page's development server: only a development build's window shows it.
        {"main", "main", "http://localhost:1420/"},
        {"main", "main", ""},
        {"other", "other", "tidewick://localhost/"},
    };
    for (const auto& sender : foreign) {
        // One own command and one granted service operation, with the text argument filled in:
        // both would succeed from the own page, so the sender alone causes the refusal.
        for (const std::string name : {"get_simple_system_info", "clipboard|write_text"}) {
            auto a = send(name, {{"text", "x"}}, sender);
            ASSERT_EQ(a->count, 1);
            ASSERT_FALSE(a->result->ok()) << sender.url;
            EXPECT_EQ(a->result->error(), tw::platform::foreign_sender_text(name));
        }
    }
    // After 6 senders times 2 names, 12 calls in all, neither the handler nor a service was
    // reached: the sender is checked before any routing.
    EXPECT_TRUE(commands_seen_.empty());
    EXPECT_TRUE(services_seen_.empty());
}

TEST_F(IpcMessageRouterTest, ADevelopmentPageIsTheOwnPageOnlyAtItsOwnOrigin) {
    // This setting belongs to the process, not to the router, which was already built by the
    // fixture. It must be undone before the test ends, because the test above expects the same
    // address to be foreign.
    ASSERT_TRUE(tw::platform::use_development_page("http://localhost:1420/").ok());
    struct Case {
        const char* url;
        bool own;
    };
    const Case cases[] = {
        {"http://localhost:1420/", true},        {"http://localhost:1420/home?x=1", true},
        {"tidewick://localhost/home", true},     {"http://localhost:14200/", false},
        {"http://localhost:1420.evil.example/", false}, {"https://localhost:1420/", false},
        {"http://localhost/", false},
    };
    for (const auto& c : cases) {
        auto a = send("get_simple_system_info", {}, Sender{"main", "main", c.url});
        ASSERT_EQ(a->count, 1);
        EXPECT_EQ(a->result->ok(), c.own) << c.url;
    }
    EXPECT_EQ(tw::platform::page_address(), "http://localhost:1420/");
    EXPECT_FALSE(tw::platform::use_development_page("file:///tmp/page").ok());
    // Back to the built-in page: the address accepted in the first case above is refused again
    // below.
    ASSERT_TRUE(tw::platform::use_development_page("").ok());
    EXPECT_EQ(tw::platform::page_address(), "tidewick://localhost/");
    auto a = send("get_simple_system_info", {}, Sender{"main", "main", "http://localhost:1420/"});
    EXPECT_EQ(a->result->error(), tw::platform::foreign_sender_text("get_simple_system_info"));
}

TEST(IpcMessages, ParseAndEncode) {
    // parse_message reports twice: the message through its result, and where to send the answer
    // through this pointer. That way a message that fails to parse can still be answered.
    std::optional<tw::platform::CallAddress> address;
    auto m = tw::platform::parse_message(
        R"({"cmd":"read_logs","args":{"lines":5},"token":"t","id":12,"doc":"d-1"})", &address);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->cmd, "read_logs");
    EXPECT_EQ(m->args["lines"], 5);
    EXPECT_EQ(m->from.token, "t");
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->id, 12u);
    EXPECT_EQ(address->document, "d-1");
    EXPECT_EQ(address->token, "t");

    // address still holds the values of the previous call, so the check below also proves that
    // parse_message clears it when no answer is possible.
    auto no_args = tw::platform::parse_message(R"({"cmd":"x"})", &address);
    ASSERT_TRUE(no_args.ok());
    EXPECT_TRUE(no_args->args.is_object());
    EXPECT_FALSE(address.has_value());  // no id and document: nobody to answer

    // Invalid messages: the error text, and whether the call can still be answered.
    struct Bad {
        const char* text;
        bool answerable;
    };
    // Answering needs a non-negative number as id and a string as doc. The first answerable row
    // has no token, so that one is not required; id -2 and doc 7 each spoil the address.
    for (const Bad& bad : {Bad{"", false}, Bad{"[]", false}, Bad{R"({"args":{}})", false},
                           Bad{R"({"cmd":1,"id":1,"doc":"d"})", true},
                           Bad{R"({"cmd":"x","args":[1],"id":2,"doc":"d","token":"t"})", true},
                           Bad{R"({"cmd":"x","args":[1],"id":-2,"doc":"d"})", false},
                           Bad{R"({"cmd":"x","args":[1],"id":2,"doc":7})", false}}) {
        auto r = tw::platform::parse_message(bad.text, &address);
        ASSERT_FALSE(r.ok()) << bad.text;
        // rfind with position 0 tries only the start of the text, which makes it a starts-with
        // test.
        EXPECT_EQ(r.error().rfind("invalid IPC message: ", 0), 0u) << r.error();
        EXPECT_EQ(address.has_value(), bad.answerable) << bad.text;
    }

    // Whatever the arguments hold, the call can be answered: a lone surrogate (as JSON.stringify
    // writes it) is read, and arguments nested too deeply to read, before or after the call's
    // number, leave the number and document readable.
    auto lone = tw::platform::parse_message(R"({"cmd":"app|version","args":{"x":"\ud800"},"token":"t","id":3,"doc":"d"})",
                                            &address);
    ASSERT_TRUE(lone.ok()) << lone.error();
    // The surrogate D800 is kept in the three-byte pattern: 1101, 100000, 000000 become ED, A0,
    // 80.
    EXPECT_EQ(lone->args["x"], "\xED\xA0\x80");
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->id, 3u);
    // The 300 brackets are balanced, so the text is well-formed JSON and depth is the only reason
    // to refuse it.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    for (const std::string& text :
         {R"({"cmd":"x","args":{"a":)" + deep + R"(},"token":"t","id":4,"doc":"d"})",
          R"({"token":"t","id":4,"doc":"d","cmd":"x","args":{"a":)" + deep + "}}"}) {
        auto r = tw::platform::parse_message(text, &address);
        ASSERT_FALSE(r.ok());
        // The comparison stops before the column number, which differs between the two texts
        // because the arguments start at different places.
        EXPECT_TRUE(r.error().starts_with("invalid IPC message: `args` could not be read: recursion limit exceeded at line 1 column "))
            << r.error();
        ASSERT_TRUE(address.has_value());
        EXPECT_EQ(address->id, 4u);
        EXPECT_EQ(address->document, "d");
        EXPECT_EQ(address->token, "t");
    }

    // The value is already JSON and is inserted as it stands, so [1,2] arrives as an array. An
    // error is plain text and gets quoted and escaped.
    EXPECT_EQ(tw::platform::encode_reply(tw::CommandResult(std::string("[1,2]"))),
              R"({"ok":true,"value":[1,2]})");
    EXPECT_EQ(tw::platform::encode_reply(tw::Error{"a \"b\"\n"}),
              R"({"ok":false,"error":"a \"b\"\n"})");

    // The answer travels as a string literal; line and paragraph separators (legal in JSON
    // strings, not in every JavaScript version's string literals) are escaped.
    const tw::platform::CallAddress to{7, "doc\"x", "token"};
    // Two layers: the reply is encoded as JSON, then quoted again as a script string, so its
    // quotes gain a backslash. The input literal is split before b because b is a hex digit and
    // would otherwise be read as part of the \xA8 escape.
    EXPECT_EQ(tw::platform::answer_script(to, tw::CommandResult(std::string("\"a\xE2\x80\xA8" "b\xE2\x80\xA9\""))),
              R"(window.__TIDEWICK__._answer("doc\"x",7,"{\"ok\":true,\"value\":\"a\u2028b\u2029\"}"))");
    EXPECT_EQ(tw::platform::answer_script(to, tw::Error{"failed: </script>"}),
              R"(window.__TIDEWICK__._answer("doc\"x",7,"{\"ok\":false,\"error\":\"failed: </script>\"}"))");
    // The dagger E2 80 A0 shares its first two bytes with the separators and must stay unchanged,
    // as must a sequence cut off at the end of the text.
    EXPECT_EQ(tw::platform::escape_line_separators("\xE2\x80\xA8\xE2\x80\xA0\xE2\x80"), "\\u2028\xE2\x80\xA0\xE2\x80");

    // Only an object with a number under this key names a channel; the string "7" and a bare 7 do
    // not.
    EXPECT_EQ(tw::platform::channel_id(tw::json::Json{{"__channel__", 7}}), 7u);
    EXPECT_EQ(tw::platform::channel_id(tw::json::Json{{"__channel__", "7"}}), std::nullopt);
    EXPECT_EQ(tw::platform::channel_id(tw::json::Json(7)), std::nullopt);
}

}  // namespace
