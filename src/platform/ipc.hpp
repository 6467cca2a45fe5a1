// The native end of the page's IPC channel, without any toolkit code: the message format, the
// sender check, the routing of own commands to the command handler and of "<service>|<operation>"
// requests through the capability's access check to the services.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/context/context.hpp"

namespace tw::platform {

// Answers one request. Thread-safe; see answer_once().
using Respond = std::function<void(tw::CommandResult)>;

// Wraps a responder so that only the first answer goes through, and so that a request whose
// every copy of the responder is dropped unanswered still gets an error answer naming `name`.
Respond answer_once(std::string name, Respond inner);

// Who sent a request: the labels of the window and web view it came from and the address of the
// page (the top frame's URI).
struct Sender {
    std::string window_label;
    std::string webview_label;
    std::string url;
};

// The page side of a web view, for native-to-page traffic. Both calls may be made from any
// thread; messages are delivered in the order the calls were made.
class PageSink {
public:
    virtual ~PageSink() = default;
    // Delivers message (JSON text) to the page's channel `channel` (see channel_id()).
    virtual void deliver(std::uint64_t channel, std::string message_json) = 0;
    // Emits event `event` with payload (JSON text) to the page's listeners.
    virtual void emit(std::string event, std::string payload_json) = 0;
};

// One service request that passed the sender and access checks.
struct ServiceCall {
    std::string name;                   // "<service>|<operation>"
    tw::CommandArgs args;               // args.command == name
    std::vector<context::GrantEntry> grants;     // the capability entries that granted it
    const context::UrlScope* scope = nullptr;    // the service-wide scope, if the service has one
    Sender sender;
    std::shared_ptr<PageSink> page;     // for channels; may be null in tests
    Respond respond;                    // answer exactly once (any thread)
};

using OperationHandler = std::function<void(ServiceCall&)>;
using SyncOperation = std::function<tw::CommandResult(const ServiceCall&)>;

// The operations that this build offers, by "<service>|<operation>".
class ServiceRegistry {
public:
    // An operation that answers through call.respond itself (possibly later, from any thread).
    void add(std::string name, OperationHandler handler);
    // An operation that answers with its return value at once.
    void add_sync(std::string name, SyncOperation operation);

    const OperationHandler* find(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, OperationHandler, std::less<>> handlers_;
};

// Handles one application command: returns false, leaving respond untouched, when the name is
// not an application command.
using CommandHandler = std::function<bool(const std::string& name, tw::CommandArgs args, Respond& respond)>;

// Where the answer to one call goes: the call's number and the document (one page load) that
// made it, as the injected script numbers and names them, with the token it proves itself by.
struct CallAddress {
    std::uint64_t id = 0;
    std::string document;
    std::string token;
};

// One message as the page's injected script posts it:
// {"cmd": text, "args": object, "token": text, "id": number, "doc": text}.
struct IpcMessage {
    std::string cmd;
    tw::json::Json args = tw::json::Json::object();
    CallAddress from;
};

// Parses a message text; the error says what is wrong with it. When `address` is given, it is
// set whenever the message names its call (an object with a whole-number "id" and a text
// "doc"), even if the rest is invalid (arguments that cannot be read included), so that the
// failure can still be answered; otherwise it is left empty and nobody can be answered.
tw::Result<IpcMessage> parse_message(std::string_view text, std::optional<CallAddress>* address = nullptr);

// The reply the injected script unwraps: {"ok":true,"value":V} or {"ok":false,"error":"text"}.
std::string encode_reply(const tw::CommandResult& result);

// The script that settles call `to` in the page with `result`: the reply travels as a string
// literal that the page parses, so no value can break the script, and U+2028 and U+2029 are
// escaped so that the script reads the same in every JavaScript version.
std::string answer_script(const CallAddress& to, const tw::CommandResult& result);

// `text` with U+2028 and U+2029 written as escapes (for JSON embedded in a script).
std::string escape_line_separators(std::string text);

// The page-side channel id in an argument value of the form {"__channel__": id}.
std::optional<std::uint64_t> channel_id(const tw::json::Json& value);

// The texts of the refusals that the message router itself gives.
std::string not_found_text(std::string_view name);
std::string foreign_sender_text(std::string_view name);

// Routes the requests of the page of one window.
class IpcMessageRouter {
public:
    IpcMessageRouter(const context::Capability& capability, const ServiceRegistry& services, CommandHandler commands,
           std::string window_label);

    // Answers through respond exactly once, on whatever thread the handler answers from.
    //  - a sender other than the window's own page (window label, page under the page origin)
    //    is refused and nothing runs;
    //  - a name without "|" is an application command: handed to the command handler without
    //    consulting the capability; unknown names are answered not_found_text();
    //  - "<service>|<operation>" passes the capability's access check (refusals answered with
    //    its text), then goes to the registered operation; a granted operation this build does
    //    not offer is answered not_found_text();
    //  - an exception thrown by a handler becomes an error answer.
    void handle(const Sender& sender, IpcMessage message, std::shared_ptr<PageSink> page,
                Respond respond) const;

private:
    const context::Capability& capability_;
    const ServiceRegistry& services_;
    CommandHandler commands_;
    std::string window_label_;
};

}  // namespace tw::platform
