// The pages that change something outside the application, driven like a user in the real window:
// the Models page installs the router and points Claude Code at a model through the real commands,
// the Notifications page's switches write Claude Code's hooks (and a real curl of a written hook
// raises a desktop notification, recorded by a notification server on the run's private bus), the
// Settings page's launch-at-login toggle writes the autostart entry, and its language select
// re-labels every text of the page. Stand-ins on the login shell's PATH take the place of the
// programs that would change the machine: npm (installing the router), the router `ccr` itself
// and the terminal that Claude Code is launched in.
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, it } from "node:test";

import { By, clickNav, env, inPage, invoke, startApp, stopApp } from "./lib/app.mjs";
import { pageModule } from "./lib/page.mjs";
import { chooseLanguage } from "./lib/settings.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const { default: en } = await pageModule("i18n/locales/en.ts");
const { default: de } = await pageModule("i18n/locales/de.ts");

const bin = join(env.home, "bin");
const calls = join(env.home, "calls");
const settingsPath = join(env.home, ".claude", "settings.json");
const routerConfigPath = join(env.home, ".claude-code-router", "config.json");
const autostartPath = join(env.home, ".config", "autostart", "com.quillmere.tidewick.desktop");
const ROUTER_PACKAGE = "@musistudio/claude-code-router@2";

function script(path, text) {
  writeFileSync(path, text);
  chmodSync(path, 0o755);
}

// npm "installs" the router by putting the `ccr` stand-in on the PATH; ccr and the terminal only
// write down how they were called.
function writeStandIns() {
  mkdirSync(bin, { recursive: true });
  mkdirSync(calls, { recursive: true });
  script(join(env.home, "ccr-stand-in"), `#!/bin/sh
echo "$*" >> "${calls}/ccr"
case "$1" in start|restart) echo "Service started"; exit 0;; esac
echo "ccr stand-in: unexpected arguments: $*" >&2; exit 1
`);
  script(join(bin, "npm"), `#!/bin/sh
echo "$*" >> "${calls}/npm"
if [ "$*" = "install -g ${ROUTER_PACKAGE}" ]; then
  cp "${env.home}/ccr-stand-in" "${bin}/ccr"
  echo "added 1 package in 2s"
  exit 0
fi
echo "npm stand-in: unexpected arguments: $*" >&2; exit 1
`);
  script(join(bin, "x-terminal-emulator"), `#!/bin/sh
echo "$*" >> "${calls}/terminal"
`);
  writeFileSync(join(env.home, ".profile"), `PATH="${bin}:$PATH"\nexport PATH\n`);
}

const callsOf = (program) => {
  const path = join(calls, program);
  return existsSync(path) ? readFileSync(path, "utf8").split("\n").filter(Boolean) : [];
};
const readJson = (path) => JSON.parse(readFileSync(path, "utf8"));

/** Polls `probe` until it returns a value other than undefined/false. */
async function eventually(probe, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    let value;
    try {
      value = await probe();
    } catch {
      value = undefined;
    }
    if (value !== undefined && value !== false) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// The desktop-notification server of the run's bus: it writes down every notification it is sent.
// It needs a python3 with the dbus and gi modules: the system's own, which another python3 earlier
// on the PATH may lack.
async function startNotificationServer(dir) {
  const python = ["/usr/bin/python3", "python3"].find((candidate) => {
    try {
      execFileSync(candidate, ["-c", "import dbus, gi"], { stdio: "ignore" });
      return true;
    } catch {
      return false;
    }
  });
  if (!python) throw new Error("no python3 with the dbus and gi modules for the notification server");
  const record = join(dir, "notifications");
  const ready = join(dir, "notifications-ready");
  const server = spawn(python, [join(here, "..", "notification", "notify_service.py"), record, ready], {
    stdio: ["ignore", "inherit", "inherit"],
  });
  let ended = false;
  server.on("exit", () => (ended = true));
  const state = await eventually(() => (ended ? "ended" : existsSync(ready) && "ready"), "the notification server");
  if (state === "ended") throw new Error("the notification server ended before it was ready");
  return {
    received: () => (existsSync(record) ? readFileSync(record, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l)) : []),
    stop: () => server.kill(),
  };
}

