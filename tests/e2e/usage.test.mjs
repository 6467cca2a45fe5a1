// The usage views in the real window: the Home page's cards and heatmap and the Usage page's range
// switch, over a few months of transcripts written into the temporary HOME (lib/data.mjs) and read
// by the program through the real ccusage when it is installed in the build tree. What each view
// must show is worked out here from the transcript files themselves.
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { By, clickNav, env, inPage, startApp, stopApp } from "./lib/app.mjs";
import { writeUsageHistory } from "./lib/data.mjs";
import { pageModule } from "./lib/page.mjs";

const { formatNumber } = await pageModule("utils/format.ts");

const pad = (n) => String(n).padStart(2, "0");
const dayOf = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const addDays = (d, n) => new Date(d.getFullYear(), d.getMonth(), d.getDate() + n);
const monthDay = (date) => `${Number(date.slice(5, 7))}/${Number(date.slice(8, 10))}`;

// Every assistant reply with its usage, read back from the transcripts under ~/.claude/projects.
function readTranscripts() {
  const entries = [];
  const projects = join(env.home, ".claude", "projects");
  for (const project of readdirSync(projects)) {
    for (const file of readdirSync(join(projects, project))) {
      for (const line of readFileSync(join(projects, project, file), "utf8").split("\n")) {
        if (!line) continue;
        const record = JSON.parse(line);
        const usage = record.message?.usage;
        if (record.type !== "assistant" || !usage) continue;
        entries.push({
          at: new Date(record.timestamp),
          input: usage.input_tokens,
          output: usage.output_tokens,
          read: usage.cache_read_input_tokens,
        });
      }
    }
  }
  return entries;
}

function sum(entries) {
  return entries.reduce((s, e) => ({ input: s.input + e.input, output: s.output + e.output, read: s.read + e.read }),
    { input: 0, output: 0, read: 0 });
}

// A chart as the canvas describes it: labels, then input, output and cache-read values.
function chart(points) {
  return {
    labels: points.map((p) => p.label),
    values: [points.map((p) => p.input), points.map((p) => p.output), points.map((p) => p.read)],
  };
}

// The days with use from `first` on (YYYY-MM-DD), each with its sums.
function days(entries, first = "") {
  const byDay = new Map();
  for (const e of entries) {
    const day = dayOf(e.at);
    if (day >= first) byDay.set(day, [...(byDay.get(day) ?? []), e]);
  }
  return [...byDay.keys()].sort().map((day) => ({ day, ...sum(byDay.get(day)) }));
}

// What the chart and the cards of each range must show at `now`.
function expectedRanges(entries, now) {
  const today = dayOf(now);
  const ranges = {};

  const hours = [];
  for (let h = 0; h <= now.getHours(); h++) {
    const inHour = entries.filter((e) => dayOf(e.at) === today && e.at.getHours() === h);
    hours.push({ label: `${pad(h)}:00`, ...sum(inHour) });
  }
  ranges.today = hours;

  // Ten half hours ending with the half hour now runs in.
  const end = new Date(now);
  if (end.getMinutes() % 30 !== 0 || end.getSeconds() !== 0 || end.getMilliseconds() !== 0) {
    end.setMinutes(end.getMinutes() - (end.getMinutes() % 30) + 30, 0, 0);
  }
  const halves = [];
  for (let i = 10; i > 0; i--) {
    const from = new Date(end.getTime() - i * 30 * 60_000);
    const to = new Date(from.getTime() + 30 * 60_000);
    const inHalf = entries.filter((e) => e.at >= from && e.at < to);
    halves.push({ label: `${pad(from.getHours())}:${pad(from.getMinutes())}`, ...sum(inHalf) });
  }
  ranges.last5hours = halves;

  const daily = (first) => days(entries, dayOf(first)).map((d) => ({ label: monthDay(d.day), ...d }));
  ranges.last7days = daily(addDays(now, -6));
  ranges.thisweek = daily(addDays(now, -((now.getDay() + 6) % 7)));
  ranges.thismonth = daily(new Date(now.getFullYear(), now.getMonth(), 1));

  // All days in four runs of equal length (the last may be shorter).
  const all = days(entries);
  const size = Math.ceil(all.length / 4);
  ranges.alltime = [];
  for (let start = 0; start < all.length; start += size) {
    const run = all.slice(start, start + size);
    ranges.alltime.push({ label: `${monthDay(run[0].day)}-${monthDay(run.at(-1).day)}`, ...sum(run) });
  }
  return ranges;
}

// The heatmap's level of a day's input + output + cache-read tokens.
const LEVEL_BOUNDS = [
  [0, 0],
  [10_000, 1],
  [20_000, 2],
  [100_000, 3],
];
function level(tokens) {
  for (const [bound, l] of LEVEL_BOUNDS) if (tokens <= bound) return l;
  return 4;
}

