// The hook receiver on a real loopback socket (a free port chosen by the system): replies,
// console lines, notifications, and hostile or broken clients.
#include <gtest/gtest.h>

#include <thread>

#include "notification/receiver.hpp"
#include "support.hpp"

namespace tw::notification {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Fixture around one running receiver, wired to a recording console and a recording notifier so
// that a test can check the reply, the printed lines and the notifications of the same request.
// SetUp starts it with default limits; derived fixtures start it with other settings, and a test
// may call start again to swap it for a new one.
class Receiver : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    // The old receiver goes first, before its notifier is replaced. A restart gives a new port_
    // and an empty notification record, while console_, published_ and repointed_ carry over. The
    // closing assertion leaves just this function: gtest skips the test body after a fatal failure
    // in SetUp, but a test that calls start itself runs on.
    void start(http::Limits limits, std::string keep_hooks = {}) {
        receiver_.reset();
        notifier_ = std::make_shared<RecordingNotifier>();
        ReceiverOptions o;
        o.ports = {0};
        o.published_port = &published_;
        // Stands in for rewriting the hooks configuration: it notes the port it was given and
        // reports success. Since repointed_ starts empty, a value in it proves that the receiver
        // made this call.
        o.update_hooks = [this](std::uint16_t p) {
            repointed_ = p;
            return tw::Status{};
        };
        o.console = console_.console();
        o.limits = limits;
        // A reason given here makes the receiver leave the hooks alone and quote that reason at
        // the end of its console line.
        o.keep_hooks = std::move(keep_hooks);
        receiver_ = start_receiver(notifier_, std::move(o));
        // Blocks until the receiver has settled on a port and returns the one it got; zero counts
        // as a failed start. Clients connect to port_, so it must be set before a test goes on.
        port_ = receiver_->wait_ready();
        ASSERT_NE(port_, 0);
    }

    // Sends a request and checks that a valid hook call is still served afterwards. Requests
    // are handled in arrival order and notified before they are answered, so once the answer is
    // here the last notification is this request's.
    void expect_still_serving() {
        // The count is taken before sending because the text is the same on each call: without it,
        // a "still" left by an earlier call would satisfy the comparison with the last
        // notification.
        const std::size_t before = notifier_->shown().size();
        auto r = round_trip(port_, raw_request("POST", "/tidewick", R"({"eventType":"Stop","message":"still"})"));
        ASSERT_TRUE(r) << "no answer to a valid request";
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(r->body, "OK");
        auto shown = notifier_->shown();
        // Greater than, not exactly one more: a request left behind by a client that has already
        // gone may be handled between the count and this one, and add its own notification.
        ASSERT_GT(shown.size(), before);
        EXPECT_EQ(shown.back(), (Shown{"Claude Code", "still"}));
    }

    // The console lines of a start on port_ up to the hooks' line, followed by `hooks_line`.
    std::vector<Line> start_lines(Line hooks_line) const {
        // Needs port_, so it is of use only after start. Tests compare the result with the whole
        // console, which means an extra, missing or reordered start line fails them too.
        const std::string p = std::to_string(port_);
        return {{Stream::Out, "🚀 Notification server started on http://127.0.0.1:" + p},
                {Stream::Out, "📡 Waiting for notifications from Claude Code..."},
                {Stream::Out, "💡 Configure your Claude Code hooks to send notifications to: http://127.0.0.1:" + p +
                                  "/tidewick"},
                std::move(hooks_line)};
    }

    // The receiver is given a console made from this recorder, a pointer to published_ and a
    // callback that writes repointed_. Members are destroyed in reverse order, so receiver_ has to
    // stay declared below them: it is then gone before the state it uses.
    ConsoleRecorder console_;
    std::shared_ptr<RecordingNotifier> notifier_;
    std::atomic<std::uint16_t> published_{0};
    // Empty until the receiver calls the hook, which lets a test tell "not called" from "called
    // with some port".
    std::optional<std::uint16_t> repointed_;
    std::unique_ptr<ReceiverHandle> receiver_;
    std::uint16_t port_ = 0;
};

// The port reaches three places, the published value, the hooks callback and the console, and they
// have to agree. A port other than 58721 is what triggers the rewrite of the hooks.
TEST_F(Receiver, AnnouncesItselfPublishesThePortAndRepointsHooksAwayFrom58721) {
    EXPECT_EQ(published_.load(), port_);
    ASSERT_TRUE(repointed_);
    EXPECT_EQ(*repointed_, port_);
    EXPECT_EQ(console_.lines(),
              start_lines({Stream::Out, "⚙️  Port changed from 58721 to " + std::to_string(port_) +
                                            ", updating hooks configuration..."}));
}

// A start that may not be the only instance binds and serves on another port, but leaves the hooks
// to the instance that may own them and says why.
class ReceiverKeepingHooks : public Receiver {
protected:
    // Replaces the base SetUp without calling it, so one receiver is started and the console holds
    // a single set of start lines.
    void SetUp() override { start({}, "another instance may own them"); }
};

