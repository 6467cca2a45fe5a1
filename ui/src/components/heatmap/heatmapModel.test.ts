import { afterAll, beforeAll, describe, expect, it } from "vitest";

import {
  buildGrid,
  crowdedNames,
  formatHeatmapCount,
  levelOf,
  monthLabels,
  tooltipText,
  type HeatmapItem,
} from "./heatmapModel";

// The test process's environment: assigning TZ there changes the local time zone at once.
const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;

// Calendar arithmetic on day texts, done in UTC so that it cannot share a fault with the local
// calendar code under test.
const utcDay = (key: string): number => {
  const [y, m, d] = key.split("-").map(Number);
  return Date.UTC(y, m - 1, d) / 86_400_000;
};
const weekdayOf = (key: string): number => new Date(utcDay(key) * 86_400_000).getUTCDay();
const localKey = (d: Date): string =>
  `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;

describe("levels", () => {
  it.each([
    [0, 0],
    [1, 1],
    [10_000, 1],
    [10_001, 2],
    [20_000, 2],
    [20_001, 3],
    [100_000, 3],
    [100_001, 4],
    [5e9, 4],
  ])("%d tokens is level %d", (tokens, level) => {
    expect(levelOf(tokens)).toBe(level);
  });
});

describe("heatmap count format", () => {
  it.each([
    [0, "0"],
    [7, "7"],
    [999, "999"],
    [1_000, "1K"],
    [1_150, "1.1K"], // 1.15 is stored just below itself
    [1_234, "1.2K"],
    [1_250, "1.3K"], // an exact tie goes up
    [1_500, "1.5K"],
    [2_000, "2K"],
    [10_000, "10K"],
    [12_500, "12.5K"],
    [999_949, "999.9K"],
    [999_950, "1000.0K"], // the unit is chosen before rounding
    [999_999, "1000.0K"],
    [1_000_000, "1M"],
    [1_250_000, "1.3M"],
    [1_300_000, "1.3M"],
    [3_000_000, "3M"],
    [2_050_000_000, "2050M"],
  ])("%d reads %s", (value, text) => {
    expect(formatHeatmapCount(value)).toBe(text);
  });

  it("writes the tooltip with the bullet, the count and the no-activity text", () => {
    expect(tooltipText("2026-03-14", 12_500, "No activity")).toBe("2026-03-14 • 12.5K tokens");
    expect(tooltipText("2026-03-14", 0, "No activity")).toBe("2026-03-14 • No activity");
  });
});

describe("values of the days", () => {
  const now = new Date(2026, 2, 11, 15, 0); // a Wednesday
  const cellOf = (grid: ReturnType<typeof buildGrid>, key: string) => grid.flat().find((c) => c.date === key);

  it("sums input, output and cache read only; a later item of the same day wins", () => {
    const items: HeatmapItem[] = [
      { date: "2026-03-09", inputTokens: 100, outputTokens: 200, cacheReadTokens: 9_701 },
      { date: "2026-03-10", inputTokens: 0, outputTokens: 0, cacheReadTokens: 0, cacheCreationTokens: 50_000 } as HeatmapItem,
      { date: "2026-03-11", inputTokens: 1, outputTokens: 1, cacheReadTokens: 1 },
      { date: "2026-03-11", inputTokens: 200_000, outputTokens: 0, cacheReadTokens: 0 },
    ];
    const grid = buildGrid(items, now);
    expect(cellOf(grid, "2026-03-09")).toEqual({ date: "2026-03-09", level: 2, tokens: 10_001 });
    expect(cellOf(grid, "2026-03-10")).toEqual({ date: "2026-03-10", level: 0, tokens: 0 });
    expect(cellOf(grid, "2026-03-11")).toEqual({ date: "2026-03-11", level: 4, tokens: 200_000 });
  });

  it("counts a day with a missing counter as 0 and skips items outside the grid", () => {
    const items = [
      { date: "2026-03-09", inputTokens: 500, outputTokens: 500 },
      { date: "2024-01-01", inputTokens: 1, outputTokens: 1, cacheReadTokens: 1 },
      null,
    ] as unknown as HeatmapItem[];
    const grid = buildGrid(items, now);
    expect(cellOf(grid, "2026-03-09")).toMatchObject({ level: 0, tokens: 0 });
    expect(grid.flat().every((c) => c.tokens === 0)).toBe(true);
  });

  it("on a Wednesday fills Sunday to Wednesday of the last column and leaves the rest at 0", () => {
    const items = ["2026-03-08", "2026-03-09", "2026-03-10", "2026-03-11"].map((date) => ({
      date,
      inputTokens: 50_000,
      outputTokens: 0,
      cacheReadTokens: 0,
    }));
    const last = buildGrid(items, now)[52];
    expect(last.map((c) => c.date)).toEqual([
      "2026-03-08", "2026-03-09", "2026-03-10", "2026-03-11", "2026-03-12", "2026-03-13", "2026-03-14",
    ]);
    expect(last.map((c) => c.level)).toEqual([3, 3, 3, 3, 0, 0, 0]);
  });

  it("without a reply keeps the 53 weeks with every day at 0", () => {
    const grid = buildGrid(null, now);
    expect(grid).toHaveLength(53);
    expect(grid.flat()).toHaveLength(371);
    expect(grid.flat().every((c) => c.level === 0 && c.tokens === 0)).toBe(true);
    expect(grid[52][3].date).toBe("2026-03-11");
  });
});

describe("month labels", () => {
  it("labels the first week always and every week whose Sunday starts a new month", () => {
    // This week's Sunday is 2026-12-27, so the first one is 2025-12-28.
    const grid = buildGrid(null, new Date(2026, 11, 30, 9, 0));
    const labels = monthLabels(grid);
    expect(grid[0][0].date).toBe("2025-12-28");
    expect(labels.slice(0, 3)).toEqual([
      { label: "Dec", offset: 0 },
      { label: "Jan", offset: 1 },
      { label: "Feb", offset: 5 },
    ]);
    expect(labels.at(-1)).toEqual({ label: "Dec", offset: 49 });
    expect(labels).toHaveLength(13);
  });

  it("hides a name that would run into the next one, never the last", () => {
    // 7 px weeks (an 800 px window): "Dec" (21 px wide) over three weeks touches "Jan".
    expect(crowdedNames([{ left: 0, width: 21 }, { left: 21, width: 20 }, { left: 56, width: 20 }])).toEqual([true, false, false]);
    // 14 px weeks: two weeks hold it with room to spare.
    expect(crowdedNames([{ left: 0, width: 21 }, { left: 28, width: 20 }, { left: 84, width: 20 }])).toEqual([false, false, false]);
    // The last name stands even where the row's end pushed it left.
    expect(crowdedNames([{ left: 0, width: 20 }, { left: 60, width: 22 }, { left: 70, width: 22 }])).toEqual([false, true, false]);
    expect(crowdedNames([])).toEqual([]);
  });
});

// The grid is built in local calendar days; these zones cover a day that starts west of
// Greenwich, one east of it, one without daylight saving, and both daylight-saving nights.
const ZONES: { zone: string; dstNights: [number, number, number][] }[] = [
  { zone: "America/New_York", dstNights: [[2026, 2, 8], [2025, 10, 2]] },
  { zone: "Europe/Berlin", dstNights: [[2026, 2, 29], [2025, 9, 26]] },
  { zone: "Asia/Shanghai", dstNights: [] },
];

describe.each(ZONES)("grid days in $zone", ({ zone, dstNights }) => {
  const saved = env.TZ;
  beforeAll(() => {
    env.TZ = zone;
  });
  afterAll(() => {
    if (saved === undefined) delete env.TZ;
    else env.TZ = saved;
  });

  it("runs in that zone", () => {
    const offsets = (y: number, m: number, d: number) => [
      new Date(y, m, d).getTimezoneOffset(),
      new Date(y, m, d + 1).getTimezoneOffset(),
    ];
    expect(new Date(2026, 0, 15).getTimezoneOffset()).toBe({ "America/New_York": 300, "Europe/Berlin": -60, "Asia/Shanghai": -480 }[zone]);
    for (const [y, m, d] of dstNights) {
      const [before, after] = offsets(y, m, d);
      expect(after).not.toBe(before);
    }
  });

  // Moments around the daylight-saving nights, at the edges of the day, on a Sunday and a
  // Saturday, over month and year ends, and on 29 February.
  const moments: [string, () => Date][] = [
    ["a Sunday just after midnight", () => new Date(2026, 2, 8, 0, 30)],
    ["the spring night at 03:30", () => new Date(2026, 2, 8, 3, 30)],
    ["the day after the spring night", () => new Date(2026, 2, 9, 23, 59)],
    ["the Sunday after the spring night in Europe", () => new Date(2026, 2, 29, 2, 30)],
    ["the autumn night", () => new Date(2025, 10, 2, 1, 30)],
    ["the autumn night in Europe", () => new Date(2025, 9, 26, 2, 30)],
    ["a Saturday night", () => new Date(2026, 2, 14, 23, 59)],
    ["a year end", () => new Date(2025, 11, 31, 23, 0)],
    ["a leap day", () => new Date(2028, 1, 29, 12, 0)],
    ["a month end", () => new Date(2026, 3, 30, 0, 0)],
  ];

  it.each(moments)("at %s: 53 weeks of consecutive days, Sunday first, today in the last column", (_, make) => {
    const now = make();
    const today = localKey(now);
    const grid = buildGrid([{ date: today, inputTokens: 40_000, outputTokens: 0, cacheReadTokens: 0 }], now);
    expect(grid).toHaveLength(53);
    const days = grid.flat().map((c) => c.date);
    expect(days).toHaveLength(371);
    days.forEach((key, i) => {
      if (i > 0) expect(utcDay(key) - utcDay(days[i - 1])).toBe(1);
    });
    grid.forEach((week) => expect(weekdayOf(week[0].date)).toBe(0));
    // the first day: 364 days before today, then back to that day's Sunday
    const back = utcDay(today) - 364;
    expect(utcDay(days[0])).toBe(back - new Date(back * 86_400_000).getUTCDay());
    // today: last column, the row of its weekday, with its own value
    expect(grid[52][now.getDay()]).toEqual({ date: today, level: 3, tokens: 40_000 });
    expect(grid[52].slice(now.getDay() + 1).every((c) => c.level === 0)).toBe(true);
  });

  it("on a Sunday has only today in use in the last column, and the first column starts 52 weeks before", () => {
    const now = new Date(2026, 2, 8, 12, 0);
    const grid = buildGrid(null, now);
    expect(grid[52][0].date).toBe("2026-03-08");
    expect(grid[0][0].date).toBe("2025-03-09");
  });

  it("moves on by one column in the night from Saturday to Sunday", () => {
    const saturday = buildGrid(null, new Date(2026, 2, 14, 23, 59, 59));
    const sunday = buildGrid(null, new Date(2026, 2, 15, 0, 0, 1));
    expect(saturday[52][6].date).toBe("2026-03-14");
    expect(sunday[52][0].date).toBe("2026-03-15");
    expect(sunday.slice(0, 52)).toEqual(saturday.slice(1));
  });
});
