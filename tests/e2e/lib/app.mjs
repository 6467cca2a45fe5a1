// Starting, driving and stopping the real application through WebKitWebDriver. run.sh has set up
// the surroundings (display, session bus with the Secret Service, temporary HOME, the driver) and
// passes them in TW_E2E_* variables.
import { readdirSync, readFileSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";

import { Builder, By, Capabilities, until } from "selenium-webdriver";

export { By, until };

export const env = {
  driverUrl: required("TW_E2E_DRIVER_URL"),
  binary: required("TW_E2E_BINARY"),
  home: required("TW_E2E_HOME"),
  driverPid: Number(required("TW_E2E_DRIVER_PID")),
  screenshots: process.env.TW_E2E_SCREENSHOTS ?? "",
  ccusage: process.env.TW_E2E_CCUSAGE ?? "",
};

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the end-to-end tests through tests/e2e/run.sh`);
  return value;
}

/** The capabilities that make the driver start our program; `args` are its arguments. */
export function capabilities(args = ["--automation"]) {
  const caps = new Capabilities();
  caps.set("browserName", "tidewick");
  caps.set("webkitgtk:browserOptions", { binary: env.binary, args });
  return caps;
}

// The processes of our program that this run's driver started (its children running our binary).
export function programPids() {
  const pids = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "latin1");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid !== env.driverPid) continue;
      const exe = readFileSync(`/proc/${entry}/cmdline`, "latin1").split("\0")[0];
      if (exe === env.binary) pids.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return pids;
}

/** Waits until no process of our program runs any more (after a session ended). */
export async function waitForProgramExit(timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  while (programPids().length > 0) {
    if (Date.now() > deadline) throw new Error(`the program did not end: pids ${programPids().join(", ")}`);
    await sleep(50);
  }
}

/** Ends the program's processes that this run's driver started (when no session can end them). */
export function killProgram() {
  for (const pid of programPids()) {
    try {
      process.kill(pid, "SIGTERM");
    } catch {
      // already gone
    }
  }
}

/** Starts the program under the driver and waits for the Home route with the sidebar. */
export async function startApp() {
  const driver = await new Builder().usingServer(env.driverUrl).withCapabilities(capabilities()).build();
  await waitForHome(driver);
  return driver;
}

/** Ends the driver's session, which closes the window and so ends the program. */
export async function stopApp(driver) {
  await driver.quit();
  await waitForProgramExit();
}

export async function restartApp(driver) {
  await stopApp(driver);
  return startApp();
}

export async function waitForHome(driver) {
  await driver.wait(async () => (await driver.getCurrentUrl()) === "tidewick://localhost/home", 20000,
    "the page did not reach /home");
  await driver.wait(until.elementLocated(By.css("aside.sidebar a.nav-item")), 20000);
  await driver.wait(until.elementLocated(By.css("main.content #page-home")), 20000);
}

/** Clicks the sidebar link of `path` and waits for its page. */
export async function clickNav(driver, path) {
  const link = await driver.findElement(By.css(`aside.sidebar a.nav-item[href="${path}"]`));
  await link.click();
  await driver.wait(async () => (await driver.getCurrentUrl()) === `tidewick://localhost${path}`, 10000,
    `the sidebar did not go to ${path}`);
  await driver.wait(until.elementLocated(By.css(`main.content #page-${path.slice(1)}`)), 10000);
}

/** The labels of the sidebar, in order. */
export async function navLabels(driver) {
  const labels = await driver.findElements(By.css("aside.sidebar .nav-label"));
  return Promise.all(labels.map((l) => l.getText()));
}

/** Runs an async function body in the page and returns its value. */
export function inPage(driver, body, ...args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const args = Array.from(arguments).slice(0, -1);
     (async (...args) => { ${body} })(...args).then(
       (v) => done({ ok: true, value: v === undefined ? null : v }),
       (e) => done({ ok: false, error: typeof e === "string" ? e : String(e && e.message || e) }));`,
    ...args,
  );
}

/** Calls a native operation through the page's IPC bridge. */
export async function invoke(driver, cmd, args = {}) {
  return inPage(driver, "return window.__TIDEWICK__.invoke(args[0], args[1]);", cmd, args);
}

// The web view paints without accelerated compositing, and the driver's screenshot waits for the
// next frame that the web process paints before it draws the view: a page where nothing changes
// paints none, and the screenshot would never return. While it is pending, a 1 × 1 element kept in
// a corner of the page changes between two fully transparent colours every 20 ms, so a frame is
// painted that looks exactly like the page; the element goes once the picture is taken.
const REPAINT_START = `
  const dot = document.createElement("div");
  dot.id = "tw-e2e-repaint";
  dot.setAttribute("aria-hidden", "true");
  dot.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;background:#00000000";
  document.body.appendChild(dot);
  let odd = false;
  window.__twE2eRepaint = setInterval(() => {
    odd = !odd;
    dot.style.background = odd ? "#ffffff00" : "#00000000";
  }, 20);`;
const REPAINT_STOP = `
  clearInterval(window.__twE2eRepaint);
  document.getElementById("tw-e2e-repaint")?.remove();`;

/** A PNG of the web view as it is now (its size is the view's, 1160 × 800). */
export async function takeScreenshot(driver, timeoutMs = 30000) {
  await inPage(driver, REPAINT_START);
  let timer;
  const picture = await Promise.race([
    driver.takeScreenshot(),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`the driver's screenshot did not return within ${timeoutMs} ms`)),
        timeoutMs);
    }),
  ]).finally(() => clearTimeout(timer));
  // Only after an answer: a driver still waiting for the picture would not run the script.
  await inPage(driver, REPAINT_STOP);
  return Buffer.from(picture, "base64");
}

export function pngSize(buffer) {
  // The IHDR chunk follows the 8-byte signature: width and height as big-endian 32-bit numbers.
  return { width: buffer.readUInt32BE(16), height: buffer.readUInt32BE(20) };
}