// Every text of the window a user can read, in document order: the text of each shown element and
// of every entry of the drop-downs. Toasts are left out (they come and go on their own time).
function visibleTexts(driver) {
  return inPage(driver, `
    const texts = [];
    const walker = document.createTreeWalker(document.getElementById("root"), NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) {
      const node = walker.currentNode;
      const text = node.nodeValue.trim();
      const parent = node.parentElement;
      if (!text || parent.closest("[data-sonner-toaster]")) continue;
      if (parent.tagName !== "OPTION" && parent.getClientRects().length === 0) continue;
      texts.push(text);
    }
    return texts;`).then((r) => r.value);
}

// Every text of a table under its dotted key.
function flatten(table, prefix = "", out = new Map()) {
  for (const [key, value] of Object.entries(table)) {
    if (typeof value === "string") out.set(prefix + key, value);
    else flatten(value, `${prefix}${key}.`, out);
  }
  return out;
}

describe("the control pages", () => {
  let driver;
  let notifications;
  before(async () => {
    writeStandIns();
    notifications = await startNotificationServer(env.home);
    driver = await startApp();
    await chooseLanguage(driver, "en");
  });
  after(async () => {
    if (driver) await stopApp(driver);
    notifications?.stop();
  });

  it("Models: installs the router, then using a model writes the router's and Claude Code's settings", async () => {
    await clickNav(driver, "/models");
    const status = await eventually(async () => (await driver.findElements(By.css(".ccr-status")))[0], "the router status");
    assert.equal(await status.getAttribute("class"), "ccr-status not-installed");
    await driver.findElement(By.css(".install-ccr-btn")).click();
    await eventually(async () => (await driver.findElements(By.css(".ccr-status.installed"))).length === 1,
      "the router to show as installed", 30000);
    assert.deepEqual(callsOf("npm"), [`install -g ${ROUTER_PACKAGE}`]);
    // After the install the router's configuration is made from the template and the router started.
    await eventually(() => callsOf("ccr").includes("start"), "ccr start");
    const initial = readJson(routerConfigPath);
    assert.match(initial.APIKEY, /^sk-local-[A-Za-z0-9]{24}$/);

    const key = `sk-or-v1-e2e-${Date.now().toString(36)}`;
    await driver.findElement(By.css("#api-key")).sendKeys(key);
    const item = await driver.findElement(By.xpath(`//div[@class="model-item"][.//h3[text()="Claude-Sonnet-4.5"]]`));
    const use = await item.findElement(By.css(".model-use-btn"));
    assert.equal(await use.getText(), en.models.useModel);
    await use.click();

    // The entry reads "Using" at once; once the command has succeeded, Claude Code is started
    // afresh half a second later.
    await eventually(async () => (await use.getText()) === en.models.usingModel && !(await use.isEnabled()), "the entry to read Using");
    await eventually(() => callsOf("terminal").length === 1, "Claude Code's launch in a terminal");
    assert.deepEqual(callsOf("terminal"), ["-e sh -c claude"]);
    const settings = readJson(settingsPath);
    const router = readJson(routerConfigPath);
    assert.equal(router.APIKEY, initial.APIKEY, "the router's own key is kept");
    assert.deepEqual(router.Router, { default: "openrouter,anthropic/claude-sonnet-4.5" });
    const provider = router.Providers.find((p) => p.name === "openrouter");
    assert.equal(provider.api_key, key);
    assert.equal(provider.api_base_url, "https://openrouter.ai/api/v1/chat/completions");
    assert.deepEqual(settings.env, {
      ANTHROPIC_API_KEY: router.APIKEY,
      ANTHROPIC_BASE_URL: `http://127.0.0.1:${router.PORT}`,
      ANTHROPIC_MODEL: "anthropic/claude-sonnet-4.5",
    });
    // Both files hold keys: only their owner may read them.
    assert.equal(statSync(routerConfigPath).mode & 0o777, 0o600);
    assert.equal(statSync(settingsPath).mode & 0o777, 0o600);
    // The router was restarted to take the new settings.
    assert.deepEqual(callsOf("ccr"), ["start", "restart"]);
    // The typed key went to the key store, not to local storage.
    assert.deepEqual(await invoke(driver, "keystore|get"), { ok: true, value: key });
    const storage = (await inPage(driver, "return JSON.stringify({...localStorage});")).value;
    assert.ok(!storage.includes(key), "the key is in local storage");

    // Back to the official service: Claude Code's env is emptied, the router's file stays.
    await driver.findElement(By.css(".official-mode-btn")).click();
    await eventually(() => Object.keys(readJson(settingsPath).env).length === 0, "the env to be emptied");
    await eventually(async () => (await use.getText()) === en.models.useModel, "the entry to read Use again");
    assert.deepEqual(readJson(routerConfigPath), router);
    await eventually(() => callsOf("terminal").length === 2, "the second launch");
  });

  it("Notifications: each switch writes its hook, and a curl of the written command raises a notification", async () => {
    await clickNav(driver, "/notifications");
    const items = await driver.findElements(By.css(".notification-item"));
    assert.equal(items.length, 2, "a permission box is shown");
    const boxes = await driver.findElements(By.css(".notification-item .toggle-input"));
    // The switches follow Claude Code's settings, which have no hooks yet.
    await eventually(async () => !(await boxes[0].isSelected()) && !(await boxes[1].isSelected()), "both switches off");

    const cases = [
      { event: "Notification", title: en.notifications.claudeNotificationsTitle, body: en.notifications.testNotificationBody,
        raised: "Claude Code needs your attention" },
      { event: "Stop", title: en.notifications.taskCompletionsTitle, body: en.notifications.testTaskCompletionBody,
        raised: "Task completed" },
    ];
    for (const [i, c] of cases.entries()) {
      const seen = notifications.received().length;
      await items[i].findElement(By.css(".toggle-switch")).click();
      await eventually(() => boxes[i].isSelected(), `the ${c.event} switch to turn on`);
      const groups = readJson(settingsPath).hooks[c.event];
      const commands = groups.flatMap((g) => g.hooks.map((h) => h.command));
      const command = commands.find((text) => text.includes("/tidewick"));
      assert.match(command, new RegExp(`^curl -X POST http://127\\.0\\.0\\.1:\\d+/tidewick .*"eventType":"${c.event}"`));
      // Turning a switch on shows a test notification through the page's Notification object.
      await eventually(() => notifications.received().length === seen + 1, "the test notification");
      assert.deepEqual(pick(notifications.received()[seen]), { summary: c.title, body: c.body });

      // What Claude Code does when the event happens: runs the written command.
      assert.equal(execFileSync("sh", ["-c", command], { encoding: "utf8", timeout: 10000 }), "OK");
      await eventually(() => notifications.received().length === seen + 2, "the hook's notification");
      assert.deepEqual(pick(notifications.received()[seen + 1]), { summary: "Claude Code", body: c.raised });
    }

    // Off again: the entry is gone and nothing else is shown.
    const seen = notifications.received().length;
    await items[0].findElement(By.css(".toggle-switch")).click();
    await eventually(async () => !(await boxes[0].isSelected()), "the switch to turn off");
    const left = (readJson(settingsPath).hooks.Notification ?? []).flatMap((g) => g.hooks.map((h) => h.command));
    assert.deepEqual(left.filter((text) => text.includes("/tidewick")), []);
    assert.ok(readJson(settingsPath).hooks.Stop.length > 0, "the other hook stays");
    await sleep(300);
    assert.equal(notifications.received().length, seen);
  });

  it("Settings: the language select turns every text into German and back", async () => {
    await clickNav(driver, "/settings");
    await eventually(async () => (await visibleTexts(driver)).includes("0.4.0"), "the version row");
    const english = await visibleTexts(driver);
    const enTexts = flatten(en);
    const deTexts = flatten(de);
    const keysOf = new Map();
    for (const [key, text] of enTexts) keysOf.set(text, [...(keysOf.get(text) ?? []), key]);

    await chooseLanguage(driver, "de");
    const german = await eventually(async () => {
      const texts = await visibleTexts(driver);
      return texts.includes(de.settings.title) && texts;
    }, "the German texts");
    assert.equal(german.length, english.length);
    const kept = [];
    english.forEach((text, i) => {
      const keys = keysOf.get(text);
      if (!keys) {
        kept.push(text);
        assert.equal(german[i], text, `a text outside the tables changed: ${text}`);
        return;
      }
      const wanted = keys.map((k) => deTexts.get(k) ?? text);
      assert.ok(wanted.includes(german[i]), `"${text}" reads "${german[i]}", not ${JSON.stringify(wanted)}`);
    });
    // Only the product name, the icons, the version and the names of the languages stay as they are.
    const languageNames = Object.values(en.settings.languages);
    assert.deepEqual(kept.filter((t) => !/^\p{Extended_Pictographic}/u.test(t)), ["Tidewick", ": v", "0.4.0"]);
    assert.ok(english.filter((t) => keysOf.has(t) && !languageNames.includes(t)).length >= 20, "too few texts checked");
    assert.deepEqual(german.filter((t, i) => t !== english[i]).length >= 20, true);

    await chooseLanguage(driver, "en");
    await eventually(async () => (await visibleTexts(driver)).includes(en.settings.title), "the English texts");
    assert.deepEqual(await visibleTexts(driver), english);
  });

  it("Settings: the launch-at-login toggle creates and removes the autostart entry", async () => {
    await clickNav(driver, "/settings");
    const rows = await driver.findElements(By.css(".setting-item"));
    const row = rows.at(-1);
    assert.equal(await row.findElement(By.css(".setting-title")).getText(), en.settings.autoStartTitle);
    const box = await row.findElement(By.css(".toggle-input"));
    // Three presses from whatever the stored flag says; the file follows the switch each time.
    for (let press = 0; press < 3; press++) {
      const was = await box.isSelected();
      await row.findElement(By.css(".toggle-switch")).click();
      await eventually(async () => (await box.isSelected()) !== was, "the toggle to move");
      assert.equal(existsSync(autostartPath), !was, `press ${press + 1}`);
      if (!was) {
        const entry = readFileSync(autostartPath, "utf8");
        assert.match(entry, /^\[Desktop Entry\]\n/);
        assert.ok(entry.includes("\nName=tidewick\n"), entry);
        assert.ok(entry.includes(`\nExec=${env.binary}\n`), entry);
      }
    }
  });
});

