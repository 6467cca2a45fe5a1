// The page's figures in the real window, over a few months of realistic transcripts:
//  - the Usage page: how long a change of range takes until the chart shows the new points, for
//    "alltime" and "today", with the native side answering from its cache (after a first fetch of
//    each range). Measured inside the page: from the change of the drop-down, and from the moment
//    the report arrived (the page's performance mark), to the end of the frame that shows the
//    newly drawn chart.
//  - the Home page left open (10 s poll of today's figures, the heatmap's timers): the memory of
//    the web process (the WebKitWebProcess below our program) before and after. BENCH_HOME_MINUTES
//    sets how long (10 minutes by default).
// Run by bench_page through tests/e2e/run.sh, which provides the display, the bus and the HOME.
import { readdirSync, readFileSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";

import { clickNav, inPage, programPids, startApp, stopApp } from "../../tests/e2e/lib/app.mjs";
import { writeUsageHistory } from "../../tests/e2e/lib/data.mjs";

const CHANGES = 20;
const HOME_MINUTES = Number(process.env.BENCH_HOME_MINUTES ?? 10);
const REPORT_MARK = "usage-report-received"; // set by the Usage page when a report arrives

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

writeUsageHistory();
let driver = await startApp();
try {
  await rangeChanges(driver);
  // A fresh window for the memory run, on the Home page where it starts.
  await stopApp(driver);
  driver = null;
  driver = await startApp();
  await homeMemory(driver);
} finally {
  if (driver) await stopApp(driver);
}
