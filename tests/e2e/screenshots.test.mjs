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
      for (const c of cards) if (!["", "0", "-", "…"].includes((await c.getText()).trim())) return true;
      return false;
    }, 30000, `${route} shows no usage figures`);
    // The heatmap draws its squares once the year's figures have arrived.
    await driver.wait(until.elementLocated(By.css(".heatmap-grid .heatmap-cell")), 30000,
      `${route} shows no heatmap`);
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
      if (theme === "light") await driver.get("tidewick://localhost/");
      await waitForHome(driver).catch(() => {});
    });
  }
});
