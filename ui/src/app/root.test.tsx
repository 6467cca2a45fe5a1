import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { FakeBridge } from "../dev/fakeBridge";
import { useAppContext } from "../state/AppProvider";
import { installBridge } from "../testing/page";

vi.mock("../analytics/dailyReport", () => ({ startDailyReport: vi.fn(async () => {}) }));
const { startDailyReport } = await import("../analytics/dailyReport");
const { renderRoot } = await import("./root");

afterEach(() => {
  document.body.innerHTML = "";
  vi.clearAllMocks();
});

describe("root render", () => {
  it("fails with \"Root element not found\" and starts nothing without the root element", () => {
    expect(() => renderRoot(document)).toThrow(new Error("Root element not found"));
    expect(startDailyReport).not.toHaveBeenCalled();
  });

  it("starts the daily report and renders the shell into the root element", async () => {
    installBridge(new FakeBridge());
    window.history.replaceState(null, "", "/");
    document.body.innerHTML = '<div id="root"></div>';
    const root = renderRoot(document);
    await act(async () => {});
    expect(startDailyReport).toHaveBeenCalledTimes(1);
    expect(document.querySelector("#root > .app > aside.sidebar + main.content #page-home")).toBeTruthy();
    expect(document.querySelector("#root > section[aria-label]")).toBeTruthy(); // the toaster
    act(() => root.unmount());
  });
});

describe("useAppContext", () => {
  it("fails outside AppProvider", () => {
    function Outside() {
      useAppContext();
      return null;
    }
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Outside />)).toThrow("useAppContext must be used within AppProvider");
    expect(screen.queryByText("Tidewick")).toBeNull();
  });
});
