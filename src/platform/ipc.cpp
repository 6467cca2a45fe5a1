/*
 * Turns the text of one page request into a routed call and its result into script text for the
 * page. Parsing yields the command, its arguments and the address to answer; the router then wraps
 * the responder, checks the sender, and either hands the name to the command handler or takes it
 * through the access check to a registered operation. The copies of a wrapped responder share one
 * state object, which lets handlers answer later or from another thread. Replies are encoded as
 * JSON text and quoted once more for the script that settles the call.
 */
#include "platform/ipc.hpp"

#include <atomic>
#include <exception>

#include "platform/page_origin.hpp"

namespace tw::platform {

namespace json = tw::json;

namespace {

// Shared by all copies of one responder: the first answer wins; if the last copy goes away
// unanswered, the page still gets an answer instead of waiting forever.
struct OnceState {
    std::string name;
    Respond inner;
    std::atomic<bool> answered{false};

    void answer(tw::CommandResult result) {
        // The exchange is atomic, so of two threads answering together one sees false and goes on.
        // The flag is set before `inner` runs: if `inner` throws, the call still counts as
        // answered and the destructor stays silent.
        if (answered.exchange(true)) return;
        inner(std::move(result));
    }
    ~OnceState() {
        if (!answered.load()) {
            // Destructors are noexcept by default, so an exception leaving this one would
            // terminate the process.
            try {
                inner(tw::Error{"command `" + name + "` ended without an answer"});
            } catch (...) {
            }
        }
    }
};

// Rethrows to sort the exception by type, so `e` must not be null. An argument error reaches the
// page with its own text; others are marked as internal.
std::string describe_exception(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const tw::ArgumentError& a) {
        return a.what();
    } catch (const std::exception& x) {
        return std::string("internal error: ") + x.what();
    } catch (...) {
        return "internal error: unknown failure";
    }
}

}  // namespace

Respond answer_once(std::string name, Respond inner) {
    auto state = std::make_shared<OnceState>();
    state->name = std::move(name);
    state->inner = std::move(inner);
    // The lambda captures the shared pointer, so copying the responder adds an owner instead of a
    // second `answered` flag.
    return [state](tw::CommandResult result) { state->answer(std::move(result)); };
}

void ServiceRegistry::add(std::string name, OperationHandler handler) {
    // Adding a name again replaces its earlier handler.
    handlers_[std::move(name)] = std::move(handler);
}

void ServiceRegistry::add_sync(std::string name, SyncOperation operation) {
    handlers_[std::move(name)] = [operation = std::move(operation)](ServiceCall& call) {
        call.respond(tw::guard_command([&] { return operation(call); }));
    };
}

// The pointer refers to the map's own element: adding other names leaves it valid, while adding
// the same name again changes the handler behind it.
const OperationHandler* ServiceRegistry::find(std::string_view name) const {
    auto it = handlers_.find(name);
    return it == handlers_.end() ? nullptr : &it->second;
}

std::vector<std::string> ServiceRegistry::names() const {
    std::vector<std::string> out;
    for (const auto& [name, _] : handlers_) out.push_back(name);
    return out;
}

tw::Result<IpcMessage> parse_message(std::string_view text, std::optional<CallAddress>* address) {
    if (address != nullptr) address->reset();
    // Member by member, so that arguments which cannot be read (nested too deeply, say) still
    // leave the call's number and document readable, and the call can be answered.
    auto members = json::parse_members(text);
    if (!members.ok()) return tw::Error{"invalid IPC message: " + members.error()};
    json::Json* token = nullptr;
    json::Json* id = nullptr;
    json::Json* document = nullptr;
    json::Json* cmd = nullptr;
    tw::Result<json::Json>* args = nullptr;
    for (json::Member& member : *members) {  // a repeated key: the last wins
        if (member.key == "args") {
            args = &member.value;
            continue;
        }
        // An unreadable value counts as a missing member, and it also clears a readable one given
        // earlier under the same key.
        json::Json* value = member.value.ok() ? &member.value.value() : nullptr;
        if (member.key == "token") token = value;
        else if (member.key == "id") id = value;
        else if (member.key == "doc") document = value;
        else if (member.key == "cmd") cmd = value;
    }
    IpcMessage m;
    if (token != nullptr && token->is_string()) m.from.token = token->get<std::string>();
    // Number and document are taken together or not at all: an id of -1 or 1.5 leaves the address
    // empty. A missing token doesn't prevent the address from being set; its token is then empty.
    if (id != nullptr && id->is_number_unsigned() && document != nullptr && document->is_string()) {
        m.from.id = id->get<std::uint64_t>();
        m.from.document = document->get<std::string>();
        // Must come before the checks of `cmd` and `args`, whose early returns would otherwise
        // leave the caller without an address.
        if (address != nullptr) *address = m.from;
    }
    if (cmd == nullptr || !cmd->is_string()) {
        return tw::Error{"invalid IPC message: `cmd` must be a string"};
    }
    m.cmd = cmd->get<std::string>();
    if (args != nullptr) {
        if (!args->ok()) return tw::Error{"invalid IPC message: `args` could not be read: " + args->error()};
        // Null or absent arguments keep the default empty object, so handlers receive an object
        // either way.
        if (!args->value().is_null()) {
            if (!args->value().is_object()) return tw::Error{"invalid IPC message: `args` must be an object"};
            m.args = std::move(*args).value();
        }
    }
    return m;
}

