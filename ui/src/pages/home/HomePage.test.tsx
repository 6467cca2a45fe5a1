// @vitest-environment happy-dom
import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useNavigate } from "react-router";
import { Toaster } from "sonner";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { ScriptedBridge } from "../../testing/scriptedBridge";
import { HomePage } from "./HomePage";
import { CONTACT_EMAIL } from "./contact";
import { EARLY_FRESH_MS, EARLY_WAIT_MS, earlyTodayAnswered, requestTodayEarly, takeEarlyToday } from "./todayUsage";

const report = (input: number, output: number, cacheRead: number) => ({
  range: "today",
  granularity: "hourly",
  dataPoints: [],
  totals: {
    timestamp: "total",
    inputTokens: input,
    outputTokens: output,
    cacheReadTokens: cacheRead,
    cacheCreationTokens: 123_456,
    totalTokens: input + output + cacheRead + 123_456,
    totalCost: 1.5,
  },
});

let bridge: ScriptedBridge;
let logs: ReturnType<typeof vi.spyOn>;
let errors: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  vi.useFakeTimers();
  bridge = ScriptedBridge.install();
  bridge.answer("get_yearly_usage_stats", []);
  logs = vi.spyOn(console, "log").mockImplementation(() => {});
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  takeEarlyToday();
});

// Links away from the page and back, so that tests can unmount and remount it the way the
// sidebar does.
function Away() {
  const navigate = useNavigate();
  return (
    <>
      <button onClick={() => navigate("/usage")}>away</button>
      <button onClick={() => navigate("/home")}>back</button>
    </>
  );
}

function renderHome() {
  const view = render(
    <MemoryRouter initialEntries={["/home"]}>
      <Routes>
        <Route path="/home" element={<HomePage />} />
        <Route path="/models" element={<p>models page</p>} />
        <Route path="/usage" element={<p>usage page</p>} />
      </Routes>
      <Away />
      <Toaster />
    </MemoryRouter>,
  );
  const cardValues = () => [...view.container.querySelectorAll(".stat-value")].map((v) => v.textContent);
  const button = (name: RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
  return { ...view, cardValues, button };
}

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));

describe("layout", () => {
  it("shows the three blocks with their classes, icons and texts", async () => {
    const { container } = renderHome();
    const page = container.querySelector("#page-home")!;
    expect(page.className).toBe("page active");
    expect(page.querySelector(".today-stats > .section-header > h1")!.textContent).toBe("Today's Usage");
    const cards = [...page.querySelectorAll(".today-stats .stats-grid > .stat-card")];
    expect(cards.map((c) => [c.className, c.querySelector(".stat-icon")!.textContent, c.querySelector(".stat-label")!.textContent])).toEqual([
      ["stat-card card-input", "↓", "Input Tokens"],
      ["stat-card card-output", "↑", "Output Tokens"],
      ["stat-card card-cache", "⚙", "Cache Tokens"],
    ]);
    expect(page.querySelector(".home-heatmap > h2.section-title")!.textContent).toBe("Daily Activity");
    expect(page.querySelector(".home-heatmap > .heatmap-container")).not.toBeNull();

    const features = [...page.querySelectorAll(".core-features > button")];
    expect(features.map((b) => [b.className, b.querySelector(".btn-icon")!.textContent, b.textContent])).toEqual([
      ["feature-btn primary", "\u2699\ufe0f", "\u2699\ufe0fSetup Model"],
      ["feature-btn secondary", "🚀", "🚀Launch Claude Code"],
      ["feature-btn screenshot", "📸", "📸ScreenshotCtrl+Shift+A"],
    ]);
    expect(features[2].lastElementChild!.className).toBe("shortcut");
    const actions = [...page.querySelectorAll(".action-buttons > button.action-btn")];
    expect(actions.map((b) => b.textContent)).toEqual([
      "💡Feature Request",
      "🐙GitHub",
      "\u2709\ufe0fContact Us",
      "🔗Share to Friends",
    ]);
    await settle();
  });

  it("goes to the Models page from the set-up button without calling anything", async () => {
    const { button } = renderHome();
    await settle();
    const before = bridge.calls.length;
    fireEvent.click(button(/Setup Model/));
    expect(screen.getByText("models page")).toBeTruthy();
    expect(bridge.calls.slice(before).filter((c) => c.cmd !== "get_usage_stats")).toEqual([]);
  });

  it("does nothing for GitHub and Share", async () => {
    const { button } = renderHome();
    await settle();
    const before = bridge.calls.length;
    fireEvent.click(button(/GitHub/));
    fireEvent.click(button(/Share to Friends/));
    await settle();
    expect(bridge.calls.length).toBe(before);
  });
});

