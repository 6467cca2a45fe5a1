// A PNG of every route in the light and the dark theme, at the window's 1160 × 800, with a
// realistic history of use in the temporary HOME (see lib/data.mjs). The files go to
// TW_E2E_SCREENSHOTS (build/screenshots by default) as <route>-<theme>.png for a reviewer.
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { By, env, inPage, pngSize, startApp, stopApp, takeScreenshot, waitForHome } from "./lib/app.mjs";
import { writeUsageHistory } from "./lib/data.mjs";
import { tabTo } from "./lib/keyboard.mjs";
import { pageModule } from "./lib/page.mjs";
import { openRoute, ROUTES } from "./lib/pages.mjs";
import { decodePng } from "./lib/png.mjs";
import { chooseLanguage, chooseTheme } from "./lib/settings.mjs";

// The Usage page's chart for every other range (usage-<theme>.png shows the first, "last5hours"),
// saved as usage-<range>-<theme>.png. Each choice waits until the chart is drawn anew from the answer.
const OTHER_RANGES = ["today", "last7days", "thisweek", "thismonth", "alltime"];

async function chooseRange(driver, range) {
  await inPage(driver, `window.chartBefore = document.querySelector("#page-usage .chart canvas");`);
  const select = await driver.findElement(By.css("#usage-range"));
  await select.findElement(By.css(`option[value="${range}"]`)).click();
  await driver.wait(async () => (await inPage(driver, `
    const canvas = document.querySelector("#page-usage .chart canvas[data-drawn]");
    return !window.chartBefore.isConnected && canvas !== null && !document.querySelector("#usage-range").disabled;`)).value,
  60000, `the chart of ${range} was not drawn`);
  await inPage(driver, "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));");
}

// The boxes that draw their soft shadow from gradients. Each is compared with the blurred
// box-shadow of the same colour that it stands for, and with no shadow at all.
const SOFT_SHADOWS = [["/home", ".feature-btn"], ["/usage", ".chart-container"]];
const RESTYLE = `
  document.getElementById("e2e-shadows")?.remove();
  if (args[1]) {
    const style = document.createElement("style");
    style.id = "e2e-shadows";
    style.textContent = args[0] + "::before { display: none !important; }" +
      args[0] + " { box-shadow: " + args[1] + " !important; transition: none !important; }";
    document.head.append(style);
  }
  await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));`;

/**
 * How two pictures differ within 8 px around the boxes, each given as [left, top, right, bottom,
 * corner radius]: the sum of the colour channels' differences, and the largest one. The pixels that
 * the box's own outline crosses are left out: the blurred shadow leaves out the part of them under
 * the box, the gradients behind the box do not.
 */
function difference(a, b, boxes) {
  const found = { sum: 0, largest: 0, at: null };
  for (const [left, top, right, bottom, radius] of boxes) {
    const [cx, cy, hw, hh] = [(left + right) / 2, (top + bottom) / 2, (right - left) / 2, (bottom - top) / 2];
    for (let y = Math.max(0, Math.floor(top) - 8); y < Math.min(a.height, Math.ceil(bottom) + 8); y++) {
      for (let x = Math.max(0, Math.floor(left) - 8); x < Math.min(a.width, Math.ceil(right) + 8); x++) {
        // The signed distance of the pixel's centre from the rounded outline (negative inside).
        const qx = Math.abs(x + 0.5 - cx) - (hw - radius);
        const qy = Math.abs(y + 0.5 - cy) - (hh - radius);
        const distance = Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - radius;
        if (Math.abs(distance) < 0.5) continue;
        for (let c = 0; c < 3; c++) {
          const at = (y * a.width + x) * a.channels + c;
          const by = Math.abs(a.pixels[at] - b.pixels[at]);
          found.sum += by;
          if (by > found.largest) Object.assign(found, { largest: by, at: [x, y] });
        }
      }
    }
  }
  return found;
}

const { default: en } = await pageModule("i18n/locales/en.ts");

// Every translation table, by its code (the file's name); a table's missing keys are English.
const TABLES = Object.fromEntries(await Promise.all(
  readdirSync(new URL("../../ui/src/i18n/locales/", import.meta.url))
    .filter((f) => /^[a-zA-Z-]+\.ts$/.test(f))
    .map(async (f) => [f.slice(0, -3), (await pageModule(`i18n/locales/${f}`)).default]),
));

// The labels that Home's three action buttons show, idle and busy, in the order of the buttons.
const ACTION_LABELS = [["setupModel"], ["launchClaude", "launching"], ["screenshot", "screenshotting"]];

// Keyboard focus on a control of a page, saved as <route>-focus-<theme>.png, for a look at the rings.
const FOCUSED = [
  ["/home", "button", `⚙️${en.home.setupModel}`],
  ["/models", "combobox", en.models.provider],
  ["/usage", "button", en.usage.seriesCacheRead],
  ["/settings", "switch", en.settings.autoUpdateTitle],
];

