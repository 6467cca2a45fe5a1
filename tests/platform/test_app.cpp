// The application under a private X server and session bus with a temporary home: the real
// start-up, window, web view, asset scheme, IPC bridge, dispatcher and services, driven by
// JavaScript run in the page (see harness.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <fstream>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/process.hpp"
#include "support.hpp"
#include "test_support/files.hpp"
#include "test_support/odd_files.hpp"
#include "test_support/processes.hpp"
#include "update_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using tw::json::Json;
using tw::testing::Desktop;
using tw::testing::HarnessRun;
using tw::testing::TempHome;
using tw::testing::run_harness;

// Runs a JavaScript function body in the page and returns its value.
Json eval(const Desktop& d, const TempHome& h, const std::string& body,
          std::map<std::string, std::optional<std::string>> env = {}, HarnessRun* out = nullptr) {
    HarnessRun run = run_harness(d, h, {"--eval", body}, std::move(env));
    if (out) *out = run;
    auto r = run.result();
    EXPECT_TRUE(r.has_value()) << run.describe();
    EXPECT_TRUE(run.output.success()) << run.describe();
    return r.value_or(Json());
}

// Page-side helper: settles a promise into {ok, value} / {ok:false, error}.
const std::string kSettle =
    "const settle = (p) => p.then(v => ({ok: true, value: v}), e => ({ok: false, error: e}));\n"
    "const call = (c, a) => settle(window.__TIDEWICK__.invoke(c, a));\n"
    "const sleep = (ms) => new Promise(r => setTimeout(r, ms));\n";

// Writes stand-in programs (name, shell script) into a directory of the home and a login shell
// that puts that directory first on PATH; returns the login shell, for SHELL.
fs::path login_shell_with(const TempHome& home, const std::map<std::string, std::string>& programs) {
    const fs::path bin = home.root / "bin";
    fs::create_directories(bin);
    for (const auto& [name, script] : programs) {
        std::ofstream(bin / name) << script;
        fs::permissions(bin / name, fs::perms::owner_all, fs::perm_options::replace);
    }
    const fs::path shell = home.root / "login-shell";
    std::ofstream(shell) << "#!/bin/sh\nPATH=" << bin.string() << ":/usr/bin:/bin exec /bin/sh -c \"$2\"\n";
    fs::permissions(shell, fs::perms::owner_all, fs::perm_options::replace);
    return shell;
}

class App : public ::testing::Test {
protected:
    Desktop desktop;
    TempHome home;
};

TEST_F(App, PageLoadsFromTheAssetTableInTheMainWindow) {
    Json r = eval(desktop, home, kSettle + R"(
        const doc = await fetch('/index.html').then(r => r.text());
        const fallback = await fetch('/no/such/route');
        await sleep(200);
        return {
          href: location.href, title: document.title, lang: document.documentElement.lang,
          root: !!document.getElementById('root'), api: typeof window.__TIDEWICK__,
          sameDocument: doc === new XMLSerializer().serializeToString(document) || doc.includes('id="root"'),
          fallbackType: fallback.headers.get('content-type'), fallbackStatus: fallback.status,
          width: window.innerWidth, height: window.innerHeight,
          secure: window.isSecureContext, historyLength: history.length
        };)");
    // The window opens the root "/", which the page's router replaces with "/home".
    EXPECT_EQ(r["href"], "tidewick://localhost/home");
    EXPECT_EQ(r["historyLength"], 1);
    EXPECT_EQ(r["title"], "Tidewick");
    EXPECT_EQ(r["lang"], "en");
    EXPECT_EQ(r["root"], true);
    EXPECT_EQ(r["api"], "object");
    EXPECT_EQ(r["sameDocument"], true);
    EXPECT_EQ(r["fallbackStatus"], 200);
    EXPECT_EQ(r["fallbackType"].get<std::string>().rfind("text/html", 0), 0u);
    EXPECT_EQ(r["width"], 1160);
    EXPECT_EQ(r["height"], 800);
    EXPECT_EQ(r["secure"], true);
}

TEST_F(App, CommandsRoundTripThroughTheDispatcher) {
    Json r = eval(desktop, home, kSettle + R"(
        return [
          await call('get_simple_system_info'),
          await call('get_notification_port', {ignored: 1}),
          await call('read_logs', {lines: -1}),
          await call('export_logs', {}),
          await call('no_such_command'),
          await call('Get_simple_system_info'),
          await call('export_logs', {targetPath: '/proc/no-such-dir/out.log'}),
        ];)");
    ASSERT_TRUE(r.is_array()) << r.dump();
    EXPECT_EQ(r[0], (Json{{"ok", true}, {"value", "linux"}}));
    EXPECT_EQ(r[1]["ok"], true);
    EXPECT_TRUE(r[1]["value"].is_number_unsigned());
    EXPECT_EQ(r[2]["ok"], false);
    EXPECT_EQ(r[2]["error"].get<std::string>().rfind("invalid args `lines` for command `read_logs`: ", 0), 0u)
        << r[2];
    EXPECT_EQ(r[3]["error"],
              "invalid args `targetPath` for command `export_logs`: command export_logs missing "
              "required key targetPath");
    EXPECT_EQ(r[4], (Json{{"ok", false}, {"error", "command `no_such_command` not found"}}));
    EXPECT_EQ(r[5], (Json{{"ok", false}, {"error", "command `Get_simple_system_info` not found"}}));
    // The body's own failure arrives as its plain error text.
    EXPECT_EQ(r[6]["ok"], false);
    EXPECT_TRUE(r[6]["error"].is_string());
    EXPECT_FALSE(r[6]["error"].get<std::string>().empty());
}

