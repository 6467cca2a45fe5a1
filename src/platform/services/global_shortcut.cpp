// Global keyboard shortcuts on X11: each registered accelerator is a passive key grab on the root
// window (once per combination of the Caps Lock and Num Lock states, which must not matter), and a
// GDK event filter turns the grabbed presses and releases into channel messages for the page.
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/main_thread.hpp"
#include "platform/services/accelerator.hpp"
#include "platform/services/services.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib's macro would shadow tw::Status.
#undef Status

namespace tw::platform::services {

namespace {

// X matches a grab's modifiers exactly, so a grab for Ctrl alone would not fire while Caps Lock is
// on. Grabbing and ungrabbing must both walk this whole list, or some grabs would stay behind.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// The modifiers that decide a match. The filter masks the event state with these, which drops the
// lock bits as well as pointer button bits.
constexpr unsigned kRelevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// The accelerator's bits are not X's bits: kControl is 2, which X reads as LockMask, while
// ControlMask is 4. Ctrl+Shift therefore goes from 3 to 5.
unsigned x_modifiers(unsigned mods) {
    unsigned out = 0;
    if (mods & kShift) out |= ShiftMask;
    if (mods & kControl) out |= ControlMask;
    if (mods & kAlt) out |= Mod1Mask;
    if (mods & kSuper) out |= Mod4Mask;
    return out;
}

// One live registration. The keycode and X modifiers are kept so that ungrabbing names the same
// combination that was grabbed, and the weak page pointer keeps a registration from holding a
// closed page alive.
struct Shortcut {
    std::string text;  // as the page wrote it
    Accelerator accelerator;
    unsigned keycode = 0;
    unsigned x_mods = 0;
    std::uint64_t id = 0;
    std::uint64_t channel = 0;
    std::weak_ptr<PageSink> page;
    // True between the reported press and its release; it suppresses repeated presses and lets the
    // release find its entry.
    bool pressed = false;
};

// Owns the list of registrations and keeps it in step with the X grabs: an entry is stored only
// after its grabs succeeded and is ungrabbed before it is erased. The list has no lock, so it
// belongs to the main thread, where GDK also runs the filter.
class Shortcuts {
public:
    tw::Status add(const std::string& text, std::uint64_t channel, std::weak_ptr<PageSink> page) {
        assert_main_thread("the global shortcut registration");
        auto acc = parse_accelerator(text);
        if (!acc.ok()) return tw::Error{acc.error()};
        // Compares parsed accelerators, so "Cmd+A" is refused when "Ctrl+A" is registered. This
        // also guarantees that remove has at most one entry to find.
        if (find(*acc) != nullptr) return tw::Error{"shortcut `" + text + "` is already registered"};
        Display* display = x_display();
        if (display == nullptr) return tw::Error{"global shortcuts need an X11 display"};
        install_filter();
        KeySym sym = XStringToKeysym(acc->key.c_str());
        // Two lookups can fail here, an unknown keysym name and a keysym that the current keyboard
        // layout lacks; both end as code 0.
        KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
        if (code == 0) return tw::Error{"shortcut `" + text + "`: the keyboard has no such key"};

        Shortcut s;
        s.text = text;
        s.accelerator = *acc;
        s.keycode = code;
        s.x_mods = x_modifiers(acc->modifiers);
        // The id is used up even if the grab below fails, so ids can have gaps but are not handed
        // out twice.
        s.id = next_id_++;
        s.channel = channel;
        s.page = std::move(page);

        GdkDisplay* gdk_display = gdk_display_get_default();
        // X reports a refused grab later, as an asynchronous error, and GDK's default handling of
        // an untrapped error ends the program. The trap must be in place before the first request.
        gdk_x11_display_error_trap_push(gdk_display);
        for (unsigned lock : kLockVariants) {
            XGrabKey(display, code, s.x_mods | lock, root(), False, GrabModeAsync, GrabModeAsync);
        }
        // Waits until the server has processed all four grabs, so that their errors arrive while
        // the trap is still active.
        XSync(display, False);
        if (gdk_x11_display_error_trap_pop(gdk_display) != 0) {
            // Some of the four lock variants may have been granted before another was refused, so
            // all of them are released.
            ungrab(s);
            return tw::Error{"failed to register shortcut `" + text +
                             "`: another program holds this key combination"};
        }
        entries_.push_back(std::move(s));
        return {};
    }

    // An accelerator that is not registered is silently ignored, which lets unregister accept
    // unknown or repeated shortcuts.
    void remove(const Accelerator& acc) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->accelerator == acc) {
                ungrab(*it);
                entries_.erase(it);
                return;
            }
        }
    }

    // Leaves the event filter installed and the id counter running, so shortcuts registered
    // afterwards get new ids.
    void remove_all() {
        assert_main_thread("the global shortcut removal");
        for (auto& s : entries_) ungrab(s);
        entries_.clear();
    }

    // The pointer refers into the vector and is valid only until the next add or removal.
    const Shortcut* find(const Accelerator& acc) const {
        for (const auto& s : entries_) {
            if (s.accelerator == acc) return &s;
        }
        return nullptr;
    }

