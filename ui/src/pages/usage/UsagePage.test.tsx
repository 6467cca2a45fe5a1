// @vitest-environment happy-dom
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import i18n from "../../i18n";
import { ScriptedBridge } from "../../testing/scriptedBridge";
import { REPORT_MARK, UsagePage } from "./UsagePage";

const report = (range: string, totals: [number, number, number], timestamps: string[] = []) => ({
  range,
  granularity: "daily",
  dataPoints: timestamps.map((timestamp, i) => ({
    timestamp,
    inputTokens: 100 * (i + 1),
    outputTokens: 50 * (i + 1),
    cacheReadTokens: 1_000,
    cacheCreationTokens: 10,
    totalTokens: 0,
    totalCost: 0,
  })),
  totals: {
    timestamp: "total",
    inputTokens: totals[0],
    outputTokens: totals[1],
    cacheReadTokens: totals[2],
    cacheCreationTokens: 7,
    totalTokens: 0,
    totalCost: 0,
  },
});

let bridge: ScriptedBridge;
let errors: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  vi.useFakeTimers();
  bridge = ScriptedBridge.install();
  bridge.answer("get_yearly_usage_stats", []);
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(async () => {
  await i18n.changeLanguage("en");
});

function renderUsage() {
  const view = render(<UsagePage />);
  const select = () => view.container.querySelector("select.filter-select") as HTMLSelectElement;
  const cardValues = () => [...view.container.querySelectorAll(".stat-value")].map((v) => v.textContent);
  const fetched = () => bridge.calls.filter((c) => c.cmd === "get_usage_stats").map((c) => c.args.range);
  const choose = (range: string) => fireEvent.change(select(), { target: { value: range } });
  const chartText = () => view.container.querySelector(".chart-container > .chart")!.textContent;
  return { ...view, select, cardValues, fetched, choose, chartText };
}

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const wait = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

describe("layout", () => {
  it("shows heading, cards, range drop-down, chart and heatmap in order", async () => {
    bridge.answer("get_usage_stats", report("last5hours", [1, 2, 3]));
    const { container, select } = renderUsage();
    await settle();
    const page = container.querySelector("#page-usage")!;
    expect(page.className).toBe("page active");
    expect([...page.children].map((c) => c.tagName.toLowerCase() + (c.className ? `.${c.className}` : ""))).toEqual([
      "h1",
      "div.stats-grid",
      "div.filters",
      "div.chart-container",
      "div.heatmap-section",
    ]);
    expect(page.querySelector("h1")!.textContent).toBe("Usage");
    const cards = [...page.querySelectorAll(".stat-card")];
    expect(cards.map((c) => [c.className, c.querySelector(".stat-icon")!.textContent, c.querySelector(".stat-label")!.textContent])).toEqual([
      ["stat-card card-input", "↓", "Input Tokens"],
      ["stat-card card-output", "↑", "Output Tokens"],
      ["stat-card card-cache", "⚙", "Cache Tokens"],
    ]);
    expect(page.querySelector(".filters > .filter-group > label")!.textContent).toBe("Time Range:");
    expect([...select().options].map((o) => [o.value, o.textContent])).toEqual([
      ["last5hours", "Last 5 Hours"],
      ["today", "Since Today"],
      ["last7days", "Last 7 Days"],
      ["thisweek", "Since This Week"],
      ["thismonth", "Since This Month"],
      ["alltime", "All Time"],
    ]);
    expect(select().value).toBe("last5hours");
    expect(page.querySelector(".chart-container > .chart canvas")).not.toBeNull();
    expect(page.querySelector(".heatmap-section > h2.section-title")!.textContent).toBe("Activity Heatmap");
    expect(page.querySelector(".heatmap-section > .heatmap-container")).not.toBeNull();
  });

  it.each([
    [[0, 999, 1_000], ["0", "999", "1.0K"]],
    [[1_234, 1_250, 1_234_567], ["1.2K", "1.3K", "1.2M"]],
  ])("cards write %j as %j", async (totals, texts) => {
    bridge.answer("get_usage_stats", report("last5hours", totals as [number, number, number]));
    const { cardValues } = renderUsage();
    await settle();
    expect(cardValues()).toEqual(texts);
  });
});