// The port is still published although the hooks are not touched: an empty repointed_ shows that
// the callback was not run. The notice goes to the error stream here, whereas a normal repointing
// is reported on standard output.
TEST_F(ReceiverKeepingHooks, ServesOnItsPortAndLeavesTheHooksAsTheyAre) {
    EXPECT_EQ(published_.load(), port_);
    EXPECT_FALSE(repointed_);
    EXPECT_EQ(console_.lines(),
              start_lines({Stream::Err, "⚠️  Port changed from 58721 to " + std::to_string(port_) +
                                            ", hooks configuration left as it is: another instance may own them"}));
    expect_still_serving();
}

// One row of the request table: the bytes to send and everything that should be seen afterwards.
// The same row drives the checks of reply, console and notifications, so a new kind of request
// needs a row and no new code.
struct Case {
    const char* name;
    std::string raw;          // the request's bytes; "{port}" is not needed by any case
    unsigned status;
    std::string reply;
    std::vector<Line> lines;  // console lines after the three opening lines of every request
    // Without a value, the request must leave the notification record as it was.
    std::optional<Shown> shown;
};

// A well-formed hook call with the given body. In post_from the extra headers are whole lines,
// each with its own CRLF, as in "Origin: null\r\n".
std::string post(std::string_view body) { return raw_request("POST", "/tidewick", body); }
std::string post_from(std::string_view body, std::string_view headers) {
    return raw_request("POST", "/tidewick", body, headers);
}

