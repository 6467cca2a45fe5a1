// @vitest-environment happy-dom
import { act, fireEvent, render } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

import { ScriptedBridge } from "../../testing/scriptedBridge";
import { ActivityHeatmap } from "./ActivityHeatmap";

const NOW = new Date(2026, 2, 11, 15, 0); // a Wednesday
const item = (date: string, tokens: number) => ({
  date,
  inputTokens: tokens,
  outputTokens: 0,
  cacheCreationTokens: 777,
  cacheReadTokens: 0,
  totalTokens: tokens,
  totalCost: 0,
});

let bridge: ScriptedBridge;
let errors: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
  bridge = ScriptedBridge.install();
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});

const cells = (c: HTMLElement) => [...c.querySelectorAll(".heatmap-grid .heatmap-cell")] as HTMLElement[];
const levelOf = (cell: HTMLElement) => Number(/level-(\d)/.exec(cell.className)![1]);
// The square of a day: weeks are columns of seven from Sunday.
const cellFor = (c: HTMLElement, week: number, row: number) => cells(c)[week * 7 + row];
const settle = () => act(() => vi.advanceTimersByTimeAsync(0));

describe("data", () => {
  it("shows weekday names and legend at once, the squares after the first reply", async () => {
    const reply = bridge.defer("get_yearly_usage_stats");
    const { container } = render(<ActivityHeatmap />);
    expect(container.querySelector(".heatmap-days-label")!.textContent).toBe("MonWedFri");
    expect(container.querySelector(".heatmap-legend")!.textContent).toBe("LessMore");
    expect(container.querySelectorAll(".legend-squares .heatmap-cell")).toHaveLength(5);
    expect(cells(container)).toHaveLength(0);
    expect(container.querySelector(".heatmap-months")).toBeNull();

    await act(async () => reply.resolve([item("2026-03-09", 10_001), item("2026-03-11", 150_000), item("2026-03-11", 5)]));
    expect(bridge.calls).toEqual([{ cmd: "get_yearly_usage_stats", args: {} }]);
    expect(container.querySelectorAll(".heatmap-week")).toHaveLength(53);
    expect(container.querySelector(".heatmap-months")).not.toBeNull();
    expect(cells(container)).toHaveLength(371);
    expect(levelOf(cellFor(container, 52, 1))).toBe(2);
    // two items of one day: the later one counts
    expect(levelOf(cellFor(container, 52, 3))).toBe(1);
    expect(cells(container).filter((c) => levelOf(c) > 0)).toHaveLength(2);
  });

  it("places each month label over its week's column", async () => {
    bridge.answer("get_yearly_usage_stats", []);
    const { container } = render(<ActivityHeatmap />);
    await settle();
    const labels = [...container.querySelectorAll<HTMLElement>(".heatmap-months span")];
    // The first Sunday is 2025-03-09; April starts over week 4 (2025-04-06).
    expect(labels.slice(0, 2).map((l) => [l.textContent, l.style.getPropertyValue("--week-index")])).toEqual([
      ["Mar", "0"],
      ["Apr", "4"],
    ]);
    expect(labels).toHaveLength(13);
  });

  it("turns every square to level 0 when a refresh fails, and fills them again on the next success", async () => {
    bridge.answer("get_yearly_usage_stats", [item("2026-03-11", 50_000)]);
    const { container } = render(<ActivityHeatmap />);
    await settle();
    expect(levelOf(cellFor(container, 52, 3))).toBe(3);

    bridge.fail("get_yearly_usage_stats", "ccusage command failed: boom");
    await act(() => vi.advanceTimersByTimeAsync(120_000));
    expect(cells(container)).toHaveLength(371);
    expect(cells(container).every((c) => levelOf(c) === 0)).toBe(true);
    expect(errors).toHaveBeenCalledWith("Failed to load heatmap data:", "ccusage command failed: boom");

    bridge.answer("get_yearly_usage_stats", { not: "a list" });
    await act(() => vi.advanceTimersByTimeAsync(120_000));
    expect(errors).toHaveBeenCalledTimes(2);
    expect(errors.mock.calls[1][0]).toBe("Failed to load heatmap data:");
    expect(cells(container)).toHaveLength(371);

    bridge.answer("get_yearly_usage_stats", [item("2026-03-11", 50_000)]);
    await act(() => vi.advanceTimersByTimeAsync(120_000));
    expect(levelOf(cellFor(container, 52, 3))).toBe(3);
  });

  it("moves today on after midnight with the next refresh", async () => {
    vi.setSystemTime(new Date(2026, 2, 14, 23, 59)); // Saturday
    bridge.answer("get_yearly_usage_stats", [item("2026-03-14", 5), item("2026-03-15", 50_000)]);
    const { container } = render(<ActivityHeatmap />);
    await settle();
    const oldest = cellFor(container, 0, 0);
    expect(levelOf(cellFor(container, 52, 6))).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(120_000));
    // Sunday: a new column, the oldest week dropped
    expect(levelOf(cellFor(container, 52, 0))).toBe(3);
    expect(levelOf(cellFor(container, 51, 6))).toBe(1);
    expect(cellFor(container, 0, 0)).not.toBe(oldest);
  });
});

