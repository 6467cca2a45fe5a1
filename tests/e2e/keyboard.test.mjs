// Every page from the keyboard in the real window: Tab, pressed through the driver as a user
// presses it, walks from the top of the window through every control of the sidebar and the page
// in the order they are seen, each named and showing a focus ring; Space turns a focused switch
// over, Enter/Space work the chart's legend and the Memory page's buttons (Escape cancels its editor),
// and a page change made by a page's own button leaves the focus on the new page's heading.
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, it } from "node:test";

import { inPage, startApp, stopApp } from "./lib/app.mjs";
import { writeUsageHistory } from "./lib/data.mjs";
import { controls, focused, fromTop, Key, press, tabTo } from "./lib/keyboard.mjs";
import { pageModule } from "./lib/page.mjs";
import { openRoute, ROUTES } from "./lib/pages.mjs";
import { chooseLanguage } from "./lib/settings.mjs";

const { default: en } = await pageModule("i18n/locales/en.ts");
const { MODEL_LIST } = await pageModule("pages/models/modelList.ts");

const key = (c) => `${c.role} "${c.name}" at ${Math.round(c.x)},${Math.round(c.y)}`;

// Seen in reading order: the sidebar before the page; within one, a control on the same row
// (centres closer than half the lower one's height) further right, otherwise lower down.
function follows(prev, next) {
  if (prev.region !== next.region) return prev.region === "sidebar";
  const [a, b] = [prev.y + prev.h / 2, next.y + next.h / 2];
  if (Math.abs(a - b) < Math.min(prev.h, next.h) / 2) return next.x > prev.x;
  return b > a;
}

/** Presses Tab from the top of the window until the focus comes round again or leaves the page. */
async function tabWalk(driver, most) {
  await fromTop(driver);
  const reached = [];
  for (let i = 0; i < most + 3; i++) {
    await press(driver, Key.TAB);
    const now = await focused(driver);
    if (!now || (reached.length > 0 && [reached[0], reached.at(-1)].some((r) => key(r) === key(now)))) break;
    reached.push(now);
  }
  return reached;
}

/** Polls `probe` in the page until it returns true. */
async function waitInPage(driver, probe, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await inPage(driver, probe)).value) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// Controls each page must offer the keyboard, by role and name, beside whatever else it has.
const REQUIRED = {
  "/notifications": [
    ["switch", en.notifications.claudeNotificationsTitle],
    ["switch", en.notifications.taskCompletionsTitle],
  ],
  "/settings": [
    ["switch", en.settings.autoLaunchTitle],
    ["combobox", en.settings.themeTitle],
    ["combobox", en.settings.languageTitle],
    ["switch", en.settings.autoUpdateTitle],
    ["switch", en.settings.autoStartTitle],
  ],
  // Each Use button is named by its model (nothing is in use on a fresh profile).
  "/models": MODEL_LIST.map((m) => ["button", en.models.useModelNamed.replace("{{name}}", m.name)]),
  "/usage": [
    ["combobox", en.usage.timeRange],
    ["button", en.usage.seriesInput],
    ["button", en.usage.seriesOutput],
    ["button", en.usage.seriesCacheRead],
  ],
  "/memory": [
    ["button", `✏️ ${en.memory.edit}`],
  ],
};