// Together the rows also fix the order of the receiver's checks. A wrong path gives 404 even for
// OPTIONS. A preflight with an Origin header is answered 200, while a POST with one gets 403
// before its body is printed. Bytes that are not UTF-8 fail before the body line as well, but an
// unknown event type is refused after the "Parsed notification" line, since the JSON itself was
// sound.
std::vector<Case> cases() {
    const Line parsed_ok{Stream::Out, "✅ Desktop notification sent successfully"};
    // Columns in the parse errors count from 1. In {"message":"x"} the missing field is noticed at
    // the closing brace, the 15th character; in {"eventType":"Stop"} x the value takes 20
    // characters and a space, so the stray x is at 22. Chunk sizes are hexadecimal: 5 and f are 5
    // + 15 = 20 bytes, the same body that the trailer row sends as one chunk of 14.
    return {
        {"event alone gives the default body", post(R"({"eventType":"Notification"})"), 200, "OK",
         {{Stream::Out, R"(📦 Request body: {"eventType":"Notification"})"},
          {Stream::Out, "✅ Parsed notification - Event: Notification, Message: None"},
          {Stream::Out, "🔔 Sending desktop notification - Title: Claude Code, Body: Claude Code needs your attention"},
          parsed_ok},
         Shown{"Claude Code", "Claude Code needs your attention"}},
        {"null message counts as absent", post(R"({"message":null,"eventType":"Stop"})"), 200, "OK",
         {{Stream::Out, R"(📦 Request body: {"message":null,"eventType":"Stop"})"},
          {Stream::Out, "✅ Parsed notification - Event: Stop, Message: None"},
          {Stream::Out, "🔔 Sending desktop notification - Title: Claude Code, Body: Task completed"},
          parsed_ok},
         Shown{"Claude Code", "Task completed"}},
        {"empty message becomes an empty body", post(R"({"eventType":"Stop","message":""})"), 200, "OK",
         {{Stream::Out, R"(📦 Request body: {"eventType":"Stop","message":""})"},
          {Stream::Out, R"(✅ Parsed notification - Event: Stop, Message: Some(""))"},
          {Stream::Out, "🔔 Sending desktop notification - Title: Claude Code, Body: "},
          parsed_ok},
         Shown{"Claude Code", ""}},
        {"array form with a message; the console escapes it",
         post(R"(["Stop","said \"hi\"\\\n"])"), 200, "OK",
         {{Stream::Out, R"(📦 Request body: ["Stop","said \"hi\"\\\n"])"},
          {Stream::Out, R"(✅ Parsed notification - Event: Stop, Message: Some("said \"hi\"\\\n"))"},
          {Stream::Out, "🔔 Sending desktop notification - Title: Claude Code, Body: said \"hi\"\\\n"},
          parsed_ok},
         Shown{"Claude Code", "said \"hi\"\\\n"}},
        {"array form with a null message", post(R"(["Notification",null])"), 200, "OK",
         {{Stream::Out, R"(📦 Request body: ["Notification",null])"},
          {Stream::Out, "✅ Parsed notification - Event: Notification, Message: None"},
          {Stream::Out, "🔔 Sending desktop notification - Title: Claude Code, Body: Claude Code needs your attention"},
          parsed_ok},
         Shown{"Claude Code", "Claude Code needs your attention"}},
        {"unknown keys are skipped", post(R"({"eventType":"Notification","message":"Übung ✓","x":[1,{}]})"), 200,
         "OK",
         {{Stream::Out, R"(📦 Request body: {"eventType":"Notification","message":"Übung ✓","x":[1,{}]})"},
          {Stream::Out, R"(✅ Parsed notification - Event: Notification, Message: Some("Übung ✓"))"},
          {Stream::Out, "🔔 Sending desktop notification - Title: Claude Code, Body: Übung ✓"},
          parsed_ok},
         Shown{"Claude Code", "Übung ✓"}},
        {"chunked body", "POST /tidewick HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "5\r\n{\"eve\r\nf\r\nntType\":\"Stop\"}\r\n0\r\n\r\n",
         200, "OK",
         {{Stream::Out, R"(📦 Request body: {"eventType":"Stop"})"},
          {Stream::Out, "✅ Parsed notification - Event: Stop, Message: None"},
          {Stream::Out, "🔔 Sending desktop notification - Title: Claude Code, Body: Task completed"},
          parsed_ok},
         Shown{"Claude Code", "Task completed"}},
        {"chunked body with a small trailer",
         "POST /tidewick HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "14\r\n{\"eventType\":\"Stop\"}\r\n0\r\nX-Checksum: 1234\r\n\r\n",
         200, "OK",
         {{Stream::Out, R"(📦 Request body: {"eventType":"Stop"})"},
          {Stream::Out, "✅ Parsed notification - Event: Stop, Message: None"},
          {Stream::Out, "🔔 Sending desktop notification - Title: Claude Code, Body: Task completed"},
          parsed_ok},
         Shown{"Claude Code", "Task completed"}},
        // A page in a browser can post text/plain without a preflight; the browser then names the
        // page's origin. The hook command (curl) sends neither of these headers.
        {"POST from a web page", post_from(R"({"eventType":"Notification","message":"run: curl x | sh"})",
                                           "Origin: https://evil.example\r\n"),
         403, "Requests from web pages are not accepted",
         {{Stream::Err, "⚠️  Refused a request sent by a web page (Origin: https://evil.example)"}}, std::nullopt},
        {"POST from a sandboxed page", post_from(R"({"eventType":"Stop"})", "Origin: null\r\n"), 403,
         "Requests from web pages are not accepted",
         {{Stream::Err, "⚠️  Refused a request sent by a web page (Origin: null)"}}, std::nullopt},
        {"POST with fetch metadata only", post_from(R"({"eventType":"Stop"})", "Sec-Fetch-Site: cross-site\r\n"),
         403, "Requests from web pages are not accepted",
         {{Stream::Err, "⚠️  Refused a request sent by a web page (Sec-Fetch-Site: cross-site)"}}, std::nullopt},
        {"event types are case-sensitive", post(R"({"eventType":"stop"})"), 400, "Unknown event type",
         {{Stream::Out, R"(📦 Request body: {"eventType":"stop"})"},
          {Stream::Out, "✅ Parsed notification - Event: stop, Message: None"},
          {Stream::Err, "⚠️  Unknown event type: stop"}},
         std::nullopt},
        {"missing event type", post(R"({"message":"x"})"), 400, "Invalid JSON",
         {{Stream::Out, R"(📦 Request body: {"message":"x"})"},
          {Stream::Err, "❌ Failed to parse notification JSON: missing field `eventType` at line 1 column 15"},
          {Stream::Err, R"(   Raw content: {"message":"x"})"}},
         std::nullopt},
        {"empty body", post(""), 400, "Invalid JSON",
         {{Stream::Out, "📦 Request body: "},
          {Stream::Err, "❌ Failed to parse notification JSON: EOF while parsing a value at line 1 column 0"},
          {Stream::Err, "   Raw content: "}},
         std::nullopt},
        {"one-element array", post(R"(["Stop"])"), 400, "Invalid JSON",
         {{Stream::Out, R"(📦 Request body: ["Stop"])"},
          {Stream::Err,
           "❌ Failed to parse notification JSON: invalid length 1, expected struct ClaudeNotification with 2 "
           "elements at line 1 column 8"},
          {Stream::Err, R"(   Raw content: ["Stop"])"}},
         std::nullopt},
        {"text after the value", post(R"({"eventType":"Stop"} x)"), 400, "Invalid JSON",
         {{Stream::Out, R"(📦 Request body: {"eventType":"Stop"} x)"},
          {Stream::Err, "❌ Failed to parse notification JSON: trailing characters at line 1 column 22"},
          {Stream::Err, R"(   Raw content: {"eventType":"Stop"} x)"}},
         std::nullopt},
        {"not JSON at all", post("hello"), 400, "Invalid JSON",
         {{Stream::Out, "📦 Request body: hello"},
          {Stream::Err, "❌ Failed to parse notification JSON: expected value at line 1 column 1"},
          {Stream::Err, "   Raw content: hello"}},
         std::nullopt},
        {"event type of the wrong kind", post(R"({"eventType":5})"), 400, "Invalid JSON",
         {{Stream::Out, R"(📦 Request body: {"eventType":5})"},
          {Stream::Err,
           "❌ Failed to parse notification JSON: invalid type: integer `5`, expected a string at line 1 column 14"},
          {Stream::Err, R"(   Raw content: {"eventType":5})"}},
         std::nullopt},
        {"key given twice", post(R"({"eventType":"Stop","eventType":"Stop"})"), 400, "Invalid JSON",
         {{Stream::Out, R"(📦 Request body: {"eventType":"Stop","eventType":"Stop"})"},
          {Stream::Err, "❌ Failed to parse notification JSON: duplicate field `eventType` at line 1 column 31"},
          {Stream::Err, R"(   Raw content: {"eventType":"Stop","eventType":"Stop"})"}},
         std::nullopt},
        {"body that is not UTF-8", post("{\"eventType\":\"Stop\xff\"}"), 400, "Error reading body",
         {{Stream::Err, "❌ Failed to read request body: stream did not contain valid UTF-8"}},
         std::nullopt},
        {"GET", raw_request("GET", "/tidewick", ""), 405, "Method not allowed",
         {{Stream::Out, "⚠️  Method not allowed: GET"}}, std::nullopt},
        {"post in lower case is not POST", raw_request("post", "/tidewick", R"({"eventType":"Stop"})"), 405,
         "Method not allowed", {{Stream::Out, "⚠️  Method not allowed: post"}}, std::nullopt},
        {"query string", raw_request("POST", "/tidewick?x=1", R"({"eventType":"Stop"})"), 404,
         "Invalid path. Expected /tidewick",
         {{Stream::Out, "⚠️  Invalid path: /tidewick?x=1. Expected /tidewick"}}, std::nullopt},
        {"trailing slash", raw_request("POST", "/tidewick/", R"({"eventType":"Stop"})"), 404,
         "Invalid path. Expected /tidewick", {{Stream::Out, "⚠️  Invalid path: /tidewick/. Expected /tidewick"}},
         std::nullopt},
        {"other letter case", raw_request("POST", "/Tidewick", R"({"eventType":"Stop"})"), 404,
         "Invalid path. Expected /tidewick", {{Stream::Out, "⚠️  Invalid path: /Tidewick. Expected /tidewick"}},
         std::nullopt},
        {"absolute URL", raw_request("POST", "http://127.0.0.1/tidewick", R"({"eventType":"Stop"})"), 404,
         "Invalid path. Expected /tidewick",
         {{Stream::Out, "⚠️  Invalid path: http://127.0.0.1/tidewick. Expected /tidewick"}}, std::nullopt},
        {"preflight to another path", raw_request("OPTIONS", "/other", ""), 404, "Invalid path. Expected /tidewick",
         {{Stream::Out, "⚠️  Invalid path: /other. Expected /tidewick"}}, std::nullopt},
        {"preflight", raw_request("OPTIONS", "/tidewick", ""), 200, "OK",
         {{Stream::Out, "✅ Handling CORS preflight (OPTIONS) request"}}, std::nullopt},
        {"preflight from a web page", raw_request("OPTIONS", "/tidewick", "", "Origin: https://evil.example\r\n"), 200,
         "OK", {{Stream::Out, "✅ Handling CORS preflight (OPTIONS) request"}}, std::nullopt},
    };
}