describe("today's totals", () => {
  it("reads 0 until the first reply, then the compact card form", async () => {
    const reply = bridge.defer("get_usage_stats");
    const { cardValues } = renderHome();
    expect(cardValues()).toEqual(["0", "0", "0"]);
    expect(bridge.calls.filter((c) => c.cmd === "get_usage_stats")).toEqual([
      { cmd: "get_usage_stats", args: { range: "today", granularity: null } },
    ]);
    await act(async () => reply.resolve(report(999, 1_000, 1_234)));
    expect(cardValues()).toEqual(["999", "1.0K", "1.2K"]);
  });

  it.each([
    [[0, 0, 0], ["0", "0", "0"]],
    [[2_000_000, 999_950, 1_250], ["2.0M", "1000.0K", "1.3K"]],
  ])("totals %j read %j", async (counts, texts) => {
    bridge.answer("get_usage_stats", report(counts[0], counts[1], counts[2]));
    const { cardValues } = renderHome();
    await settle();
    expect(cardValues()).toEqual(texts);
  });

  it("refreshes every 10 s, keeps the last values on a failure, and logs one line per failed tick", async () => {
    bridge.answer("get_usage_stats", report(5, 6, 7));
    const { cardValues } = renderHome();
    await settle();
    bridge.fail("get_usage_stats", "Failed to read projects directory: Permission denied");
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(bridge.count("get_usage_stats")).toBe(4);
    expect(cardValues()).toEqual(["5", "6", "7"]);
    expect(errors.mock.calls).toEqual([
      ["Failed to fetch today usage:", "Failed to read projects directory: Permission denied"],
      ["Failed to fetch today usage:", "Failed to read projects directory: Permission denied"],
      ["Failed to fetch today usage:", "Failed to read projects directory: Permission denied"],
    ]);
    bridge.answer("get_usage_stats", report(8, 9, 10));
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(cardValues()).toEqual(["8", "9", "10"]);
  });

  it("does not wait for an outstanding fetch, and applies replies in the order they arrive", async () => {
    const first = bridge.defer("get_usage_stats");
    const second = bridge.defer("get_usage_stats");
    const { cardValues } = renderHome();
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(bridge.count("get_usage_stats")).toBe(2);
    await act(async () => second.resolve(report(2, 2, 2)));
    await act(async () => first.resolve(report(1, 1, 1)));
    expect(cardValues()).toEqual(["1", "1", "1"]);
  });

  it("stops at unmount and starts again with an immediate fetch on return", async () => {
    bridge.answer("get_usage_stats", report(5, 6, 7));
    const { button, cardValues } = renderHome();
    await settle();
    const late = bridge.defer("get_usage_stats");
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    fireEvent.click(button(/away/));
    late.resolve(report(1, 1, 1));
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(bridge.count("get_usage_stats")).toBe(2);
    expect(vi.getTimerCount()).toBe(0);

    bridge.answer("get_usage_stats", report(1, 2, 3));
    fireEvent.click(button(/back/));
    expect(cardValues()).toEqual(["0", "0", "0"]);
    expect(bridge.count("get_usage_stats")).toBe(3);
    await settle();
    expect(cardValues()).toEqual(["1", "2", "3"]);
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(bridge.count("get_usage_stats")).toBe(4);
  });
});

