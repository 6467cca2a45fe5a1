// The pure part of the usage chart: series and labels built from the report's points, the value
// scale, the number forms of the axis and the tooltip, the geometry of legend, plot and labels,
// and the smooth curve through the points. The drawing code only paints what this module works
// out, so everything here can be checked without a canvas.

/** What the chart reads of a data point. */
export interface ChartPoint {
  timestamp: string;
  inputTokens: number;
  outputTokens: number;
  cacheReadTokens: number;
}

export interface Series {
  name: string;
  color: string;
  /** The shadow of the hovered point. */
  glow: string;
  /** Area fill at the top of the curve and at the axis. */
  areaTop: string;
  areaBottom: string;
  values: number[];
}

export interface ChartModel {
  labels: string[];
  series: Series[];
}

/** Input and output show at first; cache read starts hidden. */
export const INITIAL_VISIBILITY: readonly boolean[] = [true, true, false];

export const CHART_HEIGHT = 350;
export const FONT_SIZE = 12;
export const LEGEND_FONT_SIZE = 13;
export const TEXT_GREY = "#6b7280";

const SERIES_LOOKS = [
  { key: "inputTokens", rgb: "59, 130, 246", color: "#3b82f6" },
  { key: "outputTokens", rgb: "16, 185, 129", color: "#10b981" },
  { key: "cacheReadTokens", rgb: "245, 158, 11", color: "#f59e0b" },
] as const;

/** The names of input, output and cache read, in that order, in the interface language. */
export type SeriesNames = readonly [string, string, string];

/**
 * The x-axis label of a point: a date range "2025-01-01 ~ 2025-03-31" reads "1/1-3/31", a date
 * "2025-03-05" reads "3/5", anything else (an hour "14:30") stays. Month and day are read from
 * the text itself, so no time zone can move them.
 */
export function axisLabel(timestamp: string): string {
  const monthDay = (date: string): string => {
    const [, month, day] = date.trim().split("-");
    return `${Number(month)}/${Number(day)}`;
  };
  if (timestamp.includes("~")) return timestamp.split(" ~ ").map(monthDay).join("-");
  if (timestamp.includes("-")) return monthDay(timestamp);
  return timestamp;
}

/** The chart's labels and series; `names` name the series in the legend and the tooltip. */
export function buildChartModel(points: readonly ChartPoint[], names: SeriesNames): ChartModel {
  return {
    labels: points.map((p) => axisLabel(String(p.timestamp))),
    series: SERIES_LOOKS.map((look, i) => ({
      name: names[i],
      color: look.color,
      glow: `rgba(${look.rgb}, 0.5)`,
      areaTop: `rgba(${look.rgb}, 0.2)`,
      areaBottom: `rgba(${look.rgb}, 0.02)`,
      values: points.map((p) => Number(p[look.key]) || 0),
    })),
  };
}

// toFixed rounds the exact value of the quotient to the given places, an exact tie upwards.
function scaled(value: number, places: [number, number]): string {
  if (value >= 1_000_000) return (value / 1_000_000).toFixed(places[0]) + "M";
  if (value >= 1_000) return (value / 1_000).toFixed(places[1]) + "K";
  return String(value);
}

/** Y-axis labels: "1.5M", "25K", "500". */
export function formatAxisValue(value: number): string {
  return scaled(value, [1, 0]);
}

/** Tooltip values: "1.23M", "1.2K", "500". */
export function formatTooltipValue(value: number): string {
  return scaled(value, [2, 1]);
}

export interface ValueScale {
  max: number;
  ticks: number[];
}

// A step of 1, 2, 3 or 5 times a power of ten near a fifth of the largest value; whole tokens
// never need a step below 1.
function niceStep(raw: number): number {
  if (raw <= 1) return 1;
  const power = 10 ** Math.floor(Math.log10(raw));
  const f = raw / power;
  const nice = f < 1.5 ? 1 : f < 2.5 ? 2 : f < 4 ? 3 : f < 7 ? 5 : 10;
  return nice * power;
}

