// The page's figures in the real window, over a few months of realistic transcripts:
//  - the Usage page: how long a change of range takes until the chart shows the new points, for
//    "alltime" and "today", with the native side answering from its cache (after a first fetch of
//    each range). Measured inside the page: from the change of the drop-down, and from the moment
//    the report arrived (the page's performance mark), to the end of the frame that shows the
//    newly drawn chart.
//  - the Home page left open (10 s poll of today's figures, the heatmap's timers): the memory of
//    the web process (the WebKitWebProcess below our program) before and after. BENCH_HOME_MINUTES
//    sets how long (10 minutes by default).
//  - a heavy user's visits (50 MB of transcripts written today, read by the real ccusage when it
//    is installed): the memory of the web process after start, after one visit of every page
//    (every range of the Usage page looked at) and after three, each time back on Home.
//    BENCH_HEAVY_MB sets the size of today's transcripts (50 by default).
// BENCH_PAGE_ONLY=ranges|home|heavy runs one of the three parts alone.
// Run by bench_page through tests/e2e/run.sh, which provides the display, the bus and the HOME.
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { clickNav, env, inPage, programPids, startApp, stopApp } from "../../tests/e2e/lib/app.mjs";
import { writeUsageHistory } from "../../tests/e2e/lib/data.mjs";

const CHANGES = 20;
const HOME_MINUTES = Number(process.env.BENCH_HOME_MINUTES ?? 10);
const REPORT_MARK = "usage-report-received"; // set by the Usage page when a report arrives
const HEAVY_MB = Number(process.env.BENCH_HEAVY_MB ?? 50);
const PAGES = ["/home", "/models", "/usage", "/notifications", "/settings"];
const RANGES = ["last5hours", "today", "last7days", "thisweek", "thismonth", "alltime"];

// One change of range, timed in the page. Resolves once the frame with the new chart is rendered.
const CHANGE = `
  const range = args[0];
  const box = document.querySelector("#page-usage .chart");
  const select = document.querySelector("#usage-range");
  const before = box.querySelector("canvas");
  performance.clearMarks(${JSON.stringify(REPORT_MARK)});
  const drawn = new Promise((resolve) => {
    const observer = new MutationObserver(() => {
      const canvas = box.querySelector("canvas[data-drawn]");
      if (canvas && canvas !== before) {
        observer.disconnect();
        resolve();
      }
    });
    observer.observe(box, { subtree: true, childList: true, attributes: true });
  });
  const start = performance.now();
  select.value = range;
  select.dispatchEvent(new Event("change", { bubbles: true }));
  await drawn;
  const drawnAt = performance.now();
  // The next animation frame, then the end of that frame's rendering.
  await new Promise((resolve) => requestAnimationFrame(() => {
    const channel = new MessageChannel();
    channel.port1.onmessage = resolve;
    channel.port2.postMessage(null);
  }));
  const shown = performance.now();
  const answered = performance.getEntriesByName(${JSON.stringify(REPORT_MARK)}, "mark").at(-1);
  if (select.value !== range) throw new Error("the drop-down did not take " + range);
  if (!answered) throw new Error("no report arrived for " + range);
  return { total: shown - start, afterAnswer: shown - answered.startTime, drawing: drawnAt - answered.startTime };`;

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const f = (v) => `${v.toFixed(1)} ms`;
  return `median ${f(quantile(sorted, 0.5))}, p90 ${f(quantile(sorted, 0.9))}, max ${f(sorted.at(-1))}`;
}

async function rangeChanges(driver) {
  await clickNav(driver, "/usage");
  await driver.wait(async () => (await inPage(driver,
    `return !!document.querySelector("#page-usage .chart canvas[data-drawn]") && !document.querySelector("#usage-range").disabled;`)).value,
  60000, "the Usage page did not draw its first chart");
  // A first fetch of each range fills the native side's cache.
  for (const range of ["alltime", "today"]) {
    const r = await inPage(driver, CHANGE, range);
    if (!r.ok) throw new Error(r.error);
  }
  const times = { alltime: [], today: [] };
  for (let i = 0; i < CHANGES; i++) {
    for (const range of ["alltime", "today"]) {
      const r = await inPage(driver, CHANGE, range);
      if (!r.ok) throw new Error(r.error);
      times[range].push(r.value);
    }
  }
  console.log(`Usage page, change of range until the frame with the new chart (${CHANGES} changes each, answers from the native cache):`);
  for (const [range, t] of Object.entries(times)) {
    const column = (key) => summary(t.map((r) => r[key]));
    console.log(`  ${range}`);
    console.log(`    from the answer to the frame: ${column("afterAnswer")}  (goal: under 50 ms)`);
    console.log(`      of it, the page's work up to the drawn chart: ${column("drawing")}`);
    console.log(`    from the change to the frame: ${column("total")}`);
  }
  // What the engine needs for a frame in which nothing changed, for comparison.
  const idle = await inPage(driver, `
    const times = [];
    for (let i = 0; i < ${CHANGES}; i++) {
      const start = performance.now();
      await new Promise((resolve) => requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = resolve;
        channel.port2.postMessage(null);
      }));
      times.push(performance.now() - start);
    }
    return times;`);
  console.log(`  an unchanged frame, for comparison: ${summary(idle.value)}`);
}