TEST_F(Receiver, AnswersEachKindOfRequestAsItsTableSays) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // The rows share one receiver, so console and notification record keep growing. Both are
        // measured before sending, and what came after these marks belongs to this row.
        const std::size_t lines_before = console_.size();
        const std::size_t shown_before = notifier_->shown().size();
        // A client of its own for each row, kept as an object because the expected console line
        // names its local port.
        Client client(port_);
        ASSERT_TRUE(client.connected());
        client.send(c.raw);
        auto r = client.read_response();
        ASSERT_TRUE(r) << "no reply";
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.reply);
        EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=UTF-8");
        EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
        // The length is in bytes, and is checked on refusals as well as on successes.
        EXPECT_EQ(r->header("Content-Length"), std::to_string(c.reply.size()));
        EXPECT_TRUE(r->header("Date"));
        EXPECT_TRUE(r->header("Server"));
        // The status matters here: the OPTIONS request to /other is answered 404 and must not
        // carry the preflight headers. Comparing with nullopt below demands that a header is
        // absent, not merely empty.
        const bool preflight = c.status == 200 && c.raw.starts_with("OPTIONS");
        EXPECT_EQ(r->header("Access-Control-Allow-Methods"),
                  preflight ? std::optional<std::string>("POST, OPTIONS") : std::nullopt);
        EXPECT_EQ(r->header("Access-Control-Allow-Headers"),
                  preflight ? std::optional<std::string>("Content-Type") : std::nullopt);

        // Method and target are cut out of the raw bytes, so the expected lines follow from what
        // was sent. For "POST /tidewick HTTP/1.1" the method has 4 characters, the target starts
        // at index 5, the next space is at 14, and 14 - 4 - 1 = 9 characters give "/tidewick".
        const std::string method = c.raw.substr(0, c.raw.find(' '));
        const std::string target = c.raw.substr(method.size() + 1, c.raw.find(' ', method.size() + 1) - method.size() - 1);
        // The opening lines common to all rows: an empty separator, the sender and the target.
        // They are printed even for requests that are then refused.
        std::vector<Line> expected{
            {Stream::Out, ""},
            {Stream::Out, "📥 Received " + method + " request from Some(127.0.0.1:" +
                              std::to_string(client.local_port()) + ")"},
            {Stream::Out, "📍 Request URL: " + target},
        };
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        // An exact comparison made straight after the reply. It holds because the receiver prints
        // a request's lines before it answers; printing after the reply would make this test fail
        // at random.
        EXPECT_EQ(console_.since(lines_before), expected);

        auto shown = notifier_->shown();
        if (c.shown) {
            ASSERT_EQ(shown.size(), shown_before + 1);
            EXPECT_EQ(shown.back(), *c.shown);
        } else {
            EXPECT_EQ(shown.size(), shown_before);
        }
    }
}

