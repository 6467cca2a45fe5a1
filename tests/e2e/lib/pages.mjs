// Opening every route of the page the way a user does, and waiting until it shows its data.
import { setTimeout as sleep } from "node:timers/promises";

import { By, clickNav, inPage, until } from "./app.mjs";

export const ROUTES = ["/home", "/models", "/usage", "/notifications", "/settings", "/memory"];

/** Waits until the page of `route` shows what it shows once its data is in (within seconds). */
export async function settle(driver, route) {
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
  if (route === "/models") {
    // The router's status row shows once its check has answered.
    await driver.wait(until.elementLocated(By.css("#page-models .ccr-status")), 30000,
      "the Models page did not show the router's status");
  }
  // Fonts, the heatmap and the chart draw after the data arrives.
  await inPage(driver, "await document.fonts.ready; await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));");
  await sleep(600);
}

/** Opens `route` through its sidebar link (the Memory page by its address: it has none) and settles. */
export async function openRoute(driver, route) {
  if (route === "/memory") {
    // No sidebar link leads here: the address is opened directly.
    await driver.get("tidewick://localhost/memory");
  } else {
    await clickNav(driver, route);
  }
  await settle(driver, route);
}