TEST_F(App, ServicesAnswerRefuseOrAreNotFound) {
    HarnessRun run = run_harness(desktop, home, {"--print-clipboard", "--eval", kSettle + R"(
        return {
          version: await call('app|version'), name: await call('app|name'),
          identifier: await call('app|identifier'), packageType: await call('app|package_type'),
          platform: await call('app|platform_version'),
          readClipboard: await call('clipboard|read_text'),
          pageLog: await call('log|log', {level: 3, message: 'x'}),
          closeWindow: await call('window|close'),
          tray: await call('tray|new', {}),
          badResource: await call('resources|close', {rid: 4242}),
          write: await call('clipboard|write_text', {text: 'copied from the page'}),
        };)"});
    auto r = run.result();
    ASSERT_TRUE(r) << run.describe();
    EXPECT_EQ((*r)["version"], (Json{{"ok", true}, {"value", "0.4.0"}}));
    EXPECT_EQ((*r)["name"]["value"], "tidewick");
    EXPECT_EQ((*r)["identifier"]["value"], "com.quillmere.tidewick");
    EXPECT_EQ((*r)["packageType"]["value"], "UNK");
    EXPECT_EQ((*r)["platform"]["value"].get<std::string>().rfind("2.", 0), 0u);
    for (const char* refused : {"readClipboard", "pageLog", "closeWindow"}) {
        EXPECT_EQ((*r)[refused]["ok"], false) << refused;
        EXPECT_NE((*r)[refused]["error"].get<std::string>().find("not allowed"), std::string::npos)
            << (*r)[refused];
    }
    EXPECT_EQ((*r)["tray"], (Json{{"ok", false}, {"error", "command `tray|new` not found"}}));
    EXPECT_EQ((*r)["badResource"], (Json{{"ok", false}, {"error", "resource id 4242 is invalid"}}));
    EXPECT_EQ((*r)["write"]["ok"], true);
    EXPECT_EQ(run.lines("@@CLIPBOARD"), std::vector<std::string>{"\"copied from the page\""});
}

// Every call of the page is answered, whatever its arguments hold: half of a surrogate pair
// (which JSON.stringify writes as a \u escape), arguments nested deeper than the reader takes, a
// string that a service cannot hand on. The last call shows the channel still works.
TEST_F(App, EveryCallIsAnsweredWhateverItsArgumentsHold) {
    HarnessRun run = run_harness(desktop, home, {"--print-clipboard", "--eval", kSettle + R"(
        // An unanswered call would hold the page until the harness gives up: it is cut off after
        // a time far beyond any answer's. The calls run side by side.
        const answered = (c, a) => Promise.race([call(c, a), sleep(20000).then(() => 'no answer')]);
        let deep = [];
        for (let i = 0; i < 300; i++) deep = [deep];
        const [lone, command, deepAnswer, copy] = await Promise.all([
          answered('app|version', {x: '\ud800'}),
          answered('get_simple_system_info', {x: 'a\udc00b'}),
          answered('app|version', {x: deep}),
          answered('clipboard|write_text', {text: 'a\ud800b'}),
        ]);
        return {lone, command, deep: deepAnswer, copy, after: await answered('app|name')};)"});
    auto r = run.result();
    ASSERT_TRUE(r) << run.describe();
    EXPECT_EQ((*r)["lone"], (Json{{"ok", true}, {"value", "0.4.0"}}));
    EXPECT_EQ((*r)["command"], (Json{{"ok", true}, {"value", "linux"}}));
    EXPECT_EQ((*r)["deep"]["ok"], false) << (*r)["deep"];
    EXPECT_TRUE((*r)["deep"]["error"].get<std::string>().starts_with(
        "invalid IPC message: `args` could not be read: recursion limit exceeded at line 1 column "))
        << (*r)["deep"];
    EXPECT_EQ((*r)["copy"], (Json{{"ok", false},
                                  {"error", "invalid args `text` for command `clipboard|write_text`: invalid value: "
                                            "string \"a\\ud800b\", expected a string without lone surrogates"}}));
    EXPECT_EQ(run.lines("@@CLIPBOARD"), std::vector<std::string>{"\"\""});
    EXPECT_EQ((*r)["after"], (Json{{"ok", true}, {"value", "tidewick"}}));
}

TEST_F(App, LocalStorageSurvivesARestart) {
    // A key of the test's own: the page writes its own keys at start.
    eval(desktop, home, "localStorage.setItem('harness-key', 'kept'); return true;");
    Json r = eval(desktop, home, "return localStorage.getItem('harness-key');");
    EXPECT_EQ(r, "kept");
}

TEST_F(App, PagesAtOtherOriginsCannotCallAnything) {
    const fs::path target = home.root / "framed.log";
    Json r = eval(desktop, home, kSettle + R"(
        // A frame of another (opaque) origin posting straight to the native handler: a command
        // that would write a file, with and without a made-up call address. It gets nothing back.
        const frame = document.createElement('iframe');
        frame.setAttribute('sandbox', 'allow-scripts');
        frame.srcdoc = `<script>
          const post = (m) => window.webkit.messageHandlers.tidewick.postMessage(JSON.stringify(m));
          const args = {targetPath: )" + Json(target.string()).dump() + R"(};
          const outcome = (p) => Promise.race([
            Promise.resolve(p).then(v => 'resolved with ' + v, e => 'rejected with ' + e),
            new Promise(res => setTimeout(() => res('pending'), 1000))]);
          Promise.all([post({cmd: 'export_logs', args}),
                       post({cmd: 'export_logs', args, id: 1, doc: 'guess', token: 'guess'})].map(outcome))
            .then(([plain, addressed]) => parent.postMessage({plain, addressed}, '*'));
        </` + `script>`;
        const reply = new Promise(res => window.addEventListener('message', e => res(e.data), {once: true}));
        document.body.appendChild(frame);
        const framed = await Promise.race([reply, sleep(5000).then(() => 'timeout')]);
        await sleep(500);
        const own = await call('get_simple_system_info');

        // Navigating the frame or the page away from the app's origin is blocked.
        const nav = document.createElement('iframe');
        document.body.appendChild(nav);
        nav.src = 'http://127.0.0.1:9/';
        await sleep(300);
        let frameHref; try { frameHref = nav.contentWindow.location.href; } catch (e) { frameHref = 'cross-origin'; }
        location.href = 'https://example.invalid/';
        await sleep(300);
        return {framed, own, frameHref, href: location.href};)");
    // WebKit settles the post itself at once; no answer of ours reaches the frame.
    EXPECT_EQ(r["framed"], (Json{{"plain", "resolved with undefined"}, {"addressed", "resolved with undefined"}}))
        << r.dump();
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(r["own"], (Json{{"ok", true}, {"value", "linux"}}));
    EXPECT_EQ(r["frameHref"], "about:blank");
    EXPECT_EQ(r["href"], "tidewick://localhost/home");
}

TEST_F(App, LogRecordsReachStandardOutputTheFileAndThePage) {
    HarnessRun run;
    Json r = eval(desktop, home, kSettle + R"(
        const event = new Promise(res => window.__TIDEWICK__.listen('log://log', res));
        const cleared = await call('clear_logs');
        const payload = await Promise.race([event, sleep(5000).then(() => null)]);
        return {cleared, payload};)", {}, &run);
    ASSERT_TRUE(r["payload"].is_object()) << r.dump();
    const std::string line = r["payload"]["message"];
    EXPECT_EQ(r["payload"]["level"], 3);
    EXPECT_NE(line.find("[tidewick_lib::logger][INFO] "), std::string::npos) << line;
    EXPECT_NE(run.output.out.find(line), std::string::npos);
    auto file = tw::files::read_all(home.data / "com.quillmere.tidewick/logs/app.log.log");
    ASSERT_TRUE(file.ok());
    EXPECT_NE(file->find(line), std::string::npos);
}

TEST_F(App, AnOversizedLogFileIsStartedAfreshAtStart) {
    const fs::path file = home.data / "com.quillmere.tidewick/logs/app.log.log";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << std::string(40001, 'x');
    HarnessRun run = run_harness(desktop, home, {});
    ASSERT_TRUE(run.output.success()) << run.describe();
    EXPECT_LT(fs::file_size(file), 40001u);
}

// A child guard that cannot be started (here: its socket is refused, as in a process out of
// descriptors) is reported on standard error at once and in the log once the log is set up; the
// program runs on without it.
TEST_F(App, AChildGuardThatCannotStartIsReportedInTheLogToo) {
    // An AddressSanitizer build accepts a preloaded library ahead of its runtime only with this.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options =
        (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) + "verify_asan_link_order=0";
    HarnessRun run = run_harness(desktop, home, {"--eval", "return 1;"},
                                 {{"LD_PRELOAD", TW_REFUSE_FIRST_SOCKET_PAIR}, {"ASAN_OPTIONS", asan_options}});
    ASSERT_TRUE(run.output.success()) << run.describe();
    const std::string text =
        "failed to start the child guard: socketpair: Too many open files (os error 24); children still running "
        "when tidewick is killed will be left running";
    EXPECT_NE(run.output.err.find(text + "\n"), std::string::npos) << run.describe();
    auto file = tw::files::read_all(home.data / "com.quillmere.tidewick/logs/app.log.log");
    ASSERT_TRUE(file.ok()) << file.error();
    EXPECT_NE(file->find("[tidewick_lib::logger][WARN] " + text + "\n"), std::string::npos) << *file;
}

TEST_F(App, StartUpFailuresEndWithCode101) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        const char* message;
    };
    std::ofstream(home.root / "plain-file") << "";
    const Case cases[] = {
        {"context fails", {"--context-fails"}, {},
         "the generated application context failed during its creation: invalid version text `x.y`"},
        {"thread cannot be created", {"--stack", "1152921504606846976"}, {},
         "unable to create thread with 8MiB stack: "},
        {"no display", {}, {{"DISPLAY", std::nullopt}}, "error while running tidewick application: "},
        {"log directory cannot be created", {}, {{"XDG_DATA_HOME", (home.root / "plain-file").string()}},
         "error while running tidewick application: failed to set up logging: "},
    };
    for (const auto& c : cases) {
        HarnessRun run = run_harness(desktop, home, c.args, c.env);
        EXPECT_TRUE(run.output.exited) << c.name << run.describe();
        EXPECT_EQ(run.output.exit_code, 101) << c.name << run.describe();
        EXPECT_NE(run.output.err.find(c.message), std::string::npos) << c.name << run.describe();
        EXPECT_TRUE(run.lines("@@LOADED").empty()) << c.name;
    }
}

