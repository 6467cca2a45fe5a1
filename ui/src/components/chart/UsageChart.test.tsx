// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import i18n, { tables } from "../../i18n";

import { UsageChart } from "./UsageChart";
import { INITIAL_VISIBILITY, buildChartModel, layoutChart, type ChartPoint, type SeriesNames } from "./chartModel";

// The test browser has no 2D canvas: this stand-in records what is drawn, and measures text at
// 6 px per character.
function fakeContext() {
  const log: { op: string; args: unknown[] }[] = [];
  const target: Record<string, unknown> = {
    measureText: (text: string) => ({ width: text.length * 6 }),
    createLinearGradient: (...args: unknown[]) => {
      log.push({ op: "createLinearGradient", args });
      return { addColorStop: (...stop: unknown[]) => log.push({ op: "addColorStop", args: stop }) };
    },
  };
  const ctx = new Proxy(target, {
    get(t, key: string) {
      if (key in t) return t[key];
      return (...args: unknown[]) => log.push({ op: key, args });
    },
    set(t, key: string, value) {
      if (key !== "font") log.push({ op: `${key}=`, args: [value] });
      t[key] = value;
      return true;
    },
  });
  const strokes = () => {
    // The stroke colour in force at every stroke() call.
    let colour: unknown;
    const seen: unknown[] = [];
    for (const entry of log) {
      if (entry.op === "strokeStyle=") colour = entry.args[0];
      if (entry.op === "stroke") seen.push(colour);
    }
    return seen;
  };
  return { ctx, log, strokes };
}

const points: ChartPoint[] = [
  { timestamp: "2025-01-01 ~ 2025-03-31", inputTokens: 1_234, outputTokens: 1_234_567, cacheReadTokens: 5_000_000 },
  { timestamp: "2025-04-01 ~ 2025-06-30", inputTokens: 20_000, outputTokens: 400_000, cacheReadTokens: 9_000_000 },
  { timestamp: "2025-07-01 ~ 2025-07-02", inputTokens: 999, outputTokens: 0, cacheReadTokens: 0 },
];
const WIDTH = 800;
const measure = (text: string) => text.length * 6;
const ENGLISH_NAMES: SeriesNames = ["Input tokens", "Output tokens", "Cache read tokens"];
const layoutFor = (visible: readonly boolean[]) => layoutChart(buildChartModel(points, ENGLISH_NAMES), visible, WIDTH, measure);

let fake: ReturnType<typeof fakeContext>;

beforeAll(async () => {
  await i18n.changeLanguage("en");
});