describe("screenshots", () => {
  let driver;
  before(async () => {
    writeUsageHistory();
    mkdirSync(env.screenshots, { recursive: true });
    driver = await startApp();
    await chooseLanguage(driver, "en");
  });
  after(async () => {
    if (driver) await stopApp(driver);
  });

  for (const theme of ["light", "dark"]) {
    it(`of every route in the ${theme} theme`, async () => {
      await chooseTheme(driver, theme);
      for (const route of ROUTES) {
        await openRoute(driver, route);
        const png = await takeScreenshot(driver);
        assert.deepEqual(pngSize(png), { width: 1160, height: 800 }, route);
        writeFileSync(join(env.screenshots, `${route.slice(1)}-${theme}.png`), png);
      }
      await openRoute(driver, "/usage");
      for (const range of OTHER_RANGES) {
        await chooseRange(driver, range);
        const png = await takeScreenshot(driver);
        assert.deepEqual(pngSize(png), { width: 1160, height: 800 }, range);
        writeFileSync(join(env.screenshots, `usage-${range}-${theme}.png`), png);
      }
      for (const [route, role, name] of FOCUSED) {
        await openRoute(driver, route);
        await tabTo(driver, role, name);
        // The picture is taken from the last frame painted: let the focused look be painted first.
        await inPage(driver, "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));");
        const png = await takeScreenshot(driver);
        writeFileSync(join(env.screenshots, `${route.slice(1)}-focus-${theme}.png`), png);
      }
      if (theme === "light") await driver.get("tidewick://localhost/");
      await waitForHome(driver).catch(() => {});
    });
  }

  for (const theme of ["light", "dark"]) {
    it(`draws the soft shadows of the ${theme} theme as the blurred shadows they stand for`, async (t) => {
      await chooseTheme(driver, theme);
      for (const [route, selector] of SOFT_SHADOWS) {
        await openRoute(driver, route);
        const boxes = (await inPage(driver, `return [...document.querySelectorAll(args[0])].map((e) => {
          const r = e.getBoundingClientRect();
          return [r.left, r.top, r.right, r.bottom, parseFloat(getComputedStyle(e).borderTopLeftRadius)];
        });`, selector)).value;
        assert.ok(boxes.length > 0, `${route} shows no ${selector}`);
        const drawn = decodePng(await takeScreenshot(driver));
        await inPage(driver, RESTYLE, selector, "0 1px 3px var(--soft-shadow-color)");
        const blurred = decodePng(await takeScreenshot(driver));
        await inPage(driver, RESTYLE, selector, "none");
        const bare = decodePng(await takeScreenshot(driver));
        await inPage(driver, RESTYLE, selector, "");
        // Rounding leaves pixels here and there a level apart. A corner of the wrong radius, a
        // shadow hidden behind the page or drawn over the box, differ by more.
        const shadow = difference(blurred, bare, boxes);
        const apart = difference(drawn, blurred, boxes);
        const where = `${selector} on ${route}`;
        t.diagnostic(`${where}: ${(100 * apart.sum / Math.max(1, shadow.sum)).toFixed(1)} % of the shadow apart, ` +
          `at most ${apart.largest} of 255`);
        assert.ok(shadow.sum > 0, `${where}: the blurred shadow draws nothing to compare with`);
        assert.ok(apart.sum <= 0.1 * shadow.sum,
          `${where}: the gradients differ from the blurred shadow by ${apart.sum}, ${(100 * apart.sum / shadow.sum).toFixed(1)} % of its ${shadow.sum}`);
        assert.ok(apart.largest <= 3, `${where}: ${apart.largest} of 255 apart at (${apart.at})`);
      }
    });
  }

  // The buttons share the row in three equal columns, and the third also holds the shortcut's
  // badge: a label too long for its column breaks onto a second line (mid-word in Japanese) and
  // makes the whole row taller. Each label is put into its button in turn and measured there.
  it("keeps every label of Home's action buttons on one line in every language", async () => {
    await openRoute(driver, "/home");
    const labels = Object.entries(TABLES).map(([code, table]) =>
      ACTION_LABELS.map((keys) => keys.map((key) => [`${code} home.${key}`, table.home?.[key] ?? en.home[key]])));
    assert.ok(labels.length >= 9, `only ${labels.length} translation tables found`);
    const measured = await inPage(driver, `
      const buttons = [...document.querySelectorAll("#page-home .core-features .feature-btn")];
      if (buttons.length !== 3) throw new Error(buttons.length + " action buttons");
      const wrapped = [];
      for (const table of args[0]) {
        table.forEach((states, i) => {
          const text = [...buttons[i].childNodes].find((n) => n.nodeType === Node.TEXT_NODE);
          const shown = text.textContent;
          for (const [name, label] of states) {
            text.textContent = label;
            const range = document.createRange();
            range.selectNodeContents(text);
            const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
            if (lines.size !== 1) wrapped.push(name + ": " + JSON.stringify(label) + " on " + lines.size + " lines");
          }
          text.textContent = shown;
        });
      }
      return wrapped;`, labels);
    assert.ok(measured.ok, measured.error);
    assert.deepEqual(measured.value, []);
  });
});