// A FIFO, a directory or a symbolic link that leads nowhere (a loop, a target in a missing
// folder) where the log file belongs does not stop the start: the records go to standard error
// after one line that says why, and what stands there is left as it was. A FIFO as Claude Code's
// settings does not freeze the window either: the hook check, answered on the main thread,
// answers false at once.
TEST_F(App, FilesOfOtherKindsNeitherStopTheStartNorFreezeTheWindow) {
    using tw::test_support::OddKind;
    const fs::path file = home.data / "com.quillmere.tidewick/logs/app.log.log";
    const fs::path settings = home.home / ".claude" / "settings.json";
    const fs::path scratch = home.root / "scratch";
    struct Case {
        std::string name;
        std::function<void()> make;          // puts it at the log file's path
        std::function<bool()> intact;        // whether it is still there as made
        std::string cause;                   // why the log file cannot serve
        std::optional<Json> logs;            // read_logs's answer, when it tells the kind apart
    };
    std::vector<Case> cases;
    for (const auto& odd : tw::test_support::odd_files()) {
        if (odd.kind != OddKind::fifo && odd.kind != OddKind::directory) continue;
        cases.push_back({odd.name, [&, kind = odd.kind] { tw::test_support::make_odd_file(file, kind, scratch); },
                         [&, kind = odd.kind] { return tw::test_support::odd_file_intact(file, kind); }, odd.cause,
                         Json{{"ok", false}, {"error", "Failed to read log file: " + std::string(odd.cause)}}});
    }
    // Links, each kept with its own target text.
    const auto link = [&](const std::string& name, std::vector<std::pair<fs::path, fs::path>> links,
                          const std::string& cause) {
        cases.push_back({name,
                         [&file, links] {
                             fs::create_directories(file.parent_path());
                             for (const auto& [at, to] : links) fs::create_symlink(to, at);
                         },
                         [links] {
                             std::error_code ec;
                             for (const auto& [at, to] : links) {
                                 if (fs::read_symlink(at, ec) != to || ec) return false;
                             }
                             return true;
                         },
                         cause, std::nullopt});
    };
    const std::string loop = "Too many levels of symbolic links (os error 40)";
    const fs::path other = file.parent_path() / "other.log";
    link("link to itself", {{file, file.filename()}}, loop);
    link("loop of two links", {{file, other}, {other, file}}, loop);
    link("link into a missing folder", {{file, home.root / "gone/logs/app.log"}},
         "No such file or directory (os error 2)");
    link("link through a file", {{file, home.root / "plain/app.log"}}, "Not a directory (os error 20)");
    std::ofstream(home.root / "plain") << "";

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file);
        fs::remove_all(other);
        fs::remove_all(settings);
        c.make();
        tw::test_support::make_odd_file(settings, OddKind::fifo, scratch);
        HarnessRun run;
        Json r = eval(desktop, home, kSettle + R"(
            return {hook: await call('check_notification_hook_enabled'), logs: await call('read_logs', {})};)",
                      {}, &run);
        EXPECT_TRUE(run.output.success()) << run.describe();
        EXPECT_EQ(r["hook"], (Json{{"ok", true}, {"value", false}})) << r.dump();
        if (c.logs) {
            EXPECT_EQ(r["logs"], *c.logs) << r.dump();
        }
        const std::string line =
            "Logging to standard error instead of the log file " + file.string() + ": " + c.cause + "\n";
        const std::size_t at = run.output.err.find(line);
        EXPECT_NE(at, std::string::npos) << run.describe();
        // The records that would have gone to the file follow it.
        if (at != std::string::npos) {
            EXPECT_NE(run.output.err.find("][INFO] ", at), std::string::npos) << run.describe();
        }
        EXPECT_TRUE(c.intact());
        EXPECT_TRUE(tw::test_support::odd_file_intact(settings, OddKind::fifo));
        EXPECT_FALSE(fs::exists(home.root / "gone"));
    }
}

