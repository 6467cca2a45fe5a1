// Realistic usage figures for the fake bridge: a working day's rhythm of hourly tokens, a year of
// daily items with quiet weekends and days off, and the reports of the six ranges built from them
// the way the native side builds them. The figures are drawn from a generator seeded by the date,
// so a reload shows the same history while today's figures grow with the clock.
import type { DailyUsageItem, DataPoint, TimeRange, UsageReport } from "../commands/schema";

type Counters = Pick<DataPoint, "inputTokens" | "outputTokens" | "cacheReadTokens" | "cacheCreationTokens">;

// A small seeded generator (mulberry32): the same seed always gives the same figures.
function random(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const pad = (n: number) => String(n).padStart(2, "0");
export const dayText = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const clockText = (d: Date) => `${pad(d.getHours())}:${pad(d.getMinutes())}`;
const daySeed = (d: Date) => d.getFullYear() * 10000 + (d.getMonth() + 1) * 100 + d.getDate();

function startOfDay(d: Date): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate());
}
function addDays(d: Date, n: number): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + n);
}

// How busy each hour of a working day is (0 = asleep).
const HOUR_WEIGHT = [0, 0, 0, 0, 0, 0, 0, 0.1, 0.4, 0.9, 1.2, 1.1, 0.5, 0.7, 1.3, 1.4, 1.2, 0.9, 0.4, 0.2, 0.5, 0.6, 0.3, 0.1];

// The activity of a whole day, 0 for a day without use.
function dayActivity(day: Date): number {
  const r = random(daySeed(day));
  const weekend = day.getDay() === 0 || day.getDay() === 6;
  if (r() < (weekend ? 0.65 : 0.12)) return 0;
  return (weekend ? 0.3 : 0.6) + r() * 1.4;
}

function counters(scale: number, r: () => number): Counters {
  const input = Math.round(scale * (9_000 + r() * 6_000));
  return {
    inputTokens: input,
    outputTokens: Math.round(input * (1.6 + r())),
    cacheReadTokens: Math.round(input * (22 + r() * 18)),
    cacheCreationTokens: Math.round(input * (2 + r() * 2)),
  };
}

/** The counters of one hour of a day, or of the part of it before `until`. */
function hourCounters(day: Date, hour: number, until?: Date): Counters {
  const start = new Date(day.getFullYear(), day.getMonth(), day.getDate(), hour);
  let share = 1;
  if (until) share = Math.max(0, Math.min(1, (until.getTime() - start.getTime()) / 3_600_000));
  const r = random(daySeed(day) * 31 + hour);
  return counters(dayActivity(day) * HOUR_WEIGHT[hour] * share, r);
}

function addUp(points: Counters[]): Counters {
  const sum: Counters = { inputTokens: 0, outputTokens: 0, cacheReadTokens: 0, cacheCreationTokens: 0 };
  for (const p of points) {
    sum.inputTokens += p.inputTokens;
    sum.outputTokens += p.outputTokens;
    sum.cacheReadTokens += p.cacheReadTokens;
    sum.cacheCreationTokens += p.cacheCreationTokens;
  }
  return sum;
}

// Dollars per token of a typical model mix.
function cost(c: Counters): number {
  const dollars =
    c.inputTokens * 3e-6 + c.outputTokens * 15e-6 + c.cacheReadTokens * 0.3e-6 + c.cacheCreationTokens * 3.75e-6;
  return Math.round(dollars * 1e6) / 1e6;
}

function dataPoint(timestamp: string, c: Counters): DataPoint {
  return {
    timestamp,
    inputTokens: c.inputTokens,
    outputTokens: c.outputTokens,
    cacheReadTokens: c.cacheReadTokens,
    cacheCreationTokens: c.cacheCreationTokens,
    totalTokens: c.inputTokens + c.outputTokens + c.cacheReadTokens + c.cacheCreationTokens,
    totalCost: cost(c),
  };
}

/** One day's counters; today only up to `now`. */
function dayCounters(day: Date, now: Date): Counters {
  const today = dayText(day) === dayText(now);
  const hours: Counters[] = [];
  for (let h = 0; h < 24; h++) hours.push(hourCounters(day, h, today ? now : undefined));
  return addUp(hours);
}