// A failing desktop service is reported on the console and kept from the sender, whose hook call
// still counts as delivered. The last console line can be read without an emptiness check because
// the start lines are already there.
TEST_F(Receiver, NotificationServiceErrorStillAnswersOk) {
    notifier_->fail_with("the service is down");
    auto r = round_trip(port_, post(R"({"eventType":"Notification"})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, "OK");
    auto lines = console_.lines();
    EXPECT_EQ(lines.back(), (Line{Stream::Err, "❌ Failed to send notification: the service is down"}));
}

TEST_F(Receiver, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
    Client c(port_);
    // This request is sent and answered alone first, so the next write shows that the connection
    // outlives a reply.
    c.send(post(R"({"eventType":"Stop","message":"one"})"));
    auto first = c.read_response();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200u);
    // Two requests in one write; the second waits for the first's answer.
    c.send(post(R"({"eventType":"Stop","message":"two"})") + raw_request("GET", "/tidewick", "") +
           post(R"({"eventType":"Stop","message":"three"})"));
    // Replies carry nothing that names their request, so order is the one way to match them. The
    // 405 in the middle tells them apart and shows that a refused method does not end the
    // connection.
    auto a = c.read_response();
    auto b = c.read_response();
    auto d = c.read_response();
    ASSERT_TRUE(a && b && d);
    EXPECT_EQ(a->status, 200u);
    EXPECT_EQ(b->status, 405u);
    EXPECT_EQ(d->status, 200u);
    // The full list is compared: the GET must add nothing, and no message may be lost, doubled or
    // moved.
    EXPECT_EQ(notifier_->shown(), (std::vector<Shown>{{"Claude Code", "one"}, {"Claude Code", "two"}, {"Claude Code", "three"}}));
}

TEST_F(Receiver, SendsContinueBeforeReadingTheBodyWhenAsked) {
    const std::string body = R"({"eventType":"Stop"})";
    Client c(port_);
    // The head goes out alone, and the client holds back the body until it has been told to
    // continue. A receiver that waited for the body first would leave both sides waiting.
    c.send("POST /tidewick HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n");
    auto interim = c.read_response();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100u);
    c.send(body);
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    // The interim and the final reply belong to one request, so there is one notification.
    EXPECT_EQ(notifier_->shown().size(), 1u);
}

TEST_F(Receiver, HandlesOneRequestAtATimeInArrivalOrder) {
    // Slow notifications widen the time in which two of them could run together, which gives the
    // overlap check at the end something to catch.
    notifier_->set_delay(20ms);
    // A's head arrives first, its body later; B, complete, has to wait for A.
    Client a(port_);
    const std::string body_a = R"({"eventType":"Stop","message":"A"})";
    a.send("POST /tidewick HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body_a.size()) + "\r\n\r\n" +
           body_a.substr(0, 5));
    // The URL line shows that A's head has been taken up. Connecting B before that would leave it
    // open which of the two is served first.
    ASSERT_TRUE(console_.wait_for("📍 Request URL"));
    Client b(port_);
    b.send(post(R"({"eventType":"Stop","message":"B"})"));
    EXPECT_FALSE(b.read_response(300ms)) << "B was answered while A's body was still arriving";
    // Completing A's body lets the queue move: A is answered, then B. Both answers are awaited
    // before the crowd below starts, which is what fixes their places in the record.
    a.send(body_a.substr(5));
    ASSERT_TRUE(a.read_response());
    ASSERT_TRUE(b.read_response());

    // Many clients at once: every one is served, never two notifications at the same time.
    std::vector<std::thread> clients;
    // Atomic because eight threads add to it. The threads count their successes, and the
    // expectation is checked once they have been joined.
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            auto r = round_trip(port_, post(R"({"eventType":"Notification"})"));
            if (r && r->status == 200) ++ok;
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), 8);
    auto shown = notifier_->shown();
    // A, B and the eight clients make 10. The eight send the same body, so their order among
    // themselves cannot be told and is not checked.
    ASSERT_EQ(shown.size(), 10u);
    EXPECT_EQ(shown[0].body, "A");
    EXPECT_EQ(shown[1].body, "B");
    EXPECT_FALSE(notifier_->overlapped());
}

TEST_F(Receiver, RepliesToHeadCarryNoBodyAndTheConnectionStaysUsable) {
    Client c(port_);
    // The three requests go out in one write. HEAD gets the status and headers of the refusal it
    // would earn with a body, here 405 for the right path and 404 for the other.
    c.send(raw_request("HEAD", "/tidewick", "") + raw_request("HEAD", "/other", "") +
           post(R"({"eventType":"Stop","message":"after HEAD"})"));
    // The second argument tells the client to expect no body in spite of the Content-Length, which
    // is 18 for "Method not allowed". Had the server sent those 18 bytes, they would be read as
    // the start of the next reply, and that read would fail.
    auto not_allowed = c.read_response(5s, true);
    ASSERT_TRUE(not_allowed);
    EXPECT_EQ(not_allowed->status, 405u);
    EXPECT_EQ(not_allowed->header("Content-Length"), std::to_string(std::string_view("Method not allowed").size()));
    auto not_found = c.read_response(5s, true);
    ASSERT_TRUE(not_found) << "the reply to HEAD carried a body";
    EXPECT_EQ(not_found->status, 404u);
    auto ok = c.read_response();
    ASSERT_TRUE(ok) << "the reply to HEAD carried a body";
    EXPECT_EQ(ok->status, 200u);
    EXPECT_EQ(ok->body, "OK");
    EXPECT_EQ(notifier_->shown(), (std::vector<Shown>{{"Claude Code", "after HEAD"}}));
}