describe("fetching", () => {
  it("marks the page as loading during a fetch: '...', a disabled drop-down and 'loading...'", async () => {
    const reply = bridge.defer("get_usage_stats");
    const { select, cardValues, chartText, container } = renderUsage();
    expect(bridge.calls.filter((c) => c.cmd === "get_usage_stats").map((c) => c.args)).toEqual([
      { range: "last5hours", granularity: null },
    ]);
    expect(cardValues()).toEqual(["...", "...", "..."]);
    expect(select().disabled).toBe(true);
    expect(chartText()).toBe("loading...");
    await act(async () => reply.resolve(report("last5hours", [5, 6, 7], ["10:00", "10:30"])));
    expect(cardValues()).toEqual(["5", "6", "7"]);
    expect(select().disabled).toBe(false);
    expect(container.querySelector(".chart canvas")).not.toBeNull();
  });

  it("refetches every 120 s, restarting the count at each change of range, and never for alltime", async () => {
    bridge.answer("get_usage_stats", report("x", [1, 1, 1]));
    const { fetched, choose } = renderUsage();
    await settle();
    await wait(120_000);
    expect(fetched()).toEqual(["last5hours", "last5hours"]);

    await wait(50_000);
    choose("today");
    await settle();
    expect(fetched()).toEqual(["last5hours", "last5hours", "today"]);
    await wait(119_999);
    expect(fetched()).toHaveLength(3);
    await wait(1);
    expect(fetched()).toEqual(["last5hours", "last5hours", "today", "today"]);

    choose("alltime");
    await wait(600_000);
    expect(fetched().slice(4)).toEqual(["alltime"]);
    expect(vi.getTimerCount()).toBe(1); // the heatmap's own refresh only

    choose("last7days");
    await wait(120_000);
    expect(fetched().slice(4)).toEqual(["alltime", "last7days", "last7days"]);
  });

  it("marks the arrival of each report on the page's performance timeline, not that of a failure", async () => {
    const mark = vi.spyOn(performance, "mark");
    bridge.answer("get_usage_stats", report("x", [1, 1, 1]));
    const { choose } = renderUsage();
    await settle();
    choose("today");
    await settle();
    bridge.fail("get_usage_stats", "ccusage command failed");
    choose("alltime");
    await settle();
    expect(mark.mock.calls).toEqual([[REPORT_MARK], [REPORT_MARK]]);
  });

  it("keeps the previous figures on a failure, with the new range selected", async () => {
    bridge.answer("get_usage_stats", report("last5hours", [1_500, 2, 3], ["10:00", "10:30"]));
    const { select, cardValues, choose, container } = renderUsage();
    await settle();
    bridge.fail("get_usage_stats", "ccusage command failed: npm ERR!");
    choose("thismonth");
    await settle();
    expect(select().value).toBe("thismonth");
    expect(cardValues()).toEqual(["1.5K", "2", "3"]);
    expect(errors).toHaveBeenCalledWith("Failed to fetch usage stats:", "ccusage command failed: npm ERR!");
    expect(container.querySelector(".chart canvas")).not.toBeNull();
    expect(select().disabled).toBe(false);
  });

  it("reads 0 with an empty chart when the first fetch fails", async () => {
    bridge.fail("get_usage_stats", "Failed to get home directory");
    const { cardValues, container } = renderUsage();
    await settle();
    expect(cardValues()).toEqual(["0", "0", "0"]);
    expect(container.querySelector(".chart canvas")).not.toBeNull();
    expect(errors).toHaveBeenCalledTimes(1);
  });

  it("lets the first of two overlapping fetches clear loading, each reply replacing the report", async () => {
    const slow = bridge.defer("get_usage_stats");
    const quick = bridge.defer("get_usage_stats");
    const { cardValues } = renderUsage();
    await wait(120_000);
    await act(async () => quick.resolve(report("last5hours", [2, 2, 2])));
    expect(cardValues()).toEqual(["2", "2", "2"]);
    await act(async () => slow.resolve(report("last5hours", [1, 1, 1])));
    expect(cardValues()).toEqual(["1", "1", "1"]);
  });

  it("stops its timer at unmount; a fetch still running then changes nothing", async () => {
    const late = bridge.defer("get_usage_stats");
    const { unmount, fetched } = renderUsage();
    unmount();
    expect(vi.getTimerCount()).toBe(0);
    late.reject("Failed to execute command: gone");
    await wait(600_000);
    expect(fetched()).toEqual(["last5hours"]);
    expect(errors).not.toHaveBeenCalled();
  });
});

describe("legend", () => {
  // A canvas context that records the colour of every stroke, 6 px per character of text.
  function strokeRecorder() {
    const strokes: unknown[] = [];
    let colour: unknown;
    const ctx = new Proxy({} as Record<string, unknown>, {
      get(t, key: string) {
        if (key === "measureText") return (text: string) => ({ width: text.length * 6 });
        if (key === "createLinearGradient") return () => ({ addColorStop: () => {} });
        if (key === "clearRect") return () => strokes.splice(0);
        if (key === "stroke") return () => strokes.push(colour);
        return key in t ? t[key] : () => {};
      },
      set(t, key: string, value) {
        if (key === "strokeStyle") colour = value;
        t[key] = value;
        return true;
      },
    });
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(ctx as unknown as CanvasRenderingContext2D);
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(800);
    return strokes;
  }

  it("starts over with cache read hidden after every fetch, even one answered at once", async () => {
    const strokes = strokeRecorder();
    const answer = report("last5hours", [1, 2, 3], ["10:00", "10:30"]);
    bridge.answer("get_usage_stats", answer);
    const { container } = renderUsage();
    await settle();
    const cacheColour = "#f59e0b";
    expect(strokes).not.toContain(cacheColour);

    // The user shows the cache-read series through its legend entry.
    fireEvent.click(within(container.querySelector<HTMLElement>(".chart")!).getByRole("button", { name: "Cache read tokens" }));
    expect(strokes).toContain(cacheColour);

    // The timer's fetch, answered before the loading text could be shown, still redraws the
    // chart from scratch.
    await wait(120_000);
    expect(strokes.length).toBeGreaterThan(0);
    expect(strokes).not.toContain(cacheColour);
  });
});

describe("language", () => {
  it("translates heading, labels, drop-down and heatmap title; '...' and 'loading...' stay", async () => {
    bridge.defer("get_usage_stats");
    const { container, cardValues, chartText } = renderUsage();
    await act(async () => {
      await i18n.changeLanguage("de");
    });
    const de = i18n.getFixedT("de");
    expect(container.querySelector("h1")!.textContent).toBe(de("usage.title"));
    expect(container.querySelector(".stat-label")!.textContent).toBe(de("usage.inputTokens"));
    expect(container.querySelector(".filter-group label")!.textContent).toBe(de("usage.timeRange"));
    expect(screen.getByRole("option", { name: de("usage.alltime") })).toBeTruthy();
    expect(container.querySelector(".heatmap-section h2")!.textContent).toBe(de("usage.heatmapTitle"));
    expect(de("usage.heatmapTitle")).not.toBe("Activity Heatmap");
    expect(cardValues()).toEqual(["...", "...", "..."]);
    expect(chartText()).toBe("loading...");
  });
});