TEST_F(App, PathComesFromTheLoginShell) {
    const fs::path shell = home.root / "login-shell";
    std::ofstream(shell) << "#!/bin/sh\nPATH=/from/login/shell:/usr/bin:/bin exec /bin/sh -c \"$2\"\n";
    fs::permissions(shell, fs::perms::owner_all, fs::perm_options::replace);
    HarnessRun run = run_harness(desktop, home, {"--print-path"}, {{"SHELL", shell.string()}});
    EXPECT_EQ(run.lines("@@PATH"), std::vector<std::string>{"/from/login/shell:/usr/bin:/bin"}) << run.describe();

    // The system's POSIX shell as the login shell, reading the user's ~/.profile.
    std::ofstream(home.home / ".profile") << "PATH=\"$HOME/tools:$PATH\"\nexport PATH\n";
    run = run_harness(desktop, home, {"--print-path"}, {{"SHELL", "/bin/sh"}});
    auto path = run.lines("@@PATH");
    ASSERT_EQ(path.size(), 1u) << run.describe();
    EXPECT_EQ(path[0].rfind((home.home / "tools").string() + ":", 0), 0u) << path[0];

    // A login shell that cannot run leaves the inherited PATH.
    run = run_harness(desktop, home, {"--print-path"},
                      {{"SHELL", (home.root / "no-shell").string()}, {"PATH", "/usr/bin:/bin:/inherited"}});
    EXPECT_EQ(run.lines("@@PATH"), std::vector<std::string>{"/usr/bin:/bin:/inherited"}) << run.describe();
}

// The permission the page sees follows whether the session has a notification server: without
// one, nothing could show, so the page is told it is not allowed (and shows its permission box).
TEST_F(App, NotificationPermissionFollowsTheNotificationServer) {
    for (const bool with_server : {false, true}) {
        SCOPED_TRACE(with_server ? "with a server" : "without a server");
        std::optional<tw::testing::NotificationService> service;
        if (with_server) service.emplace(desktop.bus());
        Json r = eval(desktop, home, kSettle + R"(
            // The page's Notification object learns the permission once, soon after load.
            for (let i = 0; i < 200 && Notification.permission === 'default'; i++) await sleep(50);
            const atLoad = Notification.permission;
            return {
              atLoad,
              granted: await call('notification|is_permission_granted'),
              requested: await Notification.requestPermission(),
              after: Notification.permission,
            };)");
        const char* state = with_server ? "granted" : "denied";
        EXPECT_EQ(r["atLoad"], state) << r.dump();
        EXPECT_EQ(r["granted"], (Json{{"ok", true}, {"value", with_server}}));
        EXPECT_EQ(r["requested"], state);
        EXPECT_EQ(r["after"], state);
    }
}

TEST_F(App, DesktopNotificationsGoToTheSessionsNotificationService) {
    tw::testing::NotificationService service(desktop.bus());
    Json r = eval(desktop, home, kSettle + R"(
        const direct = await call('notification|notify', {title: 'Direct', body: 'Through invoke'});
        const shown = await new Promise(res => {
          const n = new Notification('From the page', {body: 'Standard object'});
          n.onshow = () => res(true); n.onerror = (e) => res(String(e));
        });
        return {direct, shown};)");
    EXPECT_EQ(r["direct"]["ok"], true) << r.dump();
    EXPECT_EQ(r["shown"], true) << r.dump();
    auto shown = service.shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].app_name, "com.quillmere.tidewick");
    EXPECT_EQ(shown[0].summary, "Direct");
    EXPECT_EQ(shown[0].body, "Through invoke");
    EXPECT_EQ(shown[1].summary, "From the page");
    EXPECT_EQ(shown[1].body, "Standard object");
}

TEST_F(App, LaunchAtLoginWritesTheAutostartEntry) {
    // An entry that the desktop's startup settings turned off reads as off; the switch turned on
    // writes one that starts the program.
    const fs::path entry = home.config / "autostart/com.quillmere.tidewick.desktop";
    tw::test_support::write_file(entry, "[Desktop Entry]\nType=Application\nName=tidewick\nExec=" +
                                            tw::testing::harness_path() + "\nX-GNOME-Autostart-enabled=false\n");
    Json on = eval(desktop, home, kSettle +
                   "return [await call('autostart|is_enabled'), await call('autostart|enable'), "
                   "await call('autostart|is_enabled')];");
    EXPECT_EQ(on[0]["value"], false) << on.dump();
    EXPECT_EQ(on[1]["ok"], true) << on.dump();
    EXPECT_EQ(on[2]["value"], true) << on.dump();
    auto text = tw::files::read_all(entry);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find("\nExec=" + tw::testing::harness_path() + "\n"), std::string::npos) << *text;

    Json off = eval(desktop, home, kSettle +
                    "return [await call('autostart|disable'), await call('autostart|is_enabled')];");
    EXPECT_EQ(off[1]["value"], false);
    EXPECT_FALSE(fs::exists(entry));
}