describe("timers", () => {
  it("fetches at mount and every 120 s, and stops at unmount; a late reply changes nothing", async () => {
    bridge.answer("get_yearly_usage_stats", []);
    const { unmount } = render(<ActivityHeatmap />);
    await settle();
    expect(bridge.count("get_yearly_usage_stats")).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(119_999));
    expect(bridge.count("get_yearly_usage_stats")).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(bridge.count("get_yearly_usage_stats")).toBe(2);

    const late = bridge.defer("get_yearly_usage_stats");
    await act(() => vi.advanceTimersByTimeAsync(120_000));
    unmount();
    expect(vi.getTimerCount()).toBe(0);
    late.reject("too late");
    await vi.advanceTimersByTimeAsync(600_000);
    expect(bridge.count("get_yearly_usage_stats")).toBe(3);
    expect(errors).not.toHaveBeenCalled();
  });

  it("does not wait for an outstanding fetch before the next one", async () => {
    bridge.defer("get_yearly_usage_stats");
    render(<ActivityHeatmap />);
    await act(() => vi.advanceTimersByTimeAsync(240_000));
    expect(bridge.count("get_yearly_usage_stats")).toBe(3);
  });
});

describe("tooltip", () => {
  async function mounted() {
    bridge.answer("get_yearly_usage_stats", [item("2026-03-10", 12_500), item("2026-03-11", 1_250)]);
    const view = render(<ActivityHeatmap />);
    await settle();
    const c = view.container;
    const tuesday = cellFor(c, 52, 2);
    const wednesday = cellFor(c, 52, 3);
    vi.spyOn(tuesday, "getBoundingClientRect").mockReturnValue({ left: 700, top: 300, width: 11, height: 11 } as DOMRect);
    vi.spyOn(wednesday, "getBoundingClientRect").mockReturnValue({ left: 700, top: 314, width: 11, height: 11 } as DOMRect);
    const tip = () => c.querySelector<HTMLElement>(".heatmap-tooltip");
    return { ...view, tuesday, wednesday, tip };
  }

  it("shows 300 ms after the pointer enters, above the square's centre, and hides 100 ms after it leaves", async () => {
    const { tuesday, tip } = await mounted();
    fireEvent.mouseEnter(tuesday);
    await act(() => vi.advanceTimersByTimeAsync(299));
    expect(tip()).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(tip()!.textContent).toBe("2026-03-10 • 12.5K tokens");
    expect(tip()!.querySelector(".heatmap-tooltip-content")).not.toBeNull();
    expect([tip()!.style.left, tip()!.style.top]).toEqual(["705.5px", "292px"]);

    fireEvent.mouseLeave(tuesday);
    await act(() => vi.advanceTimersByTimeAsync(99));
    expect(tip()).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(tip()).toBeNull();
  });

  it("keeps the old square's tooltip while moving on, until the new square's 300 ms have run", async () => {
    const { tuesday, wednesday, tip } = await mounted();
    fireEvent.mouseEnter(tuesday);
    await act(() => vi.advanceTimersByTimeAsync(300));
    fireEvent.mouseLeave(tuesday);
    await act(() => vi.advanceTimersByTimeAsync(50));
    fireEvent.mouseEnter(wednesday);
    await act(() => vi.advanceTimersByTimeAsync(299));
    expect(tip()!.textContent).toBe("2026-03-10 • 12.5K tokens");
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(tip()!.textContent).toBe("2026-03-11 • 1.3K tokens");
    expect(tip()!.style.top).toBe("306px");
  });

  it("shows nothing while the pointer crosses squares quickly, and No activity for an empty day", async () => {
    const { container, tip } = await mounted();
    const row = cells(container).slice(0, 40);
    for (const cell of row) {
      fireEvent.mouseEnter(cell);
      await act(() => vi.advanceTimersByTimeAsync(120));
      fireEvent.mouseLeave(cell);
    }
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(tip()).toBeNull();
    fireEvent.mouseEnter(row[0]);
    await act(() => vi.advanceTimersByTimeAsync(300));
    expect(tip()!.textContent).toBe("2025-03-09 • No activity");
  });

  it("cancels a pending show at unmount", async () => {
    const { tuesday, unmount } = await mounted();
    fireEvent.mouseEnter(tuesday);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});