// The web process of our program: a WebKitWebProcess among its descendants.
function webProcess() {
  const children = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "latin1");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      children.set(ppid, [...(children.get(ppid) ?? []), Number(entry)]);
    } catch {
      // gone meanwhile
    }
  }
  const found = [];
  const walk = (pid) => {
    for (const child of children.get(pid) ?? []) {
      try {
        const exe = readFileSync(`/proc/${child}/cmdline`, "latin1").split("\0")[0];
        if (exe.endsWith("/WebKitWebProcess") || exe === "WebKitWebProcess") found.push(child);
      } catch {
        // gone meanwhile
      }
      walk(child);
    }
  };
  for (const pid of programPids()) walk(pid);
  if (found.length !== 1) throw new Error(`expected one web process, found ${found.length}`);
  return found[0];
}

// VmRSS and RssAnon of a process, in kB.
function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "latin1");
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(status)[1]);
  return { rss: field("VmRSS"), anon: field("RssAnon") };
}

async function homeMemory(driver) {
  // The first polls and the heatmap's first fetch settle before the first reading.
  await sleep(20_000);
  const pid = webProcess();
  const before = memory(pid);
  const samples = [before.rss];
  const end = Date.now() + HOME_MINUTES * 60_000;
  while (Date.now() < end) {
    await sleep(Math.min(60_000, Math.max(0, end - Date.now())));
    samples.push(memory(pid).rss);
  }
  const after = memory(pid);
  const mb = (kb) => `${(kb / 1024).toFixed(1)} MB`;
  const growth = (a, b) => `${b >= a ? "+" : "-"}${mb(Math.abs(b - a))}`;
  const home = await inPage(driver, "return location.pathname;");
  console.log(`Home page (${home.value}) open for ${HOME_MINUTES} min, web process ${pid}:`);
  console.log(`  resident ${mb(before.rss)} -> ${mb(after.rss)} (${growth(before.rss, after.rss)}; goal: under 5 MB of growth)`);
  console.log(`  of it anonymous ${mb(before.anon)} -> ${mb(after.anon)} (${growth(before.anon, after.anon)})`);
  console.log(`  resident each minute: ${samples.map((kb) => (kb / 1024).toFixed(1)).join(" ")} MB`);
}

// A heavy day: sessions written today whose lines carry large tool results, as long agentic
// sessions do, HEAVY_MB megabytes in all, beside the ordinary history.
function writeHeavyToday(now = new Date()) {
  const dir = join(env.home, ".claude", "projects", "heavy-monorepo");
  mkdirSync(dir, { recursive: true });
  const output = "x".repeat(20_000);
  const target = HEAVY_MB * 1024 * 1024;
  let written = 0;
  for (let file = 0; written < target; file++) {
    const session = `9a${String(file).padStart(6, "0")}-1d2c-4e5f-8a9b-000000000000`;
    const lines = [];
    for (let turn = 0; turn < 200 && written < target; turn++) {
      const at = new Date(Math.max(new Date(now).setHours(0, 0, 1, 0), now.getTime() - (file * 200 + turn) * 1000));
      const id = `h${file}-${turn}`;
      const user = JSON.stringify({
        parentUuid: `a-${id}`, isSidechain: false, userType: "external", cwd: "/home/dev/monorepo", sessionId: session,
        version: "1.0.62", type: "user", uuid: `u-${id}`, timestamp: at.toISOString(),
        message: { role: "user", content: [{ type: "tool_result", tool_use_id: `toolu_${id}`, content: output }] },
      });
      const assistant = JSON.stringify({
        parentUuid: `u-${id}`, isSidechain: false, userType: "external", cwd: "/home/dev/monorepo", sessionId: session,
        version: "1.0.62", type: "assistant", uuid: `a2-${id}`, timestamp: at.toISOString(), requestId: `req_${id}`,
        message: {
          id: `msg_${id}`, type: "message", role: "assistant", model: "claude-sonnet-4-20250514",
          content: [{ type: "text", text: "Read the file and ran the build." }], stop_reason: "end_turn",
          usage: { input_tokens: 40, cache_creation_input_tokens: 5200, cache_read_input_tokens: 48000, output_tokens: 600 },
        },
      });
      lines.push(user, assistant);
      written += user.length + assistant.length + 2;
    }
    writeFileSync(join(dir, `${session}.jsonl`), `${lines.join("\n")}\n`);
  }
  return written;
}

