// A PNG of every route in the light and the dark theme, at the window's 1160 × 800, with a
// realistic history of use in the temporary HOME (see lib/data.mjs). The files go to
// TW_E2E_SCREENSHOTS (build/screenshots by default) as <route>-<theme>.png for a reviewer.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, it } from "node:test";

import { By, clickNav, env, inPage, pngSize, startApp, stopApp, until, waitForHome } from "./lib/app.mjs";
import { writeUsageHistory } from "./lib/data.mjs";
import { chooseLanguage, chooseTheme } from "./lib/settings.mjs";

const ROUTES = ["/home", "/models", "/usage", "/notifications", "/settings", "/memory"];

// What each page shows once its data is in (the polls answer within a few seconds).
async function settle(driver, route) {
  await driver.wait(until.elementLocated(By.css(`main.content #page-${route.slice(1)}`)), 10000);
  if (route === "/home" || route === "/usage") {
    await driver.wait(async () => {
      const cards = await driver.findElements(By.css(".stat-card .stat-value, .stat-value"));
      for (const c of cards) if (!["", "0", "-", "…", "..."].includes((await c.getText()).trim())) return true;
      return false;
    }, 30000, `${route} shows no usage figures`);
    // The heatmap draws its squares once the year's figures have arrived.
    await driver.wait(until.elementLocated(By.css(".heatmap-grid .heatmap-cell")), 30000,
      `${route} shows no heatmap`);
  }
  if (route === "/usage") {
    // The chart marks its canvas once it has drawn the answer's points.
    await driver.wait(until.elementLocated(By.css("#page-usage .chart canvas[data-drawn]")), 30000,
      "the Usage page shows no chart");
  }
  // Fonts, the heatmap and the chart draw after the data arrives.
  await inPage(driver, "await document.fonts.ready; await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));");
  await sleep(600);
}

async function go(driver, route) {
  if (route === "/memory") {
    // No sidebar link leads here: the address is opened directly.
    await driver.get("tidewick://localhost/memory");
  } else {
    await clickNav(driver, route);
  }
  await settle(driver, route);
}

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
        await go(driver, route);
        const png = Buffer.from(await driver.takeScreenshot(), "base64");
        assert.deepEqual(pngSize(png), { width: 1160, height: 800 }, route);
        writeFileSync(join(env.screenshots, `${route.slice(1)}-${theme}.png`), png);
      }
      await go(driver, "/usage");
      for (const range of OTHER_RANGES) {
        await chooseRange(driver, range);
        const png = Buffer.from(await driver.takeScreenshot(), "base64");
        assert.deepEqual(pngSize(png), { width: 1160, height: 800 }, range);
        writeFileSync(join(env.screenshots, `usage-${range}-${theme}.png`), png);
      }
      if (theme === "light") await driver.get("tidewick://localhost/");
      await waitForHome(driver).catch(() => {});
    });
  }
});