beforeEach(() => {
  fake = fakeContext();
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(fake.ctx as unknown as CanvasRenderingContext2D);
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(WIDTH);
  vi.stubGlobal("devicePixelRatio", 2);
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

const tooltipRows = (c: HTMLElement) => {
  const box = c.querySelector("canvas")!.nextElementSibling as HTMLElement | null;
  if (!box) return null;
  const [title, ...rows] = [...box.children];
  return [title.textContent, ...rows.map((r) => r.textContent)];
};

describe("loading", () => {
  it("shows only the loading box, 350 px high, instead of the chart", () => {
    const { container } = render(<UsageChart dataPoints={points} isLoading />);
    const box = container.firstElementChild as HTMLElement;
    expect(box.textContent).toBe("loading...");
    expect([box.style.height, box.style.width, box.style.color, box.style.fontSize]).toEqual(["350px", "100%", "#9ca3af", "14px"]);
    expect(container.querySelector("canvas")).toBeNull();
  });
});

describe("drawing", () => {
  it("draws at the device's pixel ratio, with legend, axis labels and the shown series only", () => {
    const { container } = render(<UsageChart dataPoints={points} />);
    const canvas = container.querySelector("canvas")!;
    expect([canvas.width, canvas.height]).toEqual([1_600, 700]);
    expect(canvas.style.height).toBe("350px");
    expect(fake.log).toContainEqual({ op: "setTransform", args: [2, 0, 0, 2, 0, 0] });
    const texts = fake.log.filter((e) => e.op === "fillText").map((e) => e.args[0]);
    expect(texts).toEqual(expect.arrayContaining(["Input tokens", "Output tokens", "Cache read tokens", "1/1-3/31", "4/1-6/30", "7/1-7/2", "0", "1.4M"]));
    // the curves: input and output in their colours, cache read not at all
    expect(fake.strokes()).toEqual(expect.arrayContaining(["#3b82f6", "#10b981"]));
    expect(fake.strokes()).not.toContain("#f59e0b");
    // each shown area fades from its top colour to its bottom colour
    const stops = fake.log.filter((e) => e.op === "addColorStop").map((e) => e.args);
    expect(stops).toEqual([
      [0, "rgba(59, 130, 246, 0.2)"],
      [1, "rgba(59, 130, 246, 0.02)"],
      [0, "rgba(16, 185, 129, 0.2)"],
      [1, "rgba(16, 185, 129, 0.02)"],
    ]);
    expect(fake.log.some((e) => e.op === "bezierCurveTo")).toBe(true);
  });

  it("draws legend, axis and grid but no curve for an empty list", () => {
    render(<UsageChart dataPoints={[]} />);
    const texts = fake.log.filter((e) => e.op === "fillText").map((e) => e.args[0]);
    expect(texts).toEqual(expect.arrayContaining(["Input tokens", "0", "5"]));
    expect(fake.log.some((e) => e.op === "bezierCurveTo" || e.op === "createLinearGradient")).toBe(false);
  });

  it.each([
    ["unmounted", (view: ReturnType<typeof render>) => view.unmount()],
    ["replaced by the loading box", (view: ReturnType<typeof render>) => view.rerender(<UsageChart dataPoints={points} isLoading />)],
  ])("gives its backing store back when %s", (_name, leave) => {
    const view = render(<UsageChart dataPoints={points} />);
    const canvas = view.container.querySelector("canvas")!;
    expect([canvas.width, canvas.height]).toEqual([1_600, 700]);
    leave(view);
    expect([canvas.width, canvas.height]).toEqual([0, 0]);
  });
});

describe("described points", () => {
  it("names the drawn labels and values on the canvas and counts each painting", () => {
    const { container, rerender } = render(<UsageChart dataPoints={points} />);
    const canvas = container.querySelector("canvas")!;
    expect(JSON.parse(canvas.dataset.labels!)).toEqual(["1/1-3/31", "4/1-6/30", "7/1-7/2"]);
    expect(JSON.parse(canvas.dataset.values!)).toEqual([
      [1_234, 20_000, 999],
      [1_234_567, 400_000, 0],
      [5_000_000, 9_000_000, 0],
    ]);
    const drawn = Number(canvas.dataset.drawn);
    expect(drawn).toBeGreaterThanOrEqual(1);

    // New points: the same canvas describes them and has been painted again.
    rerender(<UsageChart dataPoints={points.slice(1, 2)} />);
    expect(container.querySelector("canvas")).toBe(canvas);
    expect(JSON.parse(canvas.dataset.labels!)).toEqual(["4/1-6/30"]);
    expect(JSON.parse(canvas.dataset.values!)).toEqual([[20_000], [400_000], [9_000_000]]);
    expect(Number(canvas.dataset.drawn)).toBeGreaterThan(drawn);
  });
});

const legendButton = (name: string) => screen.getByRole("button", { name });

describe("legend and tooltip", () => {
  it("opens the axis tooltip over the shown series and toggles series from the legend", () => {
    const { container } = render(<UsageChart dataPoints={points} />);
    const canvas = container.querySelector("canvas")!;
    const layout = layoutFor(INITIAL_VISIBILITY);
    const middle = (layout.plot.top + layout.plot.bottom) / 2;

    fireEvent.mouseMove(canvas, { clientX: layout.xs[0] + 3, clientY: middle });
    expect(tooltipRows(container)).toEqual(["1/1-3/31", "Input tokens:1.2K", "Output tokens:1.23M"]);
    // the dashed pointer line
    expect(fake.log.some((e) => e.op === "setLineDash")).toBe(true);

    fireEvent.click(legendButton("Cache read tokens"));
    fireEvent.mouseMove(canvas, { clientX: layout.xs[1], clientY: middle });
    expect(tooltipRows(container)).toEqual(["4/1-6/30", "Input tokens:20.0K", "Output tokens:400.0K", "Cache read tokens:9.00M"]);
    expect(fake.strokes()).toContain("#f59e0b");

    // every series hidden: no tooltip
    for (const name of ["Input tokens", "Output tokens", "Cache read tokens"]) fireEvent.click(legendButton(name));
    fireEvent.mouseMove(canvas, { clientX: layout.xs[1], clientY: middle });
    expect(tooltipRows(container)).toBeNull();

    fireEvent.click(legendButton("Input tokens"));
    fireEvent.mouseMove(canvas, { clientX: layout.xs[2], clientY: middle });
    expect(tooltipRows(container)).toEqual(["7/1-7/2", "Input tokens:999"]);
    fireEvent.mouseLeave(canvas);
    expect(tooltipRows(container)).toBeNull();
  });

  it("hides the cache-read series again after every load", () => {
    const { container, rerender } = render(<UsageChart dataPoints={points} />);
    const layout = layoutFor(INITIAL_VISIBILITY);
    fireEvent.click(legendButton("Cache read tokens"));
    rerender(<UsageChart dataPoints={points} isLoading />);
    rerender(<UsageChart dataPoints={points} />);
    const middle = (layout.plot.top + layout.plot.bottom) / 2;
    fireEvent.mouseMove(container.querySelector("canvas")!, { clientX: layout.xs[0], clientY: middle });
    expect(tooltipRows(container)).toHaveLength(3);
  });
});

describe("series names", () => {
  afterEach(() => i18n.changeLanguage("en"));

  it.each(["en", "de", "zh"] as const)("names the series in the interface language (%s) on the canvas, the legend buttons and the tooltip", async (code) => {
    await i18n.changeLanguage(code);
    const { usage } = tables[code];
    const names: SeriesNames = [usage.seriesInput, usage.seriesOutput, usage.seriesCacheRead];
    const { container } = render(<UsageChart dataPoints={points} />);
    const drawn = fake.log.filter((e) => e.op === "fillText").map((e) => e.args[0]);
    expect(drawn).toEqual(expect.arrayContaining([...names]));
    expect([...container.querySelectorAll("button.chart-legend-button")].map((b) => b.textContent)).toEqual(names);
    const layout = layoutChart(buildChartModel(points, names), INITIAL_VISIBILITY, WIDTH, measure);
    fireEvent.mouseMove(container.querySelector("canvas")!, { clientX: layout.xs[0], clientY: (layout.plot.top + layout.plot.bottom) / 2 });
    expect(tooltipRows(container)).toEqual(["1/1-3/31", `${names[0]}:1.2K`, `${names[1]}:1.23M`]);
  });

  it("re-labels a shown chart when the language changes, keeping the series shown or hidden", async () => {
    const { container } = render(<UsageChart dataPoints={points} />);
    fireEvent.click(legendButton("Cache read tokens"));
    await act(() => i18n.changeLanguage("de"));
    const buttons = [...container.querySelectorAll("button.chart-legend-button")];
    expect(buttons.map((b) => [b.textContent, b.getAttribute("aria-pressed")])).toEqual([
      [tables.de.usage.seriesInput, "true"],
      [tables.de.usage.seriesOutput, "true"],
      [tables.de.usage.seriesCacheRead, "true"],
    ]);
  });
});

describe("accessibility", () => {
  it("names the chart, says what it shows, and makes each legend entry a button over its drawn entry", () => {
    const { container } = render(<UsageChart dataPoints={points} rangeLabel="Last 7 Days" />);
    const chart = screen.getByRole("img", { name: "Token usage chart" });
    const summary = () => document.getElementById(chart.getAttribute("aria-describedby")!)!.textContent;
    expect(summary()).toBe("Last 7 Days: Input tokens 22.2K, Output tokens 1.6M");

    const buttons = [...container.querySelectorAll<HTMLButtonElement>("button")];
    const layout = layoutFor(INITIAL_VISIBILITY);
    expect(
      buttons.map((b) => [b.textContent, b.getAttribute("aria-pressed"), b.style.left, b.style.top, b.style.width, b.style.height]),
    ).toEqual(layout.legend.map((item) => [item.name, String(item.visible), `${item.box.x}px`, "10px", `${item.box.width}px`, "14px"]));

    fireEvent.click(legendButton("Cache read tokens"));
    expect(legendButton("Cache read tokens").getAttribute("aria-pressed")).toBe("true");
    expect(summary()).toBe("Last 7 Days: Input tokens 22.2K, Output tokens 1.6M, Cache read tokens 14.0M");
    for (const name of ["Input tokens", "Output tokens", "Cache read tokens"]) fireEvent.click(legendButton(name));
    expect(summary()).toBe("Last 7 Days: no series shown");

    void i18n.changeLanguage("de");
    expect(summary()).not.toContain("Input");
    void i18n.changeLanguage("en");
  });
});