describe("the entry module's early request", () => {
  const todayCalls = () => bridge.count("get_usage_stats");

  it("stands for the first fetch: answered before mount, Home's first render shows the figures", async () => {
    bridge.answer("get_usage_stats", report(5, 6, 7));
    requestTodayEarly();
    await settle();
    const { cardValues } = renderHome();
    expect(cardValues()).toEqual(["5", "6", "7"]);
    await settle();
    expect(todayCalls()).toBe(1);
    bridge.answer("get_usage_stats", report(8, 9, 10));
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(todayCalls()).toBe(2);
    expect(cardValues()).toEqual(["8", "9", "10"]);
  });

  it.each([
    ["still outstanding at mount: its answer is applied", "pending"],
    ["failed: logged like any fetch", "failed"],
  ])("%s", async (_name, outcome) => {
    const early = bridge.defer("get_usage_stats");
    requestTodayEarly();
    const { cardValues } = renderHome();
    await settle();
    expect(todayCalls()).toBe(1);
    if (outcome === "pending") {
      await act(async () => early.resolve(report(1, 2, 3)));
      expect(cardValues()).toEqual(["1", "2", "3"]);
    } else {
      await act(async () => early.reject("Failed to read projects directory: Permission denied"));
      expect(cardValues()).toEqual(["0", "0", "0"]);
      expect(errors.mock.calls).toEqual([["Failed to fetch today usage:", "Failed to read projects directory: Permission denied"]]);
    }
  });

  // The first render waits for the answer, but never longer than EARLY_WAIT_MS.
  it.each([
    ["no early request: at once", "none", 0],
    ["answered: as soon as the answer is in", "answered", 5],
    ["failed: as soon as the failure is in", "failed", 5],
    ["answered late: after the wait, not the answer", "late", EARLY_WAIT_MS],
  ] as const)("the wait for the answer settles %s", async (_name, outcome, settlesAt) => {
    const early = bridge.defer("get_usage_stats");
    if (outcome !== "none") requestTodayEarly();
    if (outcome === "answered") setTimeout(() => early.resolve(report(1, 2, 3)), 5);
    if (outcome === "failed") setTimeout(() => early.reject("Failed to read projects directory: Permission denied"), 5);
    let settled: number | undefined;
    const start = Date.now();
    void earlyTodayAnswered().then(() => {
      settled = Date.now() - start;
    });
    await act(() => vi.advanceTimersByTimeAsync(EARLY_WAIT_MS * 3));
    expect(settled).toBe(settlesAt);
    if (outcome === "late") {
      // Home still takes the request over and shows its answer when it comes.
      const { cardValues } = renderHome();
      await act(async () => early.resolve(report(4, 5, 6)));
      expect(cardValues()).toEqual(["4", "5", "6"]);
    }
  });

  it("is used once, and not when older than Home's refresh period", async () => {
    bridge.answer("get_usage_stats", report(5, 6, 7));
    requestTodayEarly();
    await act(() => vi.advanceTimersByTimeAsync(EARLY_FRESH_MS + 1));
    const { cardValues, button } = renderHome();
    expect(cardValues()).toEqual(["0", "0", "0"]);
    await settle();
    expect(todayCalls()).toBe(2);
    fireEvent.click(button(/away/));
    fireEvent.click(button(/back/));
    await settle();
    expect(todayCalls()).toBe(3);
  });
});

describe("launch", () => {
  it("is busy while the command runs, sends one request for two quick presses, and toasts success", async () => {
    const launch = bridge.defer("launch_claude_code");
    const { button } = renderHome();
    await settle();
    const launchButton = button(/Launch Claude Code/);
    fireEvent.click(launchButton);
    fireEvent.click(launchButton);
    expect(launchButton.disabled).toBe(true);
    expect(launchButton.textContent).toBe("⏳Launching...");
    expect(bridge.count("launch_claude_code")).toBe(1);
    expect(bridge.calls.find((c) => c.cmd === "launch_claude_code")!.args).toEqual({});

    await act(async () => launch.resolve("Claude Code launched with Terminal successfully"));
    expect(launchButton.disabled).toBe(false);
    expect(launchButton.textContent).toBe("🚀Launch Claude Code");
    expect(logs).toHaveBeenCalledWith("Claude Code launched successfully");
    await settle();
    expect(screen.getByText("Claude Code launched successfully")).toBeTruthy();
  });

  it("shows the command's error text unchanged in the error toast", async () => {
    const text = `Failed to launch Claude Code with Terminal: "sh" <not found> & gone`;
    bridge.fail("launch_claude_code", text);
    const { button } = renderHome();
    await settle();
    fireEvent.click(button(/Launch Claude Code/));
    await settle();
    expect(errors).toHaveBeenCalledWith("Failed to launch Claude Code:", text);
    expect(screen.getByText(`Launch failed: ${text}`)).toBeTruthy();
    expect(button(/Launch Claude Code/).disabled).toBe(false);
  });

  it("still toasts when the launch ends after the page was left", async () => {
    const launch = bridge.defer("launch_claude_code");
    const { button } = renderHome();
    await settle();
    fireEvent.click(button(/Launch Claude Code/));
    fireEvent.click(button(/away/));
    await act(async () => launch.resolve("ok"));
    await settle();
    expect(screen.getByText("usage page")).toBeTruthy();
    expect(screen.getByText("Claude Code launched successfully")).toBeTruthy();
  });
});