function dailyItem(day: Date, now: Date): DailyUsageItem | null {
  const c = dayCounters(day, now);
  if (c.inputTokens === 0) return null;
  const p = dataPoint("", c);
  return {
    date: dayText(day),
    inputTokens: p.inputTokens,
    outputTokens: p.outputTokens,
    cacheCreationTokens: p.cacheCreationTokens,
    cacheReadTokens: p.cacheReadTokens,
    totalTokens: p.totalTokens,
    totalCost: p.totalCost,
  };
}

/** Every day with use from `first` to today, oldest first, as the daily report lists them. */
function dailyItems(first: Date, now: Date): DailyUsageItem[] {
  const items: DailyUsageItem[] = [];
  for (let d = startOfDay(first); d <= now; d = addDays(d, 1)) {
    const item = dailyItem(d, now);
    if (item) items.push(item);
  }
  return items;
}

/** The yearly list: every day with use since 365 days before now. */
export function yearlyUsage(now = new Date()): DailyUsageItem[] {
  return dailyItems(new Date(now.getTime() - 31_536_000_000), now);
}

function totals(points: DataPoint[], label: string): DataPoint {
  if (points.length === 0) return dataPoint("", addUp([]));
  return dataPoint(label, addUp(points));
}

const granularity = {
  last5hours: "30min",
  today: "hourly",
  last7days: "daily",
  thisweek: "daily",
  thismonth: "daily",
  alltime: "segments",
} as const;

function dayPoints(items: DailyUsageItem[]): DataPoint[] {
  return items.map((i) => dataPoint(i.date, i));
}

export function usageReport(range: TimeRange, now = new Date()): UsageReport {
  let dataPoints: DataPoint[];
  const today = startOfDay(now);
  switch (range) {
    case "last5hours": {
      // Ten half hours ending at the next half-hour boundary (now, if now is one).
      const end = Math.ceil(now.getTime() / 1_800_000) * 1_800_000;
      dataPoints = [];
      for (let i = 10; i >= 1; i--) {
        const start = new Date(end - i * 1_800_000);
        const hour = hourCounters(startOfDay(start), start.getHours(), now);
        const half = {
          inputTokens: Math.round(hour.inputTokens / 2),
          outputTokens: Math.round(hour.outputTokens / 2),
          cacheReadTokens: Math.round(hour.cacheReadTokens / 2),
          cacheCreationTokens: Math.round(hour.cacheCreationTokens / 2),
        };
        dataPoints.push(dataPoint(clockText(start), start > now ? addUp([]) : half));
      }
      return { range, granularity: granularity[range], dataPoints, totals: totals(dataPoints, "total") };
    }
    case "today": {
      const hours = now.getMinutes() === 0 && now.getSeconds() === 0 ? now.getHours() : now.getHours() + 1;
      dataPoints = [];
      for (let h = 0; h < hours; h++) {
        dataPoints.push(dataPoint(`${pad(h)}:00`, hourCounters(today, h, now)));
      }
      return { range, granularity: granularity[range], dataPoints, totals: totals(dataPoints, "total") };
    }
    case "last7days":
      dataPoints = dayPoints(dailyItems(addDays(today, -6), now));
      break;
    case "thisweek":
      dataPoints = dayPoints(dailyItems(addDays(today, -((today.getDay() + 6) % 7)), now));
      break;
    case "thismonth":
      dataPoints = dayPoints(dailyItems(new Date(today.getFullYear(), today.getMonth(), 1), now));
      break;
    case "alltime": {
      // The whole history cut into at most four runs of ceil(n/4) days.
      const days = dailyItems(addDays(today, -540), now);
      const size = Math.ceil(days.length / 4);
      dataPoints = [];
      for (let i = 0; i < days.length; i += size) {
        const run = days.slice(i, i + size);
        dataPoints.push(dataPoint(`${run[0].date} ~ ${run[run.length - 1].date}`, addUp(run)));
      }
      break;
    }
  }
  return { range, granularity: granularity[range], dataPoints, totals: totals(dataPoints, "total") };
}
