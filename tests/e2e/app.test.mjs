// The real application, started by WebKitWebDriver, driven like a user: the first route, the
// sidebar, the theme and the language, local storage across a restart, and the API key in the
// real Secret Service (gnome-keyring on the run's private bus).
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, it } from "node:test";

import { Builder } from "selenium-webdriver";

import {
  By, capabilities, clickNav, env, inPage, invoke, killProgram, navLabels, restartApp, startApp,
  stopApp, waitForProgramExit,
} from "./lib/app.mjs";
import { chooseLanguage, chooseTheme } from "./lib/settings.mjs";

const ROUTES = ["/home", "/models", "/usage", "/notifications", "/settings"];

// Every regular file under dir whose bytes contain needle.
function filesContaining(dir, needle) {
  const hits = [];
  const walk = (d) => {
    let entries;
    try {
      entries = readdirSync(d, { withFileTypes: true });
    } catch {
      return;
    }
    for (const e of entries) {
      const p = join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile()) {
        try {
          if (readFileSync(p).includes(needle)) hits.push(p);
        } catch {
          // unreadable sockets and the like
        }
      }
    }
  };
  walk(dir);
  return hits;
}

describe("the application", () => {
  let driver;
  before(async () => {
    driver = await startApp();
  });
  after(async () => {
    if (driver) await stopApp(driver);
  });

  it("opens at / and lands on the Home route without a history entry for /", async () => {
    const state = await inPage(driver, "return {path: location.pathname, length: history.length};");
    assert.deepEqual(state.value, { path: "/home", length: 1 });
    const active = await driver.findElements(By.css("aside.sidebar a.nav-item.active"));
    assert.equal(active.length, 1);
    assert.equal(await active[0].getAttribute("href"), "tidewick://localhost/home");
    assert.equal(await driver.findElement(By.css("aside.sidebar .sidebar-header h2")).getText(), "Tidewick");
  });

  it("goes to every page through the sidebar links", async () => {
    for (const path of [...ROUTES.slice(1), "/home"]) {
      await clickNav(driver, path);
      const active = await driver.findElements(By.css("aside.sidebar a.nav-item.active"));
      assert.equal(active.length, 1, path);
      assert.equal(await active[0].getAttribute("href"), `tidewick://localhost${path}`);
    }
    // Back goes to the previous page, as in a browser.
    await driver.navigate().back();
    await driver.wait(async () => (await driver.getCurrentUrl()).endsWith("/settings"), 5000);
  });

  it("changes its colours with the theme", async () => {
    const colours = async () =>
      (await inPage(driver, `const s = getComputedStyle(document.querySelector('.sidebar'));
        return {theme: document.documentElement.getAttribute('data-theme'), sidebar: s.backgroundColor,
                text: getComputedStyle(document.body).color};`)).value;
    await chooseTheme(driver, "light");
    const light = await colours();
    await chooseTheme(driver, "dark");
    const dark = await colours();
    assert.equal(light.theme, "light");
    assert.equal(dark.theme, "dark");
    assert.notEqual(dark.sidebar, light.sidebar);
    assert.notEqual(dark.text, light.text);
  });

  it("changes its texts with the language", async () => {
    assert.deepEqual(await navLabels(driver), ["Home", "Models", "Usage", "Notifications", "Settings"]);
    await chooseLanguage(driver, "fr");
    await driver.wait(async () => (await navLabels(driver))[0] === "Accueil", 5000);
    assert.deepEqual(await navLabels(driver), ["Accueil", "Modèles", "Utilisation", "Notifications", "Paramètres"]);
    await chooseLanguage(driver, "en");
    await driver.wait(async () => (await navLabels(driver))[0] === "Home", 5000);
  });

  it("keeps local storage across a restart", async () => {
    await chooseTheme(driver, "dark");
    await inPage(driver, "localStorage.setItem('e2e-marker', 'kept');");
    const stored = (await inPage(driver, "return {...localStorage};")).value;
    driver = await restartApp(driver);
    const again = (await inPage(driver, "return {...localStorage};")).value;
    assert.equal(again["e2e-marker"], "kept");
    assert.equal(again.theme, "dark");
    assert.deepEqual(JSON.parse(again.appSettings), JSON.parse(stored.appSettings));
    const attribute = await inPage(driver, "return document.documentElement.getAttribute('data-theme');");
    assert.equal(attribute.value, "dark");
  });

  it("keeps the API key in the Secret Service only", async () => {
    const key = `sk-or-v1-e2e-${Date.now().toString(36)}-secret`;
    // FOLLOW-UP (once the Models page with its key field is on main): type the key into the
    // field and use a model, instead of handing it to the key store through the page's bridge.
    const set = await invoke(driver, "keystore|set", { key });
    assert.deepEqual(set, { ok: true, value: null });
    driver = await restartApp(driver);
    const got = await invoke(driver, "keystore|get");
    assert.deepEqual(got, { ok: true, value: key });
    // The Models page shows the stored key in its field (once that page has the field).
    await clickNav(driver, "/models");
    const field = await driver.findElements(By.css("#api-key"));
    if (field.length > 0) {
      await driver.wait(async () => (await field[0].getAttribute("value")) === key, 5000,
        "the Models page does not show the stored key");
    }
    const storage = (await inPage(driver, "return JSON.stringify({...localStorage});")).value;
    assert.ok(!storage.includes(key), "the key is in local storage");
    assert.ok(!storage.includes("apiKey"), `local storage holds an apiKey field: ${storage}`);
    // Nowhere under HOME in the clear: not in the web view's data directory, the logs, the
    // keyring's own (encrypted) file, or anything else.
    assert.deepEqual(filesContaining(env.home, key), []);
    // Removing it leaves nothing behind.
    assert.deepEqual(await invoke(driver, "keystore|delete"), { ok: true, value: null });
    assert.deepEqual(await invoke(driver, "keystore|get"), { ok: true, value: "" });
  });
});

describe("automation", () => {
  it("is refused when the program was started without the automation flag", async () => {
    // The driver starts the program, which opens its window but never lets a session in.
    const attempt = new Builder().usingServer(env.driverUrl).withCapabilities(capabilities([])).build();
    const outcome = await Promise.race([
      attempt.then(async (d) => {
        await d.quit().catch(() => {});
        return "a session was created";
      }, () => "refused"),
      sleep(20000).then(() => "refused"),
    ]);
    assert.equal(outcome, "refused");
    killProgram();
    await waitForProgramExit();
  });
});