describe("screenshot", () => {
  it("is busy while the selection runs and toasts the success with its second line", async () => {
    const shot = bridge.defer("take_screenshot");
    const { button } = renderHome();
    await settle();
    const shotButton = button(/Screenshot/);
    fireEvent.click(shotButton);
    expect(shotButton.disabled).toBe(true);
    expect(shotButton.textContent).toBe("⏳Taking...Ctrl+Shift+A");
    await act(async () => shot.resolve("/tmp/cc_screenshot/screenshot_20260311_150000.png"));
    expect(logs).toHaveBeenCalledWith("Screenshot saved to:", "/tmp/cc_screenshot/screenshot_20260311_150000.png");
    await settle();
    expect(screen.getByText("Screenshot taken")).toBeTruthy();
    expect(screen.getByText("Use Ctrl+V to paste in Claude")).toBeTruthy();
    expect(shotButton.disabled).toBe(false);
  });

  it("shows no toast when the selection is cancelled and frees the button", async () => {
    bridge.fail("take_screenshot", "Screenshot was cancelled or failed");
    const { button, container } = renderHome();
    await settle();
    fireEvent.click(button(/Screenshot/));
    await settle();
    expect(errors).toHaveBeenCalledWith("Screenshot failed:", "Screenshot was cancelled or failed");
    expect(container.querySelector("[data-sonner-toast]")).toBeNull();
    expect(button(/Screenshot/).textContent).toBe("📸ScreenshotCtrl+Shift+A");
  });
});

describe("mail", () => {
  it.each([
    [/Feature Request/, "Feature Request"],
    [/Contact Us/, "Contact"],
  ])("%s opens a mail URL with its subject and an empty body", async (name, subject) => {
    bridge.answer("opener|open_url", null);
    const { button, container } = renderHome();
    await settle();
    fireEvent.click(button(name));
    await settle();
    const calls = bridge.calls.filter((c) => c.cmd === "opener|open_url");
    expect(calls).toHaveLength(1);
    expect(Object.keys(calls[0].args)).toEqual(["url"]);
    const url = new URL(calls[0].args.url as string);
    expect(url.protocol).toBe("mailto:");
    expect(url.pathname).toBe(CONTACT_EMAIL);
    expect(url.searchParams.get("subject")).toBe(subject);
    expect(url.searchParams.get("body")).toBe("");
    expect(container.querySelector("[data-sonner-toast]")).toBeNull();
  });

  it("copies the address and names it in a toast when no mail client opens", async () => {
    bridge.fail("opener|open_url", "No application is registered for mailto");
    bridge.answer("clipboard|write_text", null);
    const { button } = renderHome();
    await settle();
    fireEvent.click(button(/Contact Us/));
    await settle();
    expect(errors).toHaveBeenCalledWith("Failed to open mail client:", "No application is registered for mailto");
    expect(bridge.calls.filter((c) => c.cmd === "clipboard|write_text").map((c) => c.args)).toEqual([{ text: CONTACT_EMAIL }]);
    expect(screen.getByText(`Please send email to ${CONTACT_EMAIL} (copied to clipboard)`)).toBeTruthy();
  });

  it("shows the error toast when the clipboard fails too", async () => {
    bridge.fail("opener|open_url", "no mail client");
    bridge.fail("clipboard|write_text", "clipboard unavailable");
    const { button } = renderHome();
    await settle();
    fireEvent.click(button(/Feature Request/));
    await settle();
    expect(errors.mock.calls).toEqual([
      ["Failed to open mail client:", "no mail client"],
      ["Failed to copy to clipboard:", "clipboard unavailable"],
    ]);
    expect(screen.getByText("Failed to open mail client")).toBeTruthy();
  });
});