describe("keyboard", () => {
  let driver;
  before(async () => {
    writeUsageHistory();
    driver = await startApp();
    await chooseLanguage(driver, "en");
  });
  after(async () => {
    if (driver) await stopApp(driver);
  });

  for (const route of ROUTES) {
    it(`${route}: Tab reaches every control in the order seen, each named, with a visible focus ring`, async () => {
      await openRoute(driver, route);
      const all = await controls(driver);
      const reached = await tabWalk(driver, all.length);
      assert.deepEqual(reached.map(key).sort(), all.map(key).sort(), "Tab reaches exactly the page's controls");
      for (let i = 1; i < reached.length; i++) {
        assert.ok(follows(reached[i - 1], reached[i]), `${key(reached[i])} comes after ${key(reached[i - 1])}`);
      }
      for (const c of reached) {
        assert.notEqual(c.name, "", `${key(c)} has a name`);
        assert.ok(c.focusVisible && c.ring !== "none", `${key(c)} shows its keyboard focus (${c.ring})`);
      }
      assert.equal(reached.filter((c) => c.region === "sidebar").length, 5, "the five sidebar links");
      for (const [role, name] of REQUIRED[route] ?? []) {
        assert.ok(reached.some((c) => c.role === role && c.name === name), `Tab reaches the ${role} "${name}"`);
      }
    });
  }

  it("Settings: Space on a focused switch turns it over, and back", async () => {
    await openRoute(driver, "/settings");
    await tabTo(driver, "switch", en.settings.autoUpdateTitle);
    const stored = "return JSON.parse(localStorage.getItem('appSettings')).autoUpdate";
    const before = (await inPage(driver, "return document.activeElement.checked;")).value;
    assert.equal((await inPage(driver, stored)).value, before);
    for (const want of [!before, before]) {
      await press(driver, Key.SPACE);
      await waitInPage(driver, `return document.activeElement.checked === ${want} &&
        JSON.parse(localStorage.getItem('appSettings')).autoUpdate === ${want};`, `the switch to turn ${want ? "on" : "off"}`);
    }
  });

  it("Notifications: Space on a focused hook switch sets the hook", async () => {
    await openRoute(driver, "/notifications");
    await tabTo(driver, "switch", en.notifications.taskCompletionsTitle);
    assert.equal((await inPage(driver, "return document.activeElement.checked;")).value, false);
    await press(driver, Key.SPACE);
    // The switch moves once the hook is written.
    await waitInPage(driver, "return document.activeElement.checked === true;", "the hook switch to turn on");
  });

  it("Usage: Enter and Space on a legend button show and hide its series", async () => {
    await openRoute(driver, "/usage");
    await tabTo(driver, "button", en.usage.seriesCacheRead);
    const state = `return [document.activeElement.getAttribute("aria-pressed"),
      Number(document.querySelector("#page-usage .chart canvas").dataset.drawn)];`;
    const [pressed, drawn] = (await inPage(driver, state)).value;
    assert.equal(pressed, "false");
    await press(driver, Key.ENTER);
    await waitInPage(driver, `const [p, d] = (() => { ${state} })(); return p === "true" && d > ${drawn};`, "the series to show");
    await press(driver, Key.SPACE);
    await waitInPage(driver, `return document.activeElement.getAttribute("aria-pressed") === "false";`, "the series to hide");
  });

  it("Memory: Enter on Edit opens the notes' text field, which Tab reaches next; Escape closes it", async () => {
    await openRoute(driver, "/memory");
    await tabTo(driver, "button", `✏️ ${en.memory.edit}`);
    await press(driver, Key.ENTER);
    await waitInPage(driver, "return document.querySelector('.memory-textarea') !== null;", "the text field");
    await press(driver, Key.TAB);
    const now = await focused(driver);
    assert.deepEqual([now.role, now.name], ["textbox", en.memory.projectMemory]);
    assert.ok(now.focusVisible && now.ring !== "none", `the text field shows its focus (${now.ring})`);

    // Escape cancels as the Cancel button does, and the focus goes back to the section's button.
    await press(driver, Key.ESCAPE);
    await waitInPage(driver, "return document.querySelector('.memory-textarea') === null;", "the text field to close");
    const back = await focused(driver);
    assert.deepEqual([back.role, back.name], ["button", `✏️ ${en.memory.edit}`]);
  });

  it("Home: Enter on Setup Model opens Models with the focus on its heading, and Tab goes on from there", async () => {
    await openRoute(driver, "/home");
    await tabTo(driver, "button", `⚙️${en.home.setupModel}`);
    await press(driver, Key.ENTER);
    await waitInPage(driver, "return location.pathname === '/models' && document.querySelector('#page-models') !== null;",
      "the Models page");
    const heading = await inPage(driver, "return document.activeElement === document.querySelector('#page-models h1');");
    assert.equal(heading.value, true, "the Models page's heading has the focus");
    await press(driver, Key.TAB);
    const next = await inPage(driver, "return document.activeElement.closest('#page-models') !== null;");
    assert.equal(next.value, true, "Tab goes on within the Models page, not from the sidebar");
  });
});
