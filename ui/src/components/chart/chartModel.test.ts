import { afterAll, beforeAll, describe, expect, it } from "vitest";

import {
  INITIAL_VISIBILITY,
  axisLabel,
  buildChartModel,
  formatAxisValue,
  formatTooltipValue,
  hoveredIndex,
  layoutChart,
  smoothSegments,
  tooltipContent,
  valueScale,
  type ChartPoint,
  type Measure,
  type SeriesNames,
} from "./chartModel";

// The series' names as the page passes them in from the translation tables.
const NAMES: SeriesNames = ["Input tokens", "Output tokens", "Cache read tokens"];

// The test process's environment: assigning TZ there changes the local time zone at once.
const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;

const point = (timestamp: string, input: number, output: number, cacheRead: number): ChartPoint => ({
  timestamp,
  inputTokens: input,
  outputTokens: output,
  cacheReadTokens: cacheRead,
});

// A stand-in for the canvas's text measure: 6 px per character at 12 px.
const measure: Measure = (text, size) => (text.length * size) / 2;

describe("x-axis labels", () => {
  it.each([
    ["2025-01-01 ~ 2025-03-31", "1/1-3/31"],
    ["2025-03-05 ~ 2025-03-05", "3/5-3/5"],
    ["2024-12-30 ~ 2025-01-02", "12/30-1/2"],
    ["2025-03-05", "3/5"],
    ["2025-01-01", "1/1"],
    ["2025-12-31", "12/31"],
    ["14:30", "14:30"],
    ["00:00", "00:00"],
    ["", ""],
  ])("%j reads %j", (timestamp, label) => {
    expect(axisLabel(timestamp)).toBe(label);
  });

  describe("west of Greenwich", () => {
    const saved = env.TZ;
    beforeAll(() => {
      env.TZ = "America/Los_Angeles";
    });
    afterAll(() => {
      if (saved === undefined) delete env.TZ;
      else env.TZ = saved;
    });
    it("keeps the month and day written in the date", () => {
      expect(new Date(2025, 0, 1).getTimezoneOffset()).toBe(480);
      expect(axisLabel("2025-01-01")).toBe("1/1");
      expect(axisLabel("2025-01-01 ~ 2025-03-31")).toBe("1/1-3/31");
    });
  });
});

describe("number forms", () => {
  it.each([
    [0, "0"],
    [500, "500"],
    [1_000, "1K"],
    [1_500, "2K"],
    [2_500, "3K"],
    [25_000, "25K"],
    [999_999, "1000K"],
    [1_000_000, "1.0M"],
    [1_500_000, "1.5M"],
    [12_345_678, "12.3M"],
  ])("the y axis writes %d as %s", (value, text) => {
    expect(formatAxisValue(value)).toBe(text);
  });

  it.each([
    [0, "0"],
    [999, "999"],
    [1_234, "1.2K"],
    [1_250, "1.3K"],
    [1_150, "1.1K"],
    [999_999, "1000.0K"],
    [1_234_567, "1.23M"],
    [1_000_000, "1.00M"],
    [2_005_000, "2.00M"], // 2.005 is stored just below itself
    [2_500_000, "2.50M"],
    [1_255_000, "1.25M"],
  ])("the tooltip writes %d as %s", (value, text) => {
    expect(formatTooltipValue(value)).toBe(text);
  });
});