// Whether the element has left the page (the driver's own staleness check misses it here).
async function removed(driver, element) {
  try {
    return !(await inPage(driver, "return args[0].isConnected;", element)).value;
  } catch (error) {
    if (error.name === "StaleElementReferenceError") return true;
    throw error;
  }
}

async function cardValues(driver, page) {
  const cards = await driver.findElements(By.css(`#page-${page} .stat-card .stat-value`));
  return Promise.all(cards.map((c) => c.getText()));
}

const cardsOf = (totals) => [formatNumber(totals.input), formatNumber(totals.output), formatNumber(totals.read)];

describe("the usage views", () => {
  let driver;
  let now;
  let entries;
  before(async () => {
    now = new Date();
    writeUsageHistory(now);
    entries = readTranscripts();
    driver = await startApp();
  });
  after(async () => {
    if (driver) await stopApp(driver);
  });

  it("read the history through the real ccusage 18.0.11", (t) => {
    if (!existsSync(env.ccusage)) {
      t.skip(`ccusage is not installed at ${env.ccusage} (npm could not install it before the run): ` +
        "the views read a report computed from the same transcripts instead");
      return;
    }
    const manifest = JSON.parse(readFileSync(join(env.ccusage, "..", "..", "package.json"), "utf8"));
    assert.equal(manifest.version, "18.0.11");
  });

  it("show today's sums on the Home page's cards", async () => {
    const today = sum(entries.filter((e) => dayOf(e.at) === dayOf(now)));
    assert.ok(today.input > 0, "the history has no use today");
    const expected = cardsOf(today);
    await driver.wait(async () => (await cardValues(driver, "home")).join() === expected.join(), 30000,
      "the Home cards did not show today's sums").catch(() => {});
    assert.deepEqual(await cardValues(driver, "home"), expected);
  });

  it("give every square of the Home heatmap the level of its day, today's included", async () => {
    const tokens = new Map(days(entries).map((d) => [d.day, d.input + d.output + d.read]));
    // 53 columns of Sunday to Saturday; the last holds the current week.
    const first = addDays(now, -now.getDay() - 52 * 7);
    const expected = [];
    for (let w = 0; w < 53; w++) {
      const week = [];
      for (let d = 0; d < 7; d++) week.push(`heatmap-cell level-${level(tokens.get(dayOf(addDays(first, 7 * w + d))) ?? 0)}`);
      expected.push(week);
    }
    const squares = () => inPage(driver, `
      return [...document.querySelectorAll("#page-home .heatmap-grid .heatmap-week")]
        .map((w) => [...w.children].map((c) => c.className));`).then((r) => r.value);
    await driver.wait(async () => JSON.stringify(await squares()) === JSON.stringify(expected), 30000).catch(() => {});
    const shown = await squares();
    const todayTokens = tokens.get(dayOf(now));
    assert.ok(todayTokens > 0);
    assert.equal(shown[52]?.[now.getDay()], `heatmap-cell level-${level(todayTokens)}`, "today's square");
    assert.deepEqual(shown, expected);
  });

  it("redraw the Usage page's chart with the points of each range chosen", async () => {
    const ranges = expectedRanges(entries, now);
    await clickNav(driver, "/usage");
    const select = await driver.findElement(By.css("#usage-range"));
    const canvas = () => driver.findElement(By.css("#page-usage .chart canvas"));
    const described = async () => {
      const c = await canvas();
      return { labels: JSON.parse(await c.getAttribute("data-labels")), values: JSON.parse(await c.getAttribute("data-values")) };
    };
    // The page draws an empty chart before its first fetch starts: wait for the first range's points.
    const ready = async () => (await select.isEnabled()) &&
      (await driver.findElements(By.css("#page-usage .chart canvas[data-drawn]"))).length === 1;
    const last5hours = chart(ranges.last5hours);
    await driver.wait(async () => (await ready()) && JSON.stringify(await described()) === JSON.stringify(last5hours), 30000)
      .catch(() => {});
    assert.equal(await select.getAttribute("value"), "last5hours");
    assert.deepEqual(await described(), last5hours);

    for (const range of ["today", "last7days", "thisweek", "thismonth", "alltime", "last5hours"]) {
      const before = await canvas();
      await select.findElement(By.css(`option[value="${range}"]`)).click();
      // Choosing a range drops the chart; a new one is drawn from the answer.
      await driver.wait(async () => (await removed(driver, before)) && (await ready()), 60000,
        `${range}: the chart was not drawn anew`);
      assert.equal(await select.getAttribute("value"), range);
      assert.deepEqual(await described(), chart(ranges[range]), range);
      assert.deepEqual(await cardValues(driver, "usage"), cardsOf(sum(ranges[range])), `${range}: cards`);
    }
  });
});
