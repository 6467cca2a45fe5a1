// A PNG of every route in the light and the dark theme, at the window's 1160 × 800, with a
// realistic history of use in the temporary HOME (see lib/data.mjs). The files go to
// TW_E2E_SCREENSHOTS (build/screenshots by default) as <route>-<theme>.png for a reviewer.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { By, env, inPage, pngSize, startApp, stopApp, takeScreenshot, waitForHome } from "./lib/app.mjs";
import { writeUsageHistory } from "./lib/data.mjs";
import { tabTo } from "./lib/keyboard.mjs";
import { pageModule } from "./lib/page.mjs";
import { openRoute, ROUTES } from "./lib/pages.mjs";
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

const { default: en } = await pageModule("i18n/locales/en.ts");

// Keyboard focus on a control of a page, saved as <route>-focus-<theme>.png, for a look at the rings.
const FOCUSED = [
  ["/home", "button", `⚙️${en.home.setupModel}`],
  ["/models", "combobox", en.models.provider],
  ["/usage", "button", "缓存读取 token"],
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
});