// Waits until the current page has settled: its element is there, and on the Usage page the
// report's chart is drawn and the range can be changed again. The page itself waits (one script
// run per step): a driver polling with a script run every few milliseconds for the many seconds
// that ccusage takes over a heavy history would itself leave memory behind in the web process.
async function pageSettled(driver, path, condition) {
  const ready = condition ?? (path === "/usage"
    ? `!!document.querySelector("#page-usage .chart canvas[data-drawn]") && !document.querySelector("#usage-range").disabled`
    : `!!document.querySelector(${JSON.stringify(`main.content #page-${path.slice(1)}`)})`);
  for (let attempt = 1; ; attempt++) {
    try {
      const r = await inPage(driver, `while (!(${ready})) await new Promise((r) => setTimeout(r, 100));`);
      if (!r.ok) throw new Error(`${path} did not settle: ${r.error}`);
      return;
    } catch (error) {
      // On a busy machine the driver now and then ends a long script run with an error without
      // text; the page is asked again.
      if (attempt >= 5 || !(error instanceof Error) || error.name !== "WebDriverError" || error.message) throw error;
      await sleep(1000);
    }
  }
}

// One visit of every page in the sidebar's order, every range of the Usage page, then Home again.
async function visitEveryPage(driver) {
  for (const path of [...PAGES.slice(1), "/home"]) {
    await clickNav(driver, path);
    await pageSettled(driver, path);
    if (path === "/usage") {
      for (const range of RANGES.slice(1)) {
        await inPage(driver, `const select = document.querySelector("#usage-range");
          select.value = args[0];
          select.dispatchEvent(new Event("change", { bubbles: true }));`, range);
        await pageSettled(driver, path);
      }
    }
    await sleep(500);
  }
}

async function heavyVisits() {
  const bytes = writeHeavyToday();
  const driver = await startApp();
  // ccusage over a heavy history takes many seconds: the page's waits may last that long.
  await driver.manage().setTimeouts({ script: 600_000 });
  try {
    const settle = async () => {
      // Home's figures and heatmap are in, and the engine has had time for its own clean-up timers.
      await pageSettled(driver, "/home", `document.querySelectorAll("#page-home .heatmap-cell").length >= 300`);
      await sleep(10_000);
      return memory(webProcess());
    };
    const mb = (kb) => `${(kb / 1024).toFixed(1)} MiB`;
    const started = await settle();
    await visitEveryPage(driver);
    const once = await settle();
    await visitEveryPage(driver);
    await visitEveryPage(driver);
    const thrice = await settle();
    const growth = (m) => `${m.rss >= started.rss ? "+" : "-"}${mb(Math.abs(m.rss - started.rss))}`;
    const source = env.ccusage ? "the real ccusage" : "a computed ccusage report";
    console.log(`Heavy user (${(bytes / 1048576).toFixed(0)} MB of transcripts written today, ${source}): the web process's memory on Home,`);
    console.log(`10 s after each step (resident, of it anonymous):`);
    console.log(`  after start:                       ${mb(started.rss)} (${mb(started.anon)})`);
    console.log(`  after one visit of every page:     ${mb(once.rss)} (${mb(once.anon)}), ${growth(once)}`);
    console.log(`  after three visits of every page:  ${mb(thrice.rss)} (${mb(thrice.anon)}), ${growth(thrice)} (goal: within 40 MiB of the start)`);
  } finally {
    await stopApp(driver);
  }
}

const only = process.env.BENCH_PAGE_ONLY ?? "";
writeUsageHistory();
let driver = only && only !== "ranges" && only !== "home" ? null : await startApp();
try {
  if (!only || only === "ranges") await rangeChanges(driver);
  if (!only || only === "home") {
    // A fresh window for the memory run, on the Home page where it starts.
    await stopApp(driver);
    driver = null;
    driver = await startApp();
    await homeMemory(driver);
  }
} finally {
  if (driver) await stopApp(driver);
}
if (!only || only === "heavy") await heavyVisits();