describe("model built from the points", () => {
  const points = [
    point("2025-03-01", 100, 200, 300),
    point("2025-03-02", 1_000, 2_000, 3_000),
  ];

  it("has one label per point and the three series in order with their colours", () => {
    const model = buildChartModel(points, NAMES);
    expect(model.labels).toEqual(["3/1", "3/2"]);
    expect(model.series.map((s) => [s.name, s.color, s.values])).toEqual([
      ["Input tokens", "#3b82f6", [100, 1_000]],
      ["Output tokens", "#10b981", [200, 2_000]],
      ["Cache read tokens", "#f59e0b", [300, 3_000]],
    ]);
    expect(model.series.map((s) => [s.glow, s.areaTop, s.areaBottom])).toEqual([
      ["rgba(59, 130, 246, 0.5)", "rgba(59, 130, 246, 0.2)", "rgba(59, 130, 246, 0.02)"],
      ["rgba(16, 185, 129, 0.5)", "rgba(16, 185, 129, 0.2)", "rgba(16, 185, 129, 0.02)"],
      ["rgba(245, 158, 11, 0.5)", "rgba(245, 158, 11, 0.2)", "rgba(245, 158, 11, 0.02)"],
    ]);
  });

  it("shows input and output at first and hides cache read", () => {
    expect(INITIAL_VISIBILITY).toEqual([true, true, false]);
    const layout = layoutChart(buildChartModel(points, NAMES), INITIAL_VISIBILITY, 800, measure);
    expect(layout.legend.map((l) => l.visible)).toEqual([true, true, false]);
  });

  it("scales the value axis over the shown series only", () => {
    const model = buildChartModel(points, NAMES);
    expect(valueScale(model, [true, true, false])).toEqual({ max: 2_000, ticks: [0, 500, 1_000, 1_500, 2_000] });
    expect(valueScale(model, [true, true, true]).max).toBe(3_000);
    expect(valueScale(model, [true, false, false]).ticks).toEqual([0, 200, 400, 600, 800, 1_000]);
  });

  it.each([
    [0, 5, [0, 1, 2, 3, 4, 5]],
    [3, 3, [0, 1, 2, 3]],
    [12_345, 14_000, [0, 2_000, 4_000, 6_000, 8_000, 10_000, 12_000, 14_000]],
    [1_234_567, 1_400_000, [0, 200_000, 400_000, 600_000, 800_000, 1_000_000, 1_200_000, 1_400_000]],
  ])("a largest value of %d gives an axis up to %d", (top, max, ticks) => {
    const model = buildChartModel([point("10:00", top, 0, 0)], NAMES);
    expect(valueScale(model, [true, false, false])).toEqual({ max, ticks });
  });
});

describe("layout", () => {
  const hours = Array.from({ length: 24 }, (_, h) => point(`${String(h).padStart(2, "0")}:00`, h * 1_000, h * 500, 0));

  it("keeps the plot inside its margins with the labels, first and last category on its edges", () => {
    const layout = layoutChart(buildChartModel(hours, NAMES), INITIAL_VISIBILITY, 800, measure);
    const { plot } = layout;
    expect(plot.top).toBe(50);
    expect(plot.bottom).toBe(350 - 60 - 14 - 16);
    // y labels "25K" and the like: 15 px margin, the widest label, 16 px to the axis
    expect(plot.left).toBe(15 + measure("25K", 12) + 16);
    expect(plot.right).toBe(800 - 25 - measure("23:00", 12) / 2);
    expect(layout.xs[0]).toBe(plot.left);
    expect(layout.xs[23]).toBe(plot.right);
    expect(layout.yLabels.map((l) => l.text)).toEqual(["0", "5K", "10K", "15K", "20K", "25K"]);
    expect(layout.yLabels[0].y).toBe(plot.bottom);
    expect(layout.yLabels.at(-1)!.y).toBe(plot.top);
    expect(layout.yLabels.every((l) => l.x === plot.left - 16)).toBe(true);
    expect(layout.xLabels.every((l) => l.y === plot.bottom + 16)).toBe(true);
  });

  it("thins out x labels that would overlap and keeps all that fit", () => {
    const narrow = layoutChart(buildChartModel(hours, NAMES), INITIAL_VISIBILITY, 500, measure);
    const shown = narrow.xLabels.map((l) => l.text);
    expect(shown[0]).toBe("00:00");
    expect(shown.length).toBeLessThan(24);
    for (let i = 1; i < narrow.xLabels.length; i++) {
      expect(narrow.xLabels[i].x - narrow.xLabels[i - 1].x).toBeGreaterThanOrEqual(measure("00:00", 12) + 8);
    }
    const week = buildChartModel(["2025-03-01", "2025-03-02", "2025-03-03"].map((d) => point(d, 1, 1, 1)), NAMES);
    expect(layoutChart(week, INITIAL_VISIBILITY, 800, measure).xLabels.map((l) => l.text)).toEqual(["3/1", "3/2", "3/3"]);
  });

  it("draws an empty list as legend, axis and grid without categories", () => {
    const layout = layoutChart(buildChartModel([], NAMES), INITIAL_VISIBILITY, 800, measure);
    expect(layout.legend).toHaveLength(3);
    expect(layout.xs).toEqual([]);
    expect(layout.xLabels).toEqual([]);
    expect(layout.yLabels.length).toBeGreaterThan(1);
  });

  it("centres the legend 10 px from the top with 30 px between entries", () => {
    const layout = layoutChart(buildChartModel(hours, NAMES), INITIAL_VISIBILITY, 800, measure);
    const [a, b, c] = layout.legend;
    expect(a.box.y).toBe(10);
    expect(b.box.x - (a.box.x + a.box.width)).toBe(30);
    expect(c.box.x - (b.box.x + b.box.width)).toBe(30);
    expect(a.box.x - 0).toBeCloseTo(800 - (c.box.x + c.box.width));
  });

  // The entries are 108, 114.5 and 140.5 px wide with the stand-in measure: 423 px in one row.
  it.each([
    [423, [[0, 1, 2]]],
    [422, [[0, 1], [2]]],
    [252.5, [[0, 1], [2]]],
    [252, [[0], [1], [2]]],
  ])("at %d px puts the legend on the rows %j, each centred, and lowers the plot under them", (width, rows) => {
    const layout = layoutChart(buildChartModel(hours, NAMES), INITIAL_VISIBILITY, width, measure);
    expect(layout.legend.map((l) => l.index)).toEqual([0, 1, 2]);
    rows.forEach((row, r) => {
      const items = row.map((i) => layout.legend[i]);
      expect(items.map((l) => l.box.y)).toEqual(row.map(() => 10 + 24 * r));
      for (let i = 1; i < items.length; i++) expect(items[i].box.x - (items[i - 1].box.x + items[i - 1].box.width)).toBe(30);
      const last = items[items.length - 1];
      expect(items[0].box.x).toBeGreaterThanOrEqual(0);
      expect(items[0].box.x).toBeCloseTo(width - (last.box.x + last.box.width));
    });
    expect(layout.plot.top).toBe(50 + 24 * (rows.length - 1));
  });
});