/** The value axis from 0 over the shown series, about five intervals. */
export function valueScale(model: ChartModel, visible: readonly boolean[]): ValueScale {
  let top = 0;
  model.series.forEach((s, i) => {
    if (visible[i]) for (const v of s.values) top = Math.max(top, v);
  });
  const step = niceStep(top / 5);
  const max = top > 0 ? Math.ceil(top / step) * step : 5 * step;
  const ticks: number[] = [];
  for (let t = 0; t <= max; t += step) ticks.push(t);
  return { max, ticks };
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface LegendItem {
  index: number;
  name: string;
  color: string;
  visible: boolean;
  /** The entry's box, icon and text: where its button lies over the canvas. */
  box: Rect;
  iconX: number;
  textX: number;
}

export interface PlacedText {
  text: string;
  x: number;
  y: number;
}

export interface ChartLayout {
  width: number;
  height: number;
  legend: LegendItem[];
  plot: { left: number; top: number; right: number; bottom: number };
  scale: ValueScale;
  /** The x position of every category. */
  xs: number[];
  /** X labels, centred at x with their top at y. */
  xLabels: PlacedText[];
  /** Y labels, right-aligned at x and centred on y. */
  yLabels: PlacedText[];
  yOf: (value: number) => number;
}

export type Measure = (text: string, fontSize: number) => number;

const LEGEND = { top: 10, iconWidth: 25, itemHeight: 14, iconGap: 5, itemGap: 30, rowGap: 10 };
const GRID = { top: 50, right: 25, bottom: 60, left: 15 };
const LABEL_MARGIN = 16;
const LABEL_HEIGHT = 14;
const MIN_LABEL_GAP = 8;

export function layoutChart(
  model: ChartModel,
  visible: readonly boolean[],
  width: number,
  measure: Measure,
  height = CHART_HEIGHT,
): ChartLayout {
  // Legend: one row, centred, 10 px from the top. Where the entries do not fit side by side (long
  // names on a narrow page), they go on as many rows as they need, each centred, and the plot
  // starts as much lower.
  const entries = model.series.map((s) => LEGEND.iconWidth + LEGEND.iconGap + measure(s.name, LEGEND_FONT_SIZE));
  const rows: { indices: number[]; width: number }[] = [];
  entries.forEach((entry, index) => {
    const row = rows.at(-1);
    if (row && row.width + LEGEND.itemGap + entry <= width) {
      row.indices.push(index);
      row.width += LEGEND.itemGap + entry;
    } else {
      rows.push({ indices: [index], width: entry });
    }
  });
  const legend: LegendItem[] = [];
  rows.forEach((row, r) => {
    const y = LEGEND.top + r * (LEGEND.itemHeight + LEGEND.rowGap);
    let x = (width - row.width) / 2;
    for (const index of row.indices) {
      const s = model.series[index];
      legend.push({
        index,
        name: s.name,
        color: s.color,
        visible: !!visible[index],
        box: { x, y, width: entries[index], height: LEGEND.itemHeight },
        iconX: x,
        textX: x + LEGEND.iconWidth + LEGEND.iconGap,
      });
      x += entries[index] + LEGEND.itemGap;
    }
  });

  // The plot's bounds hold the axis labels too: the y labels on the left, the x labels below,
  // and half of the first and the last x label, which stand centred on the plot's edges.
  const scale = valueScale(model, visible);
  const yTexts = scale.ticks.map(formatAxisValue);
  const yLabelWidth = Math.max(0, ...yTexts.map((t) => measure(t, FONT_SIZE)));
  const xWidths = model.labels.map((t) => measure(t, FONT_SIZE));
  const n = model.labels.length;
  const left = Math.max(GRID.left + yLabelWidth + LABEL_MARGIN, GRID.left + (n > 1 ? xWidths[0] / 2 : 0));
  const right = width - GRID.right - (n > 1 ? xWidths[n - 1] / 2 : 0);
  const top = GRID.top + (rows.length - 1) * (LEGEND.itemHeight + LEGEND.rowGap);
  const bottom = height - GRID.bottom - LABEL_HEIGHT - LABEL_MARGIN;

  // The first and the last category lie on the plot's edges; a single one stands in the middle.
  const xs = model.labels.map((_, i) => (n === 1 ? (left + right) / 2 : left + ((right - left) * i) / (n - 1)));
  const yOf = (value: number): number => bottom - ((bottom - top) * value) / scale.max;

  // Labels that would run into each other are thinned out to every k-th, the first always shown.
  const spacing = n > 1 ? (right - left) / (n - 1) : Infinity;
  const widest = Math.max(0, ...xWidths);
  const every = Math.max(1, Math.ceil((widest + MIN_LABEL_GAP) / spacing));
  const xLabels = model.labels
    .map((text, i) => ({ text, x: xs[i], y: bottom + LABEL_MARGIN }))
    .filter((_, i) => i % every === 0);
  const yLabels = scale.ticks.map((t, i) => ({ text: yTexts[i], x: left - LABEL_MARGIN, y: yOf(t) }));

  return { width, height, legend, plot: { left, top, right, bottom }, scale, xs, xLabels, yLabels, yOf };
}

/**
 * The category whose column holds the pointer, while the pointer is over the plot and at least
 * one series is shown; null otherwise.
 */
export function hoveredIndex(layout: ChartLayout, visible: readonly boolean[], x: number, y: number): number | null {
  const { left, right, top, bottom } = layout.plot;
  if (!visible.some(Boolean) || layout.xs.length === 0) return null;
  if (x < left - 1 || x > right + 1 || y < top || y > bottom) return null;
  let best = 0;
  layout.xs.forEach((cx, i) => {
    if (Math.abs(cx - x) < Math.abs(layout.xs[best] - x)) best = i;
  });
  return best;
}

export interface TooltipContent {
  label: string;
  rows: { name: string; color: string; value: string }[];
}

/** The tooltip of one category: every shown series in order; null when none is shown. */
export function tooltipContent(model: ChartModel, visible: readonly boolean[], index: number): TooltipContent | null {
  const rows = model.series
    .filter((_, i) => visible[i])
    .map((s) => ({ name: s.name, color: s.color, value: formatTooltipValue(s.values[index]) }));
  return rows.length ? { label: model.labels[index], rows } : null;
}

export interface Point {
  x: number;
  y: number;
}

/** One cubic segment from the previous point to `to`. */
export interface Segment {
  c1: Point;
  c2: Point;
  to: Point;
}

/**
 * A smooth curve through the points (x increasing): a monotone cubic, so the curve never swings
 * above a peak or below the axis between two points, and flat runs of zeros stay flat.
 */
export function smoothSegments(points: readonly Point[]): Segment[] {
  const n = points.length;
  if (n < 2) return [];
  const slope: number[] = [];
  for (let i = 0; i < n - 1; i++) slope.push((points[i + 1].y - points[i].y) / (points[i + 1].x - points[i].x));
  const tangent = points.map((_, i) => {
    if (i === 0) return slope[0];
    if (i === n - 1) return slope[n - 2];
    const a = slope[i - 1];
    const b = slope[i];
    // A turning point or a flat neighbour gets a flat tangent; otherwise the harmonic mean,
    // which keeps the curve between its neighbours.
    return a * b <= 0 ? 0 : (2 * a * b) / (a + b);
  });
  const segments: Segment[] = [];
  for (let i = 0; i < n - 1; i++) {
    const p = points[i];
    const q = points[i + 1];
    const third = (q.x - p.x) / 3;
    segments.push({
      c1: { x: p.x + third, y: p.y + tangent[i] * third },
      c2: { x: q.x - third, y: q.y - tangent[i + 1] * third },
      to: { x: q.x, y: q.y },
    });
  }
  return segments;
}