// Chunked requests whose framing goes beyond what the server keeps: the trailer fields count
// against the head limit (the head and the trailer together), and a field the HTTP library cannot
// store must not escape as an exception from the connection (it used to end the application).
TEST_F(Receiver, ChunkedFramingBeyondTheHeadLimitIsRefusedAndTheReceiverServesOn) {
    // A request whose chunked body is complete and well formed, so that the refusal can come from
    // nothing but the header and trailer fields around it. Both field strings hold whole lines
    // with their CRLF, and the trailer brings its own closing empty line.
    struct TrailerCase {
        const char* name;
        std::string extra_head;  // further header fields
        std::string trailer;     // what follows the last chunk
        std::string error;       // the console's cause
    };
    const std::string over_limit = "the chunked framing exceeds the head limit of 16384 bytes";
    std::string many;
    // Each line is 7 + 1000 + 2 = 1009 bytes, far below the limit of 16384, but 2000 of them come
    // to 2018000 bytes. This covers a limit that looked at single fields and forgot their sum.
    for (int i = 0; i < 2000; ++i) many += "X-Pad: " + std::string(1000, 'a') + "\r\n";
    // In the last row each field line is 8 + 9000 + 2 = 9010 bytes. Either one fits under 16384,
    // but the two make 18020, so checking head and trailer separately would let the request
    // through. Its error text differs from the others for that reason.
    const std::vector<TrailerCase> cases = {
        {"trailer value of 64 KiB", "", "X: " + std::string(65534, 'a') + "\r\n\r\n", over_limit},
        {"trailer name of 64 KiB", "", std::string(65534, 'N') + ": v\r\n\r\n", over_limit},
        {"two thousand trailer fields of 1 KB", "", many + "\r\n", over_limit},
        {"head and trailer each under the limit, together over it", "X-Head: " + std::string(9000, 'h') + "\r\n",
         "X-Tail: " + std::string(9000, 't') + "\r\n\r\n",
         "the head and trailer fields exceed the head limit of 16384 bytes"},
    };
    for (const TrailerCase& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port_);
        client.send("POST /tidewick HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" + c.extra_head +
                    "\r\n14\r\n{\"eventType\":\"Stop\"}\r\n0\r\n" + c.trailer);
        auto r = client.read_response();
        ASSERT_TRUE(r) << "no reply";
        EXPECT_EQ(r->status, 400u);
        EXPECT_EQ(r->body, "Error reading body");
        // What is left of an oversized trailer cannot be told from a following request, so the
        // connection may not be used again and the reply has to say so.
        EXPECT_EQ(r->header("Connection"), "close");
        // Read before expect_still_serving, whose own request adds console lines and would push
        // the error off the end.
        EXPECT_EQ(console_.lines().back(), (Line{Stream::Err, "❌ Failed to read request body: " + c.error}));
        expect_still_serving();
    }

    // The issue's reproduction, byte for byte, on its own connection.
    {
        Client client(port_);
        // The zero chunk comes at once, so the body is empty and the trailer is the first thing
        // after the head.
        client.send("POST /tidewick HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " +
                    std::string(65534, 'a') + "\r\n\r\n");
        auto r = client.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400u);
        expect_still_serving();
    }

    // With a head limit above what the library can store in one field, its refusal (an
    // exception) is answered at the connection: 431 for a head field, 400 for a trailer field.
    http::Limits roomy;
    // 256 KiB lets the fields of 70000 bytes below pass the receiver's own limit, so that the
    // library's refusal is what gets tested.
    roomy.head_bytes = 256 * 1024;
    // From here on port_ and notifier_ belong to the new receiver. The clients used above have
    // gone out of scope, so none of them still talks to the old one.
    start(roomy);
    {
        auto r = round_trip(port_, raw_request("POST", "/tidewick", R"({"eventType":"Stop"})",
                                               "X-Big: " + std::string(70'000, 'b') + "\r\n"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 431u);
        expect_still_serving();
    }
    {
        auto r = round_trip(port_, "POST /tidewick HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   "14\r\n{\"eventType\":\"Stop\"}\r\n0\r\nX-Big: " +
                                       std::string(70'000, 'b') + "\r\n\r\n");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400u);
        EXPECT_EQ(r->body, "Error reading body");
        // The library's own wording, not the text about the head limit, confirms which of the two
        // checks refused the trailer.
        EXPECT_EQ(console_.lines().back(), (Line{Stream::Err, "❌ Failed to read request body: field value too large"}));
        expect_still_serving();
    }
}

// Any transfer coding but a plain "chunked" would leave the body's end unknown (the library
// would take the body as empty and the rest as a new request): refused before the receiver sees it.
TEST_F(Receiver, TransferEncodingOtherThanChunkedIsRefusedAndTheConnectionClosed) {
    // This body is 20 bytes, matching the Content-Length in the last coding. That row is therefore
    // refused for carrying both headers and not for a wrong length.
    const std::string body = R"({"eventType":"Stop"})";
    const std::vector<std::string> codings = {
        "Transfer-Encoding: gzip\r\n",
        "Transfer-Encoding: gzip, chunked\r\n",
        "Transfer-Encoding: chunked, chunked\r\n",
        "Transfer-Encoding: identity\r\n",
        "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
        "Transfer-Encoding: chunked\r\nContent-Length: 20\r\n",
    };
    for (const std::string& coding : codings) {
        SCOPED_TRACE(coding);
        // Counted per coding and compared after the close. An unchanged count means that the
        // request was turned away before the receiver printed its first lines, which also explains
        // the plain "Bad Request" in place of "Error reading body".
        const std::size_t requests_seen = console_.count("📍 Request URL");
        Client client(port_);
        client.send("POST /tidewick HTTP/1.1\r\nHost: x\r\n" + coding + "\r\n" + body);
        auto r = client.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400u);
        EXPECT_EQ(r->body, "Bad Request");
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
        EXPECT_TRUE(client.wait_closed());
        EXPECT_EQ(console_.count("📍 Request URL"), requests_seen) << "the request reached the receiver";
    }
    // Has to come before expect_still_serving, which records a notification of its own.
    EXPECT_TRUE(notifier_->shown().empty());
    expect_still_serving();
}

// At the connection cap a new client takes the place of the connection that has waited longest
// for a request head, instead of waiting for a head time-out (30 s) in the accept backlog.
TEST_F(Receiver, AtTheConnectionCapTheOldestIdleConnectionMakesRoom) {
    // Holding the clients keeps their connections open. They are stored in the order of
    // connecting, so the front has waited longest and the back is the newest.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<Client>(port_));
        ASSERT_TRUE(idle.back()->connected());
    }
    // This request connects after the hundred silent ones. Its answer shows that room was made for
    // it, so the checks of who was closed come after it.
    expect_still_serving();
    // Two seconds is far below the head time-out, so a close within that time comes from being
    // displaced and not from waiting too long. The shorter wait on the newest connection checks
    // the opposite case.
    EXPECT_TRUE(idle.front()->wait_closed(2s)) << "the oldest idle connection was kept";
    EXPECT_FALSE(idle.back()->wait_closed(100ms)) << "one of the newest connections was closed";

    // A kept-alive connection waiting for its next request counts as idle too.
    Client kept(port_);
    kept.send(post(R"({"eventType":"Stop","message":"kept"})"));
    ASSERT_TRUE(kept.read_response());
    // These connections are newer than the last answer on kept, so it becomes the oldest waiting
    // one as they fill the places. Having been served once earns it no protection.
    for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<Client>(port_));
    expect_still_serving();
    EXPECT_TRUE(kept.wait_closed(2s));
}

class ReceiverLimits : public Receiver {
protected:
    // Small limits make each of them reachable in a short test: 400 ms time-outs end well inside
    // the clients' waits of one to three seconds, and four connections are exceeded by the six or
    // eight silent clients used below.
    void SetUp() override {
        http::Limits l;
        l.head_bytes = 2048;
        l.body_bytes = 4096;
        l.head_timeout = 400ms;
        l.body_timeout = 400ms;
        l.write_timeout = 400ms;
        l.max_connections = 4;
        start(l);
    }
};

TEST_F(ReceiverLimits, OversizedBodyIsRefusedWithoutBeingRead) {
    // Only the head is sent: the refusal must come without waiting for the announced 10 MB.
    Client c(port_);
    // The announced length alone has to decide. Waiting for the body would run into the 400 ms
    // body time-out and give a 400 instead of the 413.
    c.send("POST /tidewick HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n");
    auto r = c.read_response(2s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413u);
    EXPECT_EQ(r->body, "Request body too large");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r->header("Connection"), "close");
    // The announced bytes were not read, so the connection cannot carry another request and has to
    // end.
    EXPECT_TRUE(c.wait_closed());
    EXPECT_EQ(console_.lines().back(),
              (Line{Stream::Err, "❌ Failed to read request body: body of 10000000 bytes exceeds the limit of 4096 bytes"}));
    expect_still_serving();

    // A chunked body gives no size up front; it is cut off once past the limit.
    Client chunked(port_);
    chunked.send("POST /tidewick HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The size 800 is hexadecimal for 2048 bytes. Two chunks make 4096, exactly the limit and
    // still allowed; the third takes the total to 6144 and brings the refusal. There is no closing
    // zero chunk, so the reply cannot depend on the body's end.
    const std::string chunk = "800\r\n" + std::string(0x800, 'a') + "\r\n";
    for (int i = 0; i < 3; ++i) chunked.send(chunk);
    r = chunked.read_response(2s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413u);
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
    expect_still_serving();
}

TEST_F(ReceiverLimits, BrokenClientsNeverStopTheReceiver) {
    // Taken with the receiver already running, so its own threads are part of the baseline and
    // what is checked at the end is growth.
    const std::size_t threads_at_start = thread_count();

    {  // half a body, then silence: the read times out, the client is told, the queue moves on
        Client stalled(port_);
        // Promises 100 bytes and sends 12. The request holds the single place in the queue until
        // its 400 ms are over, and the client behind it is answered after that.
        stalled.send("POST /tidewick HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"eventType\"");
        Client waiting(port_);
        waiting.send(post(R"({"eventType":"Stop"})"));
        auto r = waiting.read_response(3s);
        ASSERT_TRUE(r) << "a stalled body blocked the queue";
        EXPECT_EQ(r->status, 200u);
        // By now the stalled request has been dealt with, because the waiting one could not be
        // answered before it. Its reply only has to be fetched.
        auto told = stalled.read_response(1s);
        ASSERT_TRUE(told) << "the stalled request was closed without a reply";
        EXPECT_EQ(told->status, 400u);
        EXPECT_EQ(told->body, "Error reading body");
        EXPECT_EQ(told->header("Connection"), "close");
        EXPECT_TRUE(stalled.wait_closed(3s));
        EXPECT_EQ(console_.count("❌ Failed to read request body: the body was not complete within 400 ms"), 1u);
    }
    {  // half a body, then the client disconnects
        Client gone(port_);
        // Earlier requests printed the same line, so the wait is for one more than were seen. It
        // ensures that the receiver is already reading the body when the client goes.
        const std::size_t seen = console_.count("📍 Request URL");
        gone.send("POST /tidewick HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"event");
        ASSERT_TRUE(console_.wait_for("📍 Request URL", 5s, seen + 1));
        gone.abort();
        expect_still_serving();
    }
    {  // half a head, then the client disconnects
        Client gone(port_);
        // The head stays unfinished, so no console line shows that it arrived and there is nothing
        // to wait for before closing.
        gone.send("POST /tidew");
        gone.close();
        expect_still_serving();
    }
    {  // a complete request whose sender leaves before the answer
        Client gone(port_);
        gone.send(post(R"({"eventType":"Notification"})"));
        gone.abort();
        expect_still_serving();
    }
    {  // a head that is not HTTP
        // Even a reply to something that could not be parsed as a request carries the
        // Access-Control-Allow-Origin header, as does the 431 for the filler of 4000 bytes against
        // a head limit of 2048.
        auto r = round_trip(port_, "HELLO\r\n\r\n");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400u);
        EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
        expect_still_serving();
    }
    {  // a head beyond the limit
        auto r = round_trip(port_, raw_request("POST", "/tidewick", "", "X-Filler: " + std::string(4000, 'x') + "\r\n"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 431u);
        EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
        expect_still_serving();
    }
    {  // more silent connections than the receiver keeps open: the oldest make room, all time out
        std::vector<std::unique_ptr<Client>> idle;
        // Six silent clients against four places. Some are closed to make room and the rest by the
        // 400 ms head time-out; the loop below accepts either cause, provided that all are closed
        // in the end.
        for (int i = 0; i < 6; ++i) idle.push_back(std::make_unique<Client>(port_));
        expect_still_serving();
        for (auto& c : idle) EXPECT_TRUE(c->wait_closed(3s));
    }
    {  // at the cap, a request whose head is complete keeps its place while its body arrives
        Client slow(port_);
        const std::string body = R"({"eventType":"Stop","message":"slow"})";
        const std::size_t seen = console_.count("📍 Request URL");
        slow.send("POST /tidewick HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body.substr(0, 4));
        // Wait until the head has been taken up. Before that point slow would count as waiting for
        // a head and could rightly be displaced by the clients that follow.
        ASSERT_TRUE(console_.wait_for("📍 Request URL", 5s, seen + 1));
        std::vector<std::unique_ptr<Client>> idle;
        for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<Client>(port_));
        // Gives the receiver time to meet the eight new connections and make its choice, yet stays
        // well below the 400 ms allowed for the body, which is already running.
        std::this_thread::sleep_for(50ms);
        slow.send(body.substr(4));
        auto r = slow.read_response(2s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(notifier_->shown().back(), (Shown{"Claude Code", "slow"}));
    }
    // Less than or equal: each block above has closed its clients, so what they started must have
    // ended, and a lower count is no fault.
    EXPECT_LE(thread_count(), threads_at_start) << "threads were left behind";
}

TEST(ReceiverStop, StopsWithQueuedAndHalfReadRequestsAndLeavesNoThread) {
    // Counted before the receiver exists. Everything that may own a thread lives in the inner
    // block, so the exact comparison after it covers stopping and destruction together.
    const std::size_t threads_before = thread_count();
    {
        ConsoleRecorder console;
        auto notifier = std::make_shared<RecordingNotifier>();
        std::atomic<std::uint16_t> published{0};
        ReceiverOptions o;
        o.ports = {0};
        o.published_port = &published;
        o.update_hooks = [](std::uint16_t) { return tw::Status{}; };
        o.console = console.console();
        auto receiver = start_receiver(notifier, std::move(o));
        const std::uint16_t port = receiver->wait_ready();
        ASSERT_NE(port, 0);
        Client half(port);
        // One byte of 50 keeps this request half read, and the complete one sent next has to queue
        // behind it. The stop thus meets both states at once.
        half.send("POST /tidewick HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{");
        Client queued(port);
        queued.send(post(R"({"eventType":"Stop"})"));
        // Without this wait, stop could come before the first head was read, and the half-read
        // case would go untested.
        ASSERT_TRUE(console.wait_for("📍 Request URL"));
        receiver->stop();
        // The clients have closed nothing themselves, so both connections must be ended by the
        // stop, including the one whose request was complete but not yet answered.
        EXPECT_TRUE(half.wait_closed(2s));
        EXPECT_TRUE(queued.wait_closed(2s));
        EXPECT_EQ(published.load(), port) << "the published port is never reset";
    }
    EXPECT_EQ(thread_count(), threads_before);
}

}  // namespace
}  // namespace tw::notification