TEST_F(App, GlobalShortcutSendsPressAndReleaseToThePagesChannel) {
    // The page registers the same shortcut for its screenshot action; a press that reaches it
    // starts the capture tool, here a stand-in that ends at once as a cancelled selection.
    const fs::path shell = login_shell_with(home, {{"maim", "#!/bin/sh\nexit 1\n"}});

    std::atomic<bool> finished{false};
    HarnessRun run;
    std::thread app([&] {
        run = run_harness(desktop, home, {"--eval", kSettle + R"(
            // Wait for the page's own registration (made again after its first change of
            // language), then take the shortcut over.
            const shortcut = {shortcut: 'CommandOrControl+Shift+A'};
            for (let i = 0; i < 100 && !(await call('global-shortcut|is_registered', shortcut)).value; i++) await sleep(50);
            await sleep(500);
            await call('global-shortcut|unregister', {shortcuts: ['CommandOrControl+Shift+A']});
            const events = [];
            let done;
            const both = new Promise(res => done = res);
            const channel = window.__TIDEWICK__.createChannel(m => { events.push(m); if (events.length >= 2) done(); });
            const reg = await call('global-shortcut|register',
                                   {shortcuts: ['CommandOrControl+Shift+A'], handler: {__channel__: channel}});
            const again = await call('global-shortcut|register',
                                     {shortcuts: ['CommandOrControl+Shift+A'], handler: {__channel__: channel}});
            const registered = await call('global-shortcut|is_registered', {shortcut: 'CmdOrCtrl+Shift+A'});
            await Promise.race([both, sleep(20000)]);
            await call('global-shortcut|unregister', {shortcuts: ['CommandOrControl+Shift+A']});
            const after = await call('global-shortcut|is_registered', {shortcut: 'CommandOrControl+Shift+A'});
            return {reg, again, registered, events: events.slice(0, 2), after};)"},
                          {{"SHELL", shell.string()}});
        finished = true;
    });
    tw::process::Options x;
    x.env["DISPLAY"] = desktop.display();
    x.timeout = std::chrono::seconds(5);
    while (!finished) {
        (void)tw::process::run("xdotool", {"key", "ctrl+shift+a"}, x);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    app.join();
    auto r = run.result();
    ASSERT_TRUE(r) << run.describe();
    EXPECT_EQ((*r)["reg"]["ok"], true) << r->dump();
    EXPECT_EQ((*r)["again"]["ok"], false);
    EXPECT_EQ((*r)["registered"]["value"], true);
    ASSERT_EQ((*r)["events"].size(), 2u) << r->dump();
    EXPECT_EQ((*r)["events"][0]["state"], "Pressed");
    EXPECT_EQ((*r)["events"][0]["shortcut"], "CommandOrControl+Shift+A");
    EXPECT_EQ((*r)["events"][1]["state"], "Released");
    EXPECT_EQ((*r)["after"]["value"], false);
}

TEST_F(App, AReloadedPageStartsWithoutTheOldPagesShortcuts) {
    const std::string register_f12 =
        "call('global-shortcut|register', {shortcuts: ['Control+Alt+F12'], "
        "handler: {__channel__: window.__TIDEWICK__.createChannel(() => {})}})";
    HarnessRun run = run_harness(desktop, home, {"--eval", kSettle + "const reg = await " + register_f12 + R"(;
        const before = await call('global-shortcut|is_registered', {shortcut: 'Control+Alt+F12'});
        setTimeout(() => location.reload(), 50);
        return {reg, before};)", "--eval", kSettle + R"(
        const after = await call('global-shortcut|is_registered', {shortcut: 'Control+Alt+F12'});
        const again = await )" + register_f12 + R"(;
        return {after, again, href: location.href};)"});
    auto results = run.lines("@@RESULT");
    ASSERT_EQ(results.size(), 2u) << run.describe();
    auto first = tw::json::parse_document(results[0]);
    auto second = tw::json::parse_document(results[1]);
    ASSERT_TRUE(first.ok() && second.ok()) << run.describe();
    EXPECT_EQ((*first)["reg"]["ok"], true) << results[0];
    EXPECT_EQ((*first)["before"]["value"], true) << results[0];
    // The new page sees no registration of the old one and may register the shortcut itself.
    EXPECT_EQ((*second)["after"]["value"], false) << results[1];
    EXPECT_EQ((*second)["again"]["ok"], true) << results[1];
    EXPECT_EQ((*second)["href"], "tidewick://localhost/home");
}

// A call that runs longer than WebKit keeps its shared script context (released after 10 to 20 s
// without use), while other calls flow before and after, and calls still running when the page
// is reloaded: every call gets its own answer once, the new page gets none of the old page's,
// and the process survives. The answers are held by nothing of WebKit's or JavaScriptCore's while
// the commands run (a context held that long kept several script engines alive at once and ended
// in a crash when WebKit released one).
TEST_F(App, LongCallsAnswerOnceAndOnlyToThePageThatAsked) {
    // A ccusage run that finds no network: it fails after a long wait, naming its arguments.
    const fs::path shell =
        login_shell_with(home, {{"npx", "#!/bin/sh\nsleep 23\necho \"no network for $*\" >&2\nexit 1\n"}});

    // Calls whose answers name them: a wrong or missing answer counts.
    const std::string burst = kSettle + R"(
        let next = 0;
        const burst = async (n, tag) => {
          const calls = Array.from({length: n}, () => {
            const name = `missing_${tag}_${next++}`;
            return call(name).then(r => r.ok === false && r.error === 'command `' + name + '` not found');
          });
          return (await Promise.all(calls)).filter(right => !right).length;
        };
    )";
    HarnessRun run = run_harness(desktop, home, {"--alarm", "170", "--eval", burst + R"(
        const slow = call('get_yearly_usage_stats');
        let wrong = await burst(200, 'a');
        // Nothing for longer than WebKit keeps its idle shared script context.
        await sleep(21000);
        wrong += await burst(200, 'b');
        const slowResult = await slow;
        wrong += await burst(200, 'c');
        // Two calls still running when the page goes away.
        call('get_yearly_usage_stats');
        call('get_yearly_usage_stats');
        await sleep(200);
        setTimeout(() => location.reload(), 50);
        return {wrong, slow: slowResult};)", "--eval", burst + R"(
        // The old page's calls answer while this page makes its own, numbered from 1 again.
        let wrong = 0, count = 0;
        const t0 = Date.now();
        while (Date.now() - t0 < 26000) {
          wrong += await burst(20, 'd');
          count += 20;
          await sleep(50);
        }
        return {wrong, count, href: location.href};)"},
                                 {{"SHELL", shell.string()}}, std::chrono::seconds(180));
    auto results = run.lines("@@RESULT");
    ASSERT_EQ(results.size(), 2u) << run.describe();
    EXPECT_TRUE(run.output.success()) << run.describe();
    auto first = tw::json::parse_document(results[0]);
    auto second = tw::json::parse_document(results[1]);
    ASSERT_TRUE(first.ok() && second.ok()) << run.describe();
    EXPECT_EQ((*first)["wrong"], 0) << results[0];
    EXPECT_EQ((*first)["slow"]["ok"], false) << results[0];
    const std::string slow_error = (*first)["slow"]["error"];
    EXPECT_NE(slow_error.find("no network for ccusage@latest daily --json --since "), std::string::npos)
        << slow_error;
    EXPECT_EQ((*second)["wrong"], 0) << results[1];
    EXPECT_GT((*second)["count"], 0) << results[1];
    EXPECT_EQ((*second)["href"], "tidewick://localhost/home");
}

// A termination request while a ccusage run is under way: the program quits as from its menu
// (exit code 128 + 15) and the run ends with it, down to what it started, instead of living on
// without the program. The stand-in npx starts a grandchild, then asks the program to end.
TEST_F(App, TerminationEndsTheProgramWithItsChildren) {
    const fs::path pids = home.root / "pids";
    const fs::path shell = login_shell_with(
        home, {{"npx", "#!/bin/sh\nsleep 60 &\necho \"$$ $!\" > " + pids.string() +
                           ".tmp && mv " + pids.string() + ".tmp " + pids.string() + "\nkill -TERM $PPID\nwait\n"}});
    HarnessRun run = run_harness(desktop, home, {"--alarm", "60", "--eval", kSettle + R"(
        call('get_yearly_usage_stats');
        await sleep(45000);
        return 'not ended';)"},
                                 {{"SHELL", shell.string()}}, std::chrono::seconds(90));
    EXPECT_TRUE(run.output.exited) << run.describe();
    EXPECT_EQ(run.output.exit_code, 128 + SIGTERM) << run.describe();
    EXPECT_TRUE(run.lines("@@RESULT").empty()) << run.describe();

    std::ifstream in(pids);
    pid_t npx = 0, grandchild = 0;
    in >> npx >> grandchild;
    ASSERT_GT(npx, 0);
    ASSERT_GT(grandchild, 0);
    for (pid_t pid : {npx, grandchild}) {
        bool gone = false;
        for (int i = 0; i < 500 && !gone; ++i) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            gone = !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(gone) << "process " << pid << " still runs";
    }
}

// However the program ends without its own quit, nothing it started stays behind unless it was
// meant to: the ccusage runs it waits for end with what they started, and so do its web view's
// processes and its child guard. Ends: SIGKILL, and the X server going away (the program then
// ends from GDK's handler of the lost connection). The real program, whose page asks for usage
// as it loads; the stand-in npx starts a grandchild and stays. Everything the program starts
// inherits its temporary HOME, which finds them all.
TEST(ProgramEnd, NothingTheProgramWaitsForOutlivesIt) {
    using tw::test_support::describe_processes;
    using tw::test_support::processes_left_with_environment;
    using tw::test_support::processes_with_environment;
    struct End {
        const char* name;
        std::function<void(pid_t, Desktop&)> end;
    };
    const End ends[] = {
        {"SIGKILL", [](pid_t program, Desktop&) { ::kill(program, SIGKILL); }},
        {"the X server ends", [](pid_t, Desktop& desktop) { desktop.end_x_server(); }},
    };
    for (const End& e : ends) {
        SCOPED_TRACE(e.name);
        Desktop desktop;
        TempHome home;
        const fs::path runs = home.root / "runs";
        fs::create_directories(runs);
        const std::string record = runs.string() + "/npx.$$";
        const fs::path shell = login_shell_with(
            home, {{"npx", "#!/bin/sh\nsleep 300 &\necho \"$$ $!\" > " + record + ".tmp && mv " + record + ".tmp " +
                               record + "\nwait\n"}});
        auto env = tw::testing::desktop_environment(desktop, home);
        env["SHELL"] = shell.string();
        const std::string marker = "HOME=" + home.home.string();
        std::vector<pid_t> started;
        {
            tw::testing::Started program(tw::testing::tidewick_path(), env);
            ASSERT_TRUE(tw::testing::eventually(
                [&] { return fs::directory_iterator(runs) != fs::directory_iterator(); }, std::chrono::seconds(60)))
                << program.output();
            // A moment for the page's other queries to start their runs too.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            started = processes_with_environment(marker);
            EXPECT_NE(std::find(started.begin(), started.end(), program.pid()), started.end())
                << describe_processes(started);
            for (const auto& entry : fs::directory_iterator(runs)) {
                pid_t npx = 0, grandchild = 0;
                std::ifstream(entry.path()) >> npx >> grandchild;
                for (pid_t pid : {npx, grandchild}) {
                    EXPECT_NE(std::find(started.begin(), started.end(), pid), started.end())
                        << pid << " not found among\n" << describe_processes(started);
                }
            }

            const std::string started_text = describe_processes(started);
            e.end(program.pid(), desktop);
            const std::vector<pid_t> left = processes_left_with_environment(marker, std::chrono::seconds(10));
            EXPECT_TRUE(left.empty()) << "left running:\n" << describe_processes(left) << "of those started:\n"
                                      << started_text;
        }
        // Whatever a failure left.
        for (pid_t pid : processes_with_environment(marker)) ::kill(pid, SIGKILL);
    }
}

// A program killed while it is still starting the children it waits for leaves none of them: the
// page asks 300 times at once whether the router is installed, each call waiting on a `which` that
// hangs with a child of its own, and the program is SIGKILLed a moment after the first `which`
// began (a different moment each round), while the others are still being started.
TEST(ProgramEnd, AProgramKilledWhileStartingChildrenLeavesNoneOfThem) {
    using tw::test_support::describe_processes;
    using tw::test_support::processes_left_with_environment;
    using tw::test_support::processes_with_environment;
    for (int delay_ms : {0, 20, 40, 60, 80, 100}) {
        SCOPED_TRACE("killed " + std::to_string(delay_ms) + " ms after the first which began");
        Desktop desktop;
        TempHome home;
        const fs::path began = home.root / "began";
        const fs::path shell = login_shell_with(
            home, {{"which", "#!/bin/sh\n: > " + began.string() + "\nsleep 300 &\nwait\n"},
                   {"npx", "#!/bin/sh\necho 'no ccusage here' >&2\nexit 1\n"}});
        auto env = tw::testing::desktop_environment(desktop, home);
        env["SHELL"] = shell.string();
        const std::string marker = "HOME=" + home.home.string();
        {
            tw::testing::Started program(tw::testing::harness_path(), env, {"--eval", kSettle + R"(
                for (let i = 0; i < 300; i++) call('check_ccr_installed');
                await sleep(60000);
                return 'not ended';)"});
            ASSERT_TRUE(tw::testing::eventually([&] { return fs::exists(began); }, std::chrono::seconds(60)))
                << program.output();
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            ::kill(program.pid(), SIGKILL);
            const std::vector<pid_t> left = processes_left_with_environment(marker, std::chrono::seconds(10));
            EXPECT_TRUE(left.empty()) << "left running:\n" << describe_processes(left);
        }
        // Whatever a failure left.
        for (pid_t pid : processes_with_environment(marker)) ::kill(pid, SIGKILL);
    }
}

// What the program starts to outlive it keeps running however the program ends, its own quit
// included: the router that `ccr start` runs in the foreground after an installation (waited for,
// but not ended with the program) and the terminal running Claude Code.
TEST(ProgramEnd, WhatIsMeantToOutliveTheProgramStays) {
    struct End {
        const char* name;
        int signal;
        bool exited;  // the program's own quit (exit code 128 + signal) or killed by the signal
    };
    const End ends[] = {{"quit on SIGTERM", SIGTERM, true}, {"SIGKILL", SIGKILL, false}};
    for (const End& e : ends) {
        SCOPED_TRACE(e.name);
        Desktop desktop;
        TempHome home;
        const fs::path runs = home.root / "runs";
        fs::create_directories(runs);
        // Each stand-in that stays writes "its pid, its child's pid, its parent's pid" once both run.
        const auto stays = [&](const std::string& name) {
            const std::string file = (runs / name).string();
            return "sleep 300 &\necho \"$$ $! $PPID\" > " + file + ".tmp && mv " + file + ".tmp " + file + "\nwait\n";
        };
        const fs::path shell = login_shell_with(
            home, {{"npm", "#!/bin/sh\nexit 0\n"},
                   {"npx", "#!/bin/sh\necho 'no ccusage here' >&2\nexit 1\n"},
                   {"ccr", "#!/bin/sh\n[ \"$1\" = start ] || exit 0\n" + stays("router")},
                   {"x-terminal-emulator", "#!/bin/sh\n" + stays("terminal")}});
        HarnessRun run;
        std::thread program([&] {
            run = run_harness(desktop, home, {"--eval", kSettle + R"(
                const installed = await call('install_ccr');
                const launched = await call('launch_claude_code');
                await sleep(60000);
                return {installed, launched};)"},
                              {{"SHELL", shell.string()}}, std::chrono::seconds(90));
        });
        std::map<std::string, std::vector<pid_t>> pids;
        const bool both = tw::testing::eventually(
            [&] { return fs::exists(runs / "router") && fs::exists(runs / "terminal"); }, std::chrono::seconds(60));
        for (const char* name : {"router", "terminal"}) {
            pid_t self = 0, child = 0, parent = 0;
            std::ifstream(runs / name) >> self >> child >> parent;
            pids[name] = {self, child, parent};
        }
        // The router's parent is the program, which waits for it.
        const pid_t program_pid = pids["router"][2];
        if (both && program_pid > 0) ::kill(program_pid, e.signal);
        program.join();
        ASSERT_TRUE(both) << run.describe();
        EXPECT_EQ(run.output.exited, e.exited) << run.describe();
        EXPECT_EQ(e.exited ? run.output.exit_code : run.output.signal, e.exited ? 128 + e.signal : e.signal)
            << run.describe();

        // Long enough for a guard to have ended them, were they guarded.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        for (const char* name : {"router", "terminal"}) {
            for (std::size_t i = 0; i < 2; ++i) {
                EXPECT_FALSE(tw::test_support::process_gone(pids[name][i])) << name << " process " << pids[name][i];
            }
        }
        for (const char* name : {"router", "terminal"}) {
            for (std::size_t i = 0; i < 2; ++i) {
                if (pids[name][i] > 0) ::kill(pids[name][i], SIGKILL);
            }
        }
    }
}

TEST_F(App, AReleaseBuildIgnoresTheDevelopmentServerAddress) {
    Json r = eval(desktop, home, kSettle + R"(
        for (let i = 0; i < 100 && location.pathname === '/'; i++) await sleep(50);
        return {href: location.href, own: await call('get_simple_system_info')};)",
                  {{"TIDEWICK_DEV_URL", "http://localhost:1420/"}});
    EXPECT_EQ(r["href"], "tidewick://localhost/home");
    EXPECT_EQ(r["own"]["ok"], true);
}