private:
    // Null also when GDK runs on something other than X11, such as Wayland, where asking for the
    // Xlib display would be invalid.
    static Display* x_display() {
        GdkDisplay* d = gdk_display_get_default();
        if (d == nullptr || !GDK_IS_X11_DISPLAY(d)) return nullptr;
        return GDK_DISPLAY_XDISPLAY(d);
    }
    static Window root() { return gdk_x11_get_default_root_xwindow(); }

    void ungrab(const Shortcut& s) {
        Display* display = x_display();
        if (display == nullptr) return;
        GdkDisplay* gdk_display = gdk_display_get_default();
        gdk_x11_display_error_trap_push(gdk_display);
        for (unsigned lock : kLockVariants) XUngrabKey(display, s.keycode, s.x_mods | lock, root());
        XSync(display, False);
        // Errors are dropped because there is nothing left to undo, but the trap is still needed
        // to keep them from ending the program.
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
    }

    void install_filter() {
        if (filter_installed_) return;
        // The filter receives this object's address and is not removed again, so the object must
        // neither move nor be destroyed.
        gdk_window_add_filter(gdk_get_default_root_window(), &Shortcuts::filter, this);
        filter_installed_ = true;
    }

    // Sees native events before GDK translates them. Returning GDK_FILTER_REMOVE consumes a
    // shortcut's event; everything else continues to GDK's normal handling.
    static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
        auto* self = static_cast<Shortcuts*>(data);
        auto* event = static_cast<XEvent*>(native);
        if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
        const XKeyEvent& key = event->xkey;
        for (auto& s : self->entries_) {
            if (s.keycode != key.keycode) continue;
            if (event->type == KeyPress) {
                // With Caps Lock on, Ctrl+A arrives with state 4 | 2 = 6; the mask leaves 4, which
                // equals x_mods. On a mismatch the loop goes on, since Ctrl+A and Ctrl+Shift+A
                // share a keycode.
                if ((key.state & kRelevant) != s.x_mods) continue;
                if (s.pressed) return GDK_FILTER_REMOVE;  // key repeat
                s.pressed = true;
                send(s, "Pressed");
            } else {
                // The release counts whatever modifiers are still held.
                if (!s.pressed) continue;
                s.pressed = false;
                send(s, "Released");
            }
            return GDK_FILTER_REMOVE;
        }
        return GDK_FILTER_CONTINUE;
    }

    // Does nothing once the page is gone. The text comes from the page and is quoted as JSON; a
    // message reads {"shortcut":"Ctrl+A","id":1,"state":"Pressed"}.
    static void send(const Shortcut& s, const char* state) {
        auto page = s.page.lock();
        if (!page) return;
        std::string msg = "{\"shortcut\":";
        tw::json::append_quoted(msg, s.text);
        msg += ",\"id\":" + std::to_string(s.id) + ",\"state\":\"" + state + "\"}";
        page->deliver(s.channel, std::move(msg));
    }

    std::vector<Shortcut> entries_;
    std::uint64_t next_id_ = 1;
    bool filter_installed_ = false;
};

std::vector<std::string> shortcut_list(const ServiceCall& call) {
    return tw::required_arg<std::vector<std::string>>(call.args, "shortcuts");
}

}  // namespace

// All four operations and the reset hook share one Shortcuts object, so what one registers the
// others can see and remove.
void add_global_shortcut_service(App& app) {
    // Lives for the rest of the process: the filter holds a pointer to it.
    auto shortcuts = std::shared_ptr<Shortcuts>(new Shortcuts(), [](Shortcuts*) {});
    ServiceRegistry& services = app.services();
    // A reloaded page starts without shortcuts: the old page's grabs would otherwise stay, still
    // sending to a channel id that the new page may have given to something else, and the new
    // page's own registration of the same shortcut would be refused as already registered.
    app.add_page_reset_hook([shortcuts] { shortcuts->remove_all(); });

    services.add_sync("global-shortcut|register", [shortcuts](const ServiceCall& call) {
        auto list = shortcut_list(call);
        const tw::json::Json* handler = nullptr;
        if (auto it = call.args.object.find("handler"); it != call.args.object.end()) handler = &*it;
        auto channel = handler != nullptr ? channel_id(*handler) : std::nullopt;
        // Checked before any shortcut is grabbed, so a request without a usable channel changes
        // nothing.
        if (!channel) {
            return tw::CommandResult(tw::Error{tw::invalid_args_prefix("handler", call.name) +
                                               "expected a channel"});
        }
        std::vector<std::string> done;
        // If "Ctrl+A" succeeds and "Ctrl+B" is held by another program, Ctrl+A is released again
        // and the error names Ctrl+B. A list naming the same combination twice fails the same way,
        // on its second entry.
        for (const auto& text : list) {
            auto st = shortcuts->add(text, *channel, call.page);
            if (!st.ok()) {
                // All or nothing: undo the ones of this request that went through.
                for (const auto& d : done) shortcuts->remove(parse_accelerator(d).value());
                return tw::CommandResult(tw::Error{st.error()});
            }
            done.push_back(text);
        }
        return tw::ok_null();
    });
    services.add_sync("global-shortcut|unregister", [shortcuts](const ServiceCall& call) {
        auto list = shortcut_list(call);
        // The whole list is parsed before anything is removed, so one malformed shortcut leaves
        // all registrations as they were.
        std::vector<Accelerator> parsed;
        for (const auto& text : list) {
            auto acc = parse_accelerator(text);
            if (!acc.ok()) return tw::CommandResult(tw::Error{acc.error()});
            parsed.push_back(*acc);
        }
        for (const auto& acc : parsed) shortcuts->remove(acc);
        return tw::ok_null();
    });
    services.add_sync("global-shortcut|is_registered", [shortcuts](const ServiceCall& call) {
        auto text = tw::required_arg<std::string>(call.args, "shortcut");
        auto acc = parse_accelerator(text);
        if (!acc.ok()) return tw::CommandResult(tw::Error{acc.error()});
        // Answers for this application's own registrations only; a combination grabbed by another
        // program gives false.
        return tw::ok_bool(shortcuts->find(*acc) != nullptr);
    });
    services.add_sync("global-shortcut|unregister_all", [shortcuts](const ServiceCall&) {
        shortcuts->remove_all();
        return tw::ok_null();
    });
}

}  // namespace tw::platform::services
