import { afterEach, describe, expect, it, vi } from "vitest";

import { commands, type CommandArgs, type CommandName } from "../commands/schema";
import { checkKind } from "../commands/validate";
import { checkAnswer, FakeBridge } from "./fakeBridge";
import { usageReport, yearlyUsage } from "./fakeData";

// One valid argument object per command; the type makes the list complete.
const sampleArgs: { [N in CommandName]: CommandArgs<N> } = {
  get_usage_stats: { range: "today", granularity: null },
  get_multiple_usage_stats: { queries: [{ range: "last7days", granularity: null }, { range: "alltime", granularity: "segments" }] },
  clear_usage_cache: {},
  get_cache_status: {},
  get_yearly_usage_stats: {},
  check_ccr_installed: {},
  install_ccr: {},
  setup_ccr_config: { openrouterApiKey: "sk-or-1", openrouterBaseUrl: "https://openrouter.ai/api/v1/chat/completions" },
  read_ccr_config: {},
  update_claude_settings_for_ccr: { apiKey: "sk-or-1", baseUrl: "https://x.test", modelName: "moonshotai/kimi-k2" },
  switch_to_claude_official_mode: {},
  save_api_config_to_claude: { apiKey: "k", baseUrl: "u", modelName: "m" },
  launch_claude_code: {},
  setup_notification_hook: { enable: true },
  setup_task_completion_hook: { enable: false },
  check_notification_hook_enabled: {},
  check_task_completion_hook_enabled: {},
  get_notification_port: {},
  get_simple_system_info: {},
  read_logs: { lines: 2 },
  get_log_info: {},
  clear_logs: {},
  export_logs: { targetPath: "/tmp/tidewick.log" },
  take_screenshot: {},
};

afterEach(() => {
  vi.useRealTimers();
});

describe("fake bridge", () => {
  it.each(Object.keys(commands) as CommandName[])("answers %s with a value of the command's kind", async (name) => {
    const value = await new FakeBridge().invoke(name, sampleArgs[name]);
    expect(checkAnswer(name, value)).toBeNull();
  });

  it.each([
    ["export_logs", {}, "invalid args `targetPath` for command `export_logs`: command export_logs missing required key targetPath"],
    ["setup_ccr_config", { openrouterBaseUrl: "u" }, "invalid args `openrouterApiKey` for command `setup_ccr_config`: command setup_ccr_config missing required key openrouterApiKey"],
    ["setup_notification_hook", { enable: "yes" }, "invalid args `enable` for command `setup_notification_hook`: enable: expected a boolean"],
    ["get_usage_stats", { range: "yesterday" }, expect.stringContaining("invalid args `range` for command `get_usage_stats`")],
    ["no_such_command", {}, "command `no_such_command` not found"],
  ])("refuses %s with %j as the native side does", async (name, args, text) => {
    await expect(new FakeBridge().invoke(name, args)).rejects.toEqual(text);
  });

  it("keeps what commands and services change", async () => {
    const bridge = new FakeBridge();
    await bridge.invoke("setup_task_completion_hook", { enable: true });
    expect(await bridge.invoke("check_task_completion_hook_enabled")).toBe(true);
    expect(await bridge.invoke("check_notification_hook_enabled")).toBe(false);
    await bridge.invoke("keystore|set", { key: "sk-or-9" });
    expect(await bridge.invoke("keystore|get")).toBe("sk-or-9");
    await bridge.invoke("keystore|delete");
    expect(await bridge.invoke("keystore|get")).toBe("");
    await bridge.invoke("global-shortcut|register", { shortcuts: ["Ctrl+B"], handler: { __channel__: 4 } });
    await expect(bridge.invoke("global-shortcut|register", { shortcuts: ["Ctrl+B"], handler: { __channel__: 5 } })).rejects.toBe(
      "shortcut `Ctrl+B` is already registered",
    );
    await expect(bridge.invoke("opener|open_url", { url: "file:///etc/passwd" })).rejects.toBe(
      "Not allowed to open url file:///etc/passwd",
    );
    expect(await bridge.invoke("read_logs", { lines: 1 })).toMatch(/Usage cache refreshed$/);
  });
});

describe("fake usage data", () => {
  // Wednesday 2025-06-18, 14:40 local time.
  const now = new Date(2025, 5, 18, 14, 40);

  it("builds each range's buckets the way the native side does", () => {
    const today = usageReport("today", now);
    expect(today.granularity).toBe("hourly");
    expect(today.dataPoints.map((p) => p.timestamp)).toEqual(
      Array.from({ length: 15 }, (_, h) => `${String(h).padStart(2, "0")}:00`),
    );
    const five = usageReport("last5hours", now);
    expect(five.dataPoints.map((p) => p.timestamp)).toEqual([
      "10:00", "10:30", "11:00", "11:30", "12:00", "12:30", "13:00", "13:30", "14:00", "14:30",
    ]);
    const week = usageReport("thisweek", now);
    expect(week.dataPoints.every((p) => p.timestamp >= "2025-06-16" && p.timestamp <= "2025-06-18")).toBe(true);
    const all = usageReport("alltime", now);
    expect(all.granularity).toBe("segments");
    expect(all.dataPoints.length).toBeLessThanOrEqual(4);
    expect(all.dataPoints[0].timestamp).toMatch(/^\d{4}-\d\d-\d\d ~ \d{4}-\d\d-\d\d$/);

    for (const report of [today, five, week, all]) {
      expect(checkKind("UsageReport", report)).toBeNull();
      const sum = report.dataPoints.reduce((n, p) => n + p.inputTokens, 0);
      expect(report.totals.inputTokens).toBe(sum);
      expect(report.totals.timestamp).toBe(report.dataPoints.length ? "total" : "");
    }
  });

  it("lists a year of days with use, oldest first, today's figures growing with the clock", () => {
    const year = yearlyUsage(now);
    expect(year.length).toBeGreaterThan(150);
    expect(year.length).toBeLessThan(366);
    expect([...year.map((d) => d.date)].sort()).toEqual(year.map((d) => d.date));
    expect(year.at(-1)?.date).toBe("2025-06-18");
    const later = yearlyUsage(new Date(2025, 5, 18, 17, 0)).at(-1)!;
    expect(later.inputTokens).toBeGreaterThan(year.at(-1)!.inputTokens);
    expect(yearlyUsage(now)).toEqual(year);
  });
});