TEST_F(App, UrlOpeningAndLinkInterceptionUseTheDefaultHandler) {
    // A default handler for the link schemes that records what it was given.
    const fs::path opened = home.root / "opened";
    fs::create_directories(home.data / "applications");
    std::ofstream(home.data / "applications/tw-test-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\n"
        << "Exec=/bin/sh -c 'printf \"%%s\\\\n\" \"$1\" >> " << opened.string() << "' sh %u\n"
        << "MimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n";
    std::ofstream(home.config / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=tw-test-opener.desktop\n"
        << "x-scheme-handler/mailto=tw-test-opener.desktop\n";
    Json r = eval(desktop, home, kSettle + R"(
        // The click comes first, while the script still counts as the user's gesture (a
        // window-opening click without one is stopped by the web view's popup blocking).
        const a = document.createElement('a');
        a.href = 'https://example.org/blank-target'; a.target = '_blank';
        document.body.appendChild(a); a.click();
        const mail = await call('opener|open_url', {url: 'mailto:me@example.org?subject=Contact&body='});
        const named = await call('opener|open_url', {url: 'mailto:me@example.org', with: 'thunderbird'});
        const ftp = await call('opener|open_url', {url: 'ftp://example.org/'});
        const upper = await call('opener|open_url', {url: 'HTTPS://example.org/'});
        await sleep(1500);
        return {mail, named, ftp, upper, href: location.href};)");
    EXPECT_EQ(r["mail"]["ok"], true) << r.dump();
    for (const char* refused : {"named", "ftp", "upper"}) EXPECT_EQ(r[refused]["ok"], false) << refused;
    EXPECT_NE(r["ftp"]["error"].get<std::string>().find("ftp://example.org/"), std::string::npos);
    EXPECT_EQ(r["href"], "tidewick://localhost/home");
    std::string recorded;
    for (int i = 0; i < 50; ++i) {
        auto text = tw::files::read_all(opened);
        if (text.ok()) recorded = *text;
        if (recorded.find("blank-target") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(recorded.find("mailto:me@example.org?subject=Contact&body=\n"), std::string::npos) << recorded;
    EXPECT_NE(recorded.find("https://example.org/blank-target\n"), std::string::npos) << recorded;
}

TEST_F(App, QuitFromTheMenuEndsTheProcess) {
    std::atomic<bool> finished{false};
    HarnessRun run;
    std::thread app([&] {
        run = run_harness(desktop, home, {"--stay"});
        finished = true;
    });
    tw::process::Options x;
    x.env["DISPLAY"] = desktop.display();
    x.timeout = std::chrono::seconds(5);
    for (int i = 0; i < 100 && !finished; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)tw::process::run("xdotool", {"key", "ctrl+q"}, x);
    }
    app.join();
    // Without the key press the harness would stay until its alarm kills it.
    EXPECT_TRUE(run.output.success()) << run.describe();
}

}  // namespace

// The self-update service through the page: the capability grants its operations, the offered
// update and the package are resources the page releases, and the download's progress reaches
// the page's channel. The service is pointed at a local HTTPS server, a test key and a stand-in
// program file (not the harness itself).
TEST_F(App, SelfUpdateThroughThePage) {
    namespace up = tw::test_support::updater;
    up::UpdateServer server;
    up::Keys keys;
    const fs::path program = home.root / "tidewick";
    up::write_file(program, "old program", fs::perms(0755));
    const std::string package(300000, 'p');
    up::write_file(server.dir() / "package", package);
    server.route("/package", {{"file", (server.dir() / "package").string()}});
    server.route("/updates/linux-x86_64/0.4.0",
                 {{"body", up::manifest("0.5.0", server.https("/package"), keys.sign(server.dir() / "package"))}});
    const std::vector<std::string> updater_flags = {
        "--updater-pubkey", keys.pubkey_setting(), "--updater-ca", up::tls().ca.string(),
        "--updater-executable", program.string()};

    auto args = updater_flags;
    args.insert(args.end(), {"--updater-endpoint", server.https("/updates/{{target}}-{{arch}}/{{current_version}}"),
                             "--eval", kSettle + R"(
        const events = [];
        const channel = window.__TIDEWICK__.createChannel((m) => events.push(m));
        const update = await call('updater|check', {});
        const rid = update.value.rid;
        const download = await call('updater|download', {rid, onEvent: {__channel__: channel}});
        const install = await call('updater|install', {rid, bytesRid: download.value});
        for (let i = 0; i < 50 && !events.some((e) => e.event === 'Finished'); i++) await sleep(20);
        const released = [await call('resources|close', {rid: download.value}),
                          await call('resources|close', {rid})];
        const again = await call('updater|download', {rid});
        return {update, download, install, released, again, events};)"});
    HarnessRun run = run_harness(desktop, home, args);
    auto r = run.result();
    ASSERT_TRUE(r.has_value()) << run.describe();
    EXPECT_EQ((*r)["update"]["value"]["version"], "0.5.0") << r->dump();
    EXPECT_EQ((*r)["update"]["value"]["currentVersion"], "0.4.0");
    EXPECT_EQ((*r)["install"], Json({{"ok", true}, {"value", nullptr}})) << r->dump();
    EXPECT_EQ((*r)["released"], Json::parse(R"([{"ok":true,"value":null},{"ok":true,"value":null}])"));
    const std::uint32_t rid = (*r)["update"]["value"]["rid"];
    EXPECT_EQ((*r)["again"]["error"], "Failed to download the update: resource id " + std::to_string(rid) +
                                          " is not an update (released already?)");
    const Json& events = (*r)["events"];
    ASSERT_GE(events.size(), 3u) << r->dump();
    EXPECT_EQ(events.front(), Json::parse(R"({"event":"Started","data":{"contentLength":300000}})"));
    EXPECT_EQ(events.back(), Json::parse(R"({"event":"Finished"})"));
    std::uint64_t total = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) total += events[i]["data"]["chunkLength"].get<std::uint64_t>();
    EXPECT_EQ(total, package.size());
    EXPECT_EQ(up::read_file(program), package);

    // A plain-HTTP endpoint: the check fails with the configured text, nothing is asked.
    const auto before = server.requests().size();
    args = updater_flags;
    args.insert(args.end(), {"--updater-endpoint", server.http("/updates/{{current_version}}"), "--eval",
                             kSettle + "return await call('updater|check', {});"});
    run = run_harness(desktop, home, args);
    r = run.result();
    ASSERT_TRUE(r.has_value()) << run.describe();
    EXPECT_EQ(*r, Json({{"ok", false}, {"error", "The configured updater endpoint must use a secure protocol like `https`."}}));
    EXPECT_EQ(server.requests().size(), before);
}