// A first start, with and without an autostart entry that something else left: the switch tells
// whether the entry exists, the stored flag follows it, and no start writes or removes an entry.
describe("launch at login on a fresh profile", () => {
  // What the program keeps of its own under HOME (the page's local storage among it); without it
  // the next start is a first one. The key store and the autostart folder are elsewhere.
  const profile = [".local/share", ".cache"].map((dir) => join(env.home, dir, "com.quillmere.tidewick"));
  // The switch reads on only for an entry that starts something: its Exec program exists.
  const LEFT_ENTRY = `[Desktop Entry]\nType=Application\nName=tidewick\nExec=${env.binary}\n`;

  for (const withEntry of [false, true]) {
    it(`shows the switch ${withEntry ? "on with" : "off without"} an autostart entry, and leaves the entry as it was`, async () => {
      for (const dir of profile) rmSync(dir, { recursive: true, force: true });
      rmSync(autostartPath, { force: true });
      if (withEntry) {
        mkdirSync(dirname(autostartPath), { recursive: true });
        writeFileSync(autostartPath, LEFT_ENTRY);
      }
      const driver = await startApp();
      try {
        const stored = async () =>
          JSON.parse((await inPage(driver, "return localStorage.getItem('appSettings');")).value ?? "null")?.autoStart;
        await clickNav(driver, "/settings");
        const box = (await driver.findElements(By.css(".setting-item"))).at(-1);
        const toggle = await box.findElement(By.css(".toggle-input"));
        await eventually(async () => (await toggle.isSelected()) === withEntry && (await stored()) === withEntry,
          `the switch and the stored flag to read ${withEntry ? "on" : "off"}`);
        // Another visit asks again and shows the same.
        await clickNav(driver, "/home");
        await clickNav(driver, "/settings");
        await sleep(500);
        const again = (await driver.findElements(By.css(".setting-item .toggle-input"))).at(-1);
        assert.equal(await again.isSelected(), withEntry);
      } finally {
        await stopApp(driver);
      }
      assert.equal(existsSync(autostartPath), withEntry, "a start wrote or removed the autostart entry");
      if (withEntry) assert.equal(readFileSync(autostartPath, "utf8"), LEFT_ENTRY);
    });
  }
});

function pick(notification) {
  return { summary: notification.summary, body: notification.body };
}
