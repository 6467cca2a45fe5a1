// Argument decoding and the command answers.
#include <gtest/gtest.h>

#include "core/command.hpp"
#include "test_records.hpp"

using tw::CommandArgs;
using tw::json::Json;

namespace {

// Json::parse is nlohmann's strict parser, so the object text must be valid JSON without lone
// surrogate escapes; otherwise it throws here, outside guard_command. The final false marks the
// payload as JSON rather than bytes.
CommandArgs args_of(const char* command, const char* object) {
    return CommandArgs{command, Json::parse(object), false};
}

// Runs a body that decodes its arguments as the commands do and returns its answer or error text.
template <class F>
std::string answer(F&& body) {
    // The argument readers return plain values, so a decoding failure leaves the body as an
    // exception, and guard_command turns it into the error result read below.
    tw::CommandResult r = tw::guard_command(std::forward<F>(body));
    // The "ok " prefix keeps a successful answer from being mistaken for an error text: a decoded
    // null gives "ok null".
    return r.ok() ? "ok " + r.value() : r.error();
}

TEST(CommandArgs, DecodingTexts) {
    struct Case {
        const char* object;
        std::string result;
    };
    // export_logs-like: one required text
    const Case text_cases[] = {
        {R"({"targetPath":"/tmp/x"})", "ok \"/tmp/x\""},
        {R"({"targetPath":"/tmp/x","other":1})", "ok \"/tmp/x\""},
        {R"({})", "invalid args `targetPath` for command `export_logs`: command export_logs missing required key "
                  "targetPath"},
        {R"({"TargetPath":"x"})", "invalid args `targetPath` for command `export_logs`: command export_logs missing "
                                  "required key targetPath"},
        {R"({"targetPath":null})",
         "invalid args `targetPath` for command `export_logs`: invalid type: null, expected a string"},
        {R"({"targetPath":5})",
         "invalid args `targetPath` for command `export_logs`: invalid type: integer `5`, expected a string"},
        {R"([1])", "invalid args `targetPath` for command `export_logs`: command export_logs missing required key "
                   "targetPath"},
    };
    for (const auto& c : text_cases) {
        const CommandArgs args = args_of("export_logs", c.object);
        // ok_text writes the string back as JSON, which is why the expected answers carry quotes:
        // /tmp/x comes back as ok "/tmp/x".
        EXPECT_EQ(answer([&] { return tw::ok_text(tw::required_arg<std::string>(args, "targetPath")); }), c.result)
            << c.object;
    }

    // read_logs-like: one optional unsigned integer
    const Case lines_cases[] = {
        {R"({})", "ok null"},
        {R"({"lines":null})", "ok null"},
        {R"({"lines":20})", "ok 20"},
        {R"({"lines":-1})", "invalid args `lines` for command `read_logs`: invalid value: integer `-1`, expected u64"},
        {R"({"lines":1.5})",
         "invalid args `lines` for command `read_logs`: invalid type: floating point `1.5`, expected u64"},
        {R"({"lines":"10"})",
         "invalid args `lines` for command `read_logs`: invalid type: string \"10\", expected u64"},
    };
    // A missing key and an explicit null both give an empty optional and so "ok null". A value of
    // the wrong kind is still an error: -1, 1.5 and "10" are neither converted nor treated as
    // absent.
    for (const auto& c : lines_cases) {
        const CommandArgs args = args_of("read_logs", c.object);
        EXPECT_EQ(answer([&] {
                      auto lines = tw::optional_arg<std::uint64_t>(args, "lines");
                      return lines ? tw::ok_json(*lines) : tw::ok_null();
                  }),
                  c.result)
            << c.object;
    }

    // get_usage_stats / get_multiple_usage_stats-like: an enumeration and a list of records
    const Case range_cases[] = {
        {R"({"range":"today"})", "ok \"today\""},
        {R"({"range":{"today":null}})", "ok \"today\""},
        {R"({"range":"Today"})", "invalid args `range` for command `get_usage_stats`: unknown variant `Today`, "
                                 "expected one of `last5hours`, `today`, `last7days`"},
    };
    // The bare name and the one-key object {"today":null} read as the same value, and both are
    // written back as the bare name. Matching is case-sensitive, so "Today" is refused.
    for (const auto& c : range_cases) {
        const CommandArgs args = args_of("get_usage_stats", c.object);
        EXPECT_EQ(answer([&] { return tw::ok_json(tw::required_arg<jt::Range>(args, "range")); }), c.result)
            << c.object;
    }
    // The first query is in object form and the second in array form. The expected error belongs
    // to the second: ["today"] has one element where the record has two.
    const CommandArgs queries = args_of("get_multiple_usage_stats", R"({"queries":[{"range":"today"},["today"]]})");
    EXPECT_EQ(answer([&] { return tw::ok_json(tw::required_arg<std::vector<jt::Query>>(queries, "queries")); }),
              "invalid args `queries` for command `get_multiple_usage_stats`: invalid length 1, expected struct "
              "Query with 2 elements");
}

TEST(CommandArgs, FirstArgumentFailsFirst) {
    const CommandArgs args = args_of("setup_ccr_config", "{}");
    // The two reads are separate statements because C++ leaves the evaluation order of the
    // operands of + unspecified. With both keys missing, the error must name openrouterApiKey, the
    // one read first.
    EXPECT_EQ(answer([&] {
                  auto key = tw::required_arg<std::string>(args, "openrouterApiKey");
                  auto url = tw::required_arg<std::string>(args, "openrouterBaseUrl");
                  return tw::ok_text(key + url);
              }),
              "invalid args `openrouterApiKey` for command `setup_ccr_config`: command setup_ccr_config missing "
              "required key openrouterApiKey");
}

// The page can send strings holding half of a surrogate pair, which no UTF-8 text can carry:
// every argument holding one is refused with its escape, whatever type it is read as.
TEST(CommandArgs, LoneSurrogatesAreRefused) {
    // args_of can't build this case, since nlohmann's parser refuses lone surrogate escapes;
    // parse_document keeps them, so the refusal has to come from the argument readers.
    const CommandArgs args{"some_command",
                           tw::json::parse_document(R"({"text":"a\ud800b","list":["ok","\udc00"],)"
                                                    R"("record":{"range":"today","x\udbff":1},"fine":"\ud83d\ude00"})")
                               .value(),
                           false};
    EXPECT_EQ(answer([&] { return tw::ok_text(tw::required_arg<std::string>(args, "text")); }),
              "invalid args `text` for command `some_command`: invalid value: string \"a\\ud800b\", expected a "
              "string without lone surrogates");
    // An optional argument with a bad string is an error, not an absent one: if it were dropped,
    // value_or would make the answer ok "".
    EXPECT_EQ(answer([&] { return tw::ok_text(tw::optional_arg<std::string>(args, "text").value_or("")); }),
              "invalid args `text` for command `some_command`: invalid value: string \"a\\ud800b\", expected a "
              "string without lone surrogates");
    EXPECT_EQ(answer([&] { return tw::ok_json(tw::required_arg<std::vector<std::string>>(args, "list")); }),
              "invalid args `list` for command `some_command`: invalid value: string \"\\udc00\", expected a "
              "string without lone surrogates");
    EXPECT_EQ(answer([&] { return tw::ok_json(tw::required_arg<jt::Query>(args, "record")); }),
              "invalid args `record` for command `some_command`: invalid value: string \"x\\udbff\", expected a "
              "string without lone surrogates");
    EXPECT_EQ(answer([&] { return tw::ok_text(tw::required_arg<std::string>(args, "fine")); }),
              "ok \"\xF0\x9F\x98\x80\"");
}

TEST(CommandArgs, BytesPayload) {
    // With the bytes flag set there are no named arguments to look up, so the Json value is left
    // null.
    const CommandArgs args{"setup_notification_hook", Json(), true};
    EXPECT_EQ(answer([&] { return tw::ok_bool(tw::required_arg<bool>(args, "enable")); }),
              "invalid args `enable` for command `setup_notification_hook`: command setup_notification_hook "
              "expected a value for key enable but the IPC call used a bytes payload");
    // Even an optional read fails on a bytes payload; it doesn't count as a missing key, which
    // would have answered "ok false".
    EXPECT_EQ(answer([&] { return tw::ok_bool(tw::optional_arg<bool>(args, "enable").value_or(false)); }),
              "invalid args `enable` for command `setup_notification_hook`: command setup_notification_hook "
              "expected a value for key enable but the IPC call used a bytes payload");
}

TEST(CommandAnswers, Helpers) {
    EXPECT_EQ(tw::ok_text("a \"b\"\n").value(), R"("a \"b\"\n")");
    EXPECT_EQ(tw::ok_bool(true).value(), "true");
    EXPECT_EQ(tw::ok_bool(false).value(), "false");
    EXPECT_EQ(tw::ok_null().value(), "null");
    // Doubles keep a fractional part when written, so 1.0 doesn't become the integer 1.
    EXPECT_EQ(tw::ok_json(std::vector<double>{1.0, 0.5}).value(), "[1.0,0.5]");
    // The prefix ends in a colon and a space, so a reason can be appended directly.
    EXPECT_EQ(tw::invalid_args_prefix("k", "c"), "invalid args `k` for command `c`: ");
    // The explicit return type is needed because a lambda that only throws would be deduced as
    // returning void. Other exceptions get the "internal error: " prefix, while argument errors
    // pass through with their own text.
    EXPECT_EQ(answer([]() -> tw::CommandResult { throw std::runtime_error("boom"); }), "internal error: boom");
}

}  // namespace