std::string encode_reply(const tw::CommandResult& result) {
    std::string out;
    if (result.ok()) {
        const std::string& value = result.value();
        // The fixed text takes 20 characters, and `null` for an empty value adds 4, hence 24.
        out.reserve(value.size() + 24);
        out += "{\"ok\":true,\"value\":";
        // The value is spliced in unquoted, so it must already be JSON text; the error below is
        // plain text and gets quoted.
        out += value.empty() ? "null" : value;
        out += '}';
    } else {
        out += "{\"ok\":false,\"error\":";
        json::append_quoted(out, result.error());
        out += '}';
    }
    return out;
}

std::string escape_line_separators(std::string text) {
    // U+2028 is E2 80 A8 and U+2029 is E2 80 A9 in UTF-8.
    std::size_t pos = 0;
    while ((pos = text.find("\xE2\x80", pos)) != std::string::npos) {
        if (pos + 2 < text.size() && (text[pos + 2] == '\xA8' || text[pos + 2] == '\xA9')) {
            const char* escape = text[pos + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            text.replace(pos, 3, escape);
            // Steps over the six characters just written in place of three bytes.
            pos += 6;
        } else {
            // Skips just the two matched bytes, as the third may begin another match.
            pos += 2;
        }
    }
    return text;
}

// For document `d`, call 7 and value 5 this gives
// `window.__TIDEWICK__._answer("d",7,"{\"ok\":true,\"value\":5}")`.
std::string answer_script(const CallAddress& to, const tw::CommandResult& result) {
    std::string out = "window.__TIDEWICK__._answer(";
    json::append_quoted(out, to.document);
    out += ',';
    out += std::to_string(to.id);
    out += ',';
    json::append_quoted(out, encode_reply(result));
    out += ')';
    return escape_line_separators(std::move(out));
}

std::optional<std::uint64_t> channel_id(const json::Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find("__channel__");
    if (it == value.end() || !it->is_number_integer()) return std::nullopt;
    // Unsigned values are read first, since those above the signed 64-bit maximum would not
    // survive the signed read below.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    const std::int64_t id = it->get<std::int64_t>();
    if (id < 0) return std::nullopt;
    return static_cast<std::uint64_t>(id);
}

std::string not_found_text(std::string_view name) {
    return "command `" + std::string(name) + "` not found";
}

std::string foreign_sender_text(std::string_view name) {
    return "command `" + std::string(name) +
           "` not allowed: only the main window's own page may call the application";
}

// The capability and the registry are held by reference and must outlive the router.
IpcMessageRouter::IpcMessageRouter(const context::Capability& capability,
                                   const ServiceRegistry& services, CommandHandler commands,
                                   std::string window_label)
    : capability_(capability),
      services_(services),
      commands_(std::move(commands)),
      window_label_(std::move(window_label)) {}

void IpcMessageRouter::handle(const Sender& sender, IpcMessage message,
                              std::shared_ptr<PageSink> page, Respond respond) const {
    Respond answer = answer_once(message.cmd, std::move(respond));
    const context::Origin origin = page_origin_of(sender.url);
    // Both conditions guard both routes below: the right window showing a foreign page is refused,
    // and so is a local page in another window.
    if (sender.window_label != window_label_ || origin.kind != context::OriginKind::Local) {
        answer(tw::Error{foreign_sender_text(message.cmd)});
        return;
    }

    try {
        if (message.cmd.find('|') == std::string::npos) {
            tw::CommandArgs args{message.cmd, std::move(message.args), false};
            if (!commands_ || !commands_(message.cmd, std::move(args), answer)) {
                answer(tw::Error{not_found_text(message.cmd)});
            }
            return;
        }

        // Access is decided before the lookup, so a name that is neither granted nor registered
        // gets the refusal, not the not-found text.
        context::AccessDecision decision = capability_.check_access(message.cmd, sender.window_label,
                                                           sender.webview_label, origin);
        if (!decision.allowed()) {
            answer(tw::Error{decision.error.empty() ? message.cmd + " not allowed" : decision.error});
            return;
        }
        const OperationHandler* handler = services_.find(message.cmd);
        if (handler == nullptr) {
            answer(tw::Error{not_found_text(message.cmd)});
            return;
        }
        ServiceCall call;
        call.name = message.cmd;
        call.args = tw::CommandArgs{message.cmd, std::move(message.args), false};
        call.grants = std::move(decision.grants);
        call.scope = decision.scope;
        call.sender = sender;
        call.page = std::move(page);
        // A copy, so the catch block can still answer after the handler has moved or dropped its
        // own. If the handler returns without answering or keeping a copy, the shared state
        // answers as the last one goes.
        call.respond = answer;
        (*handler)(call);
    } catch (...) {
        // If the handler had answered before throwing, this second answer is ignored.
        answer(tw::Error{describe_exception(std::current_exception())});
    }
}

}  // namespace tw::platform