describe("hover and tooltip", () => {
  const model = buildChartModel([point("2025-03-01", 1_234, 1_234_567, 5), point("2025-03-02", 0, 10, 999)], NAMES);
  const layout = layoutChart(model, INITIAL_VISIBILITY, 800, measure);
  const middle = (layout.plot.top + layout.plot.bottom) / 2;

  it("picks the nearest category while the pointer is over the plot", () => {
    expect(hoveredIndex(layout, INITIAL_VISIBILITY, layout.xs[0] + 10, middle)).toBe(0);
    expect(hoveredIndex(layout, INITIAL_VISIBILITY, layout.xs[1] - 10, middle)).toBe(1);
    expect(hoveredIndex(layout, INITIAL_VISIBILITY, layout.xs[0] + 10, 20)).toBeNull();
    expect(hoveredIndex(layout, INITIAL_VISIBILITY, layout.plot.right + 20, middle)).toBeNull();
  });

  it("lists the shown series in order with the tooltip's number form", () => {
    expect(tooltipContent(model, INITIAL_VISIBILITY, 0)).toEqual({
      label: "3/1",
      rows: [
        { name: "Input tokens", color: "#3b82f6", value: "1.2K" },
        { name: "Output tokens", color: "#10b981", value: "1.23M" },
      ],
    });
    expect(tooltipContent(model, [false, false, true], 1)!.rows).toEqual([
      { name: "Cache read tokens", color: "#f59e0b", value: "999" },
    ]);
  });

  it("opens nothing with every series hidden", () => {
    const none = [false, false, false];
    expect(hoveredIndex(layoutChart(model, none, 800, measure), none, layout.xs[0], middle)).toBeNull();
    expect(tooltipContent(model, none, 0)).toBeNull();
  });
});

describe("smooth curve", () => {
  // Evaluates a cubic segment at t.
  const at = (p0: number, c1: number, c2: number, p1: number, t: number) =>
    (1 - t) ** 3 * p0 + 3 * (1 - t) ** 2 * t * c1 + 3 * (1 - t) * t ** 2 * c2 + t ** 3 * p1;

  it("passes through every point and never leaves the range between two neighbours", () => {
    const ys = [300, 300, 40, 300, 290, 100, 100, 300];
    const points = ys.map((y, i) => ({ x: i * 50, y }));
    const segments = smoothSegments(points);
    expect(segments).toHaveLength(points.length - 1);
    segments.forEach((s, i) => {
      const from = points[i];
      expect(s.to).toEqual(points[i + 1]);
      for (let t = 0; t <= 1; t += 0.05) {
        const y = at(from.y, s.c1.y, s.c2.y, s.to.y, t);
        expect(y).toBeGreaterThanOrEqual(Math.min(from.y, s.to.y) - 1e-9);
        expect(y).toBeLessThanOrEqual(Math.max(from.y, s.to.y) + 1e-9);
      }
    });
    // a flat run stays flat
    expect(segments[0].c1.y).toBe(300);
    expect(segments[0].c2.y).toBe(300);
  });

  it("has nothing to draw for fewer than two points", () => {
    expect(smoothSegments([])).toEqual([]);
    expect(smoothSegments([{ x: 1, y: 1 }])).toEqual([]);
  });
});
