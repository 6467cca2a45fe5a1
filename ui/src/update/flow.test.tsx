// @vitest-environment happy-dom
// The self-update flow in the real page (router, state, App root, toaster, Settings page) with fake
// timers, the fake bridge for the native side and a fake self-update service.
import { act, cleanup, fireEvent } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";

import { change, startPage, type Page } from "../testing/page";
import { ScriptedBridge } from "../testing/scriptedBridge";
import { fakeUpdater } from "../testing/fakeUpdater";
import i18n from "../i18n";
import de from "../i18n/locales/de";
import en from "../i18n/locales/en";
import { chunkMegabytes, readOnlyAdvice, UPDATE_DOWNLOADED_KEY, UPDATE_VERSION_KEY } from "./flow";

vi.mock("./updater", async (importOriginal) => {
  const { fakeUpdater } = await import("../testing/fakeUpdater");
  return { ...(await importOriginal<typeof import("./updater")>()), updater: fakeUpdater };
});

const SETTINGS = { autoLaunchClaude: false, displayMode: "system", language: "en", autoUpdate: true, autoStart: true };

let bridge: ScriptedBridge;
let log: MockInstance<typeof console.log>;
let error: MockInstance<typeof console.error>;
let page: Page;

beforeEach(() => {
  vi.useFakeTimers();
  fakeUpdater.reset();
  bridge = new ScriptedBridge();
  log = vi.spyOn(console, "log").mockImplementation(() => {});
  error = vi.spyOn(console, "error").mockImplementation(() => {});
});

/** A page load with these settings and update keys stored (no settings at all when null). */
async function start(settings: Record<string, unknown> | null = {}, stored: Record<string, string> = {}, path = "/home") {
  const storage = { ...stored, ...(settings === null ? {} : { appSettings: JSON.stringify({ ...SETTINGS, ...settings }) }) };
  page = await startPage({ path, bridge, storage });
  await wait(0);
  return page;
}

const wait = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const lines = () => log.mock.calls.map((c) => c.join(" "));
const updateLines = () => lines().filter((l) => l.startsWith("[AutoUpdate]") || l.startsWith("Downloaded:"));
const errors = () => error.mock.calls.map((c) => [...c]);
const toasts = () =>
  [...document.querySelectorAll("[data-sonner-toast]")].map((t) => ({
    type: t.getAttribute("data-type"),
    title: t.querySelector("[data-title]")?.textContent ?? "",
    description: t.querySelector("[data-description]")?.textContent ?? "",
  }));
const storedKeys = () => [localStorage.getItem(UPDATE_DOWNLOADED_KEY), localStorage.getItem(UPDATE_VERSION_KEY)];

describe("background update", () => {
  it("checks 3 s after start and stops when no update is offered", async () => {
    await start();
    await wait(2_999);
    expect(fakeUpdater.calls).toEqual([]);
    await wait(1);
    expect(fakeUpdater.calls).toEqual(["check#"]);
    expect(updateLines()).toEqual(["[AutoUpdate] Checking for updates...", "[AutoUpdate] Already on latest version"]);
    expect(storedKeys()).toEqual([null, null]);
    expect(toasts()).toEqual([]);
  });

  it("downloads and installs an offered update without restarting, and remembers its version", async () => {
    fakeUpdater.offered = "0.5.0";
    // Each chunk's own size, not a running total; a chunk without a length counts as 0.
    fakeUpdater.chunks = [65_536, 1_048_576, 5_242_880, undefined];
    await start();
    await wait(3_000);

    expect(fakeUpdater.calls).toEqual(["check#", "downloadAndInstall#1", "close#1"]);
    expect(updateLines()).toEqual([
      "[AutoUpdate] Checking for updates...",
      "[AutoUpdate] Found update: 0.5.0",
      "[AutoUpdate] Downloaded: 0.06 MB",
      "[AutoUpdate] Downloaded: 1.00 MB",
      "[AutoUpdate] Downloaded: 5.00 MB",
      "[AutoUpdate] Downloaded: 0.00 MB",
      "[AutoUpdate] Update downloaded and installed, will apply on next launch",
      "[AutoUpdate] Update downloaded, will apply on next launch",
    ]);
    expect(storedKeys()).toEqual(["true", "0.5.0"]);
    expect(bridge.count("process|restart")).toBe(0);
    expect(toasts()).toEqual([]);
    expect(errors()).toEqual([]);
  });

  it.each([
    ["the check", "check", "error sending request: connection refused"],
    ["the download", "downloadAndInstall", "Download failed: the server answered 500"],
    ["the install", "downloadAndInstall", "Failed to replace the application: Read-only file system (os error 30)"],
  ] as const)("reports a failure of %s on the console only and stores nothing", async (_case, step, text) => {
    fakeUpdater.offered = "0.5.0";
    fakeUpdater.failures[step] = text;
    await start();
    await wait(3_000);
    expect(errors()).toEqual([["[AutoUpdate] Failed to check or download update:", text]]);
    expect(updateLines()).not.toContain("[AutoUpdate] Update downloaded, will apply on next launch");
    expect(storedKeys()).toEqual([null, null]);
    expect(toasts()).toEqual([]);
  });

  it("starts nothing with automatic updates off, nor for a stored record that lacks the flag", async () => {
    fakeUpdater.offered = "0.5.0";
    await start({ autoUpdate: false });
    await wait(60_000);
    cleanup();
    await startPage({ path: "/home", bridge, storage: { appSettings: '{"language":"en"}' } });
    await wait(60_000);
    expect(fakeUpdater.calls).toEqual([]);
    expect(updateLines()).toEqual([]);
  });

  it("starts a further background update for each change of language or of the switch, cancelling none", async () => {
    await start();
    await wait(1_000);
    await change(() => page.state().setAppSettings({ ...SETTINGS, language: "de" }));
    await wait(1_000);
    // Off does not stop the two waiting; on again starts a third.
    await change(() => page.state().setAppSettings({ ...SETTINGS, language: "de", autoUpdate: false }));
    await change(() => page.state().setAppSettings({ ...SETTINGS, language: "de", autoUpdate: true }));
    await wait(1_000);
    expect(fakeUpdater.count("check")).toBe(1);
    await wait(1_000);
    expect(fakeUpdater.count("check")).toBe(2);
    await wait(1_000);
    expect(fakeUpdater.count("check")).toBe(3);
    await wait(60_000);
    expect(fakeUpdater.count("check")).toBe(3);
  });

  it("runs twice on a first start, when the stored language differs from the start language", async () => {
    await start(null);
    await wait(3_000);
    expect(fakeUpdater.count("check")).toBe(2);
  });

  it("starts no background update that is still waiting when the page goes away", async () => {
    await start();
    await wait(2_000);
    page.unmount();
    await wait(60_000);
    expect(fakeUpdater.calls).toEqual([]);
    expect(updateLines()).toEqual([]);
  });

  it("starts one background update under strict mode's trial unmount and mount", async () => {
    page = await startPage({ path: "/home", bridge, strict: true, storage: { appSettings: JSON.stringify(SETTINGS) } });
    await wait(60_000);
    expect(fakeUpdater.count("check")).toBe(1);
  });

  it("keeps installs of overlapping runs on their own update objects", async () => {
    fakeUpdater.offered = "0.5.0";
    const held = fakeUpdater.hold("downloadAndInstall");
    await start();
    await wait(1_000);
    await change(() => page.state().setAppSettings({ ...SETTINGS, language: "fr" }));
    await wait(3_000);
    held.release();
    await wait(0);
    expect(fakeUpdater.calls).toEqual(["check#", "downloadAndInstall#1", "check#", "downloadAndInstall#2", "close#2", "close#1"]);
    expect(storedKeys()).toEqual(["true", "0.5.0"]);
  });
});

describe("post-update check", () => {
  it("greets the installed version once, forgets it, and then checks for updates as usual", async () => {
    await start({}, { updateDownloaded: "true", updateVersion: "0.4.0" });
    expect(toasts()).toEqual([{ type: "success", title: "Successfully updated to v0.4.0", description: "" }]);
    expect(updateLines()).toEqual(["[AutoUpdate] Successfully updated to version 0.4.0"]);
    expect(storedKeys()).toEqual([null, null]);
    await wait(3_000);
    expect(fakeUpdater.count("check")).toBe(1);
    // A later run of the effect finds nothing stored: no second toast.
    await change(() => page.state().setAppSettings({ ...SETTINGS, language: "es" }));
    expect(toasts()).toHaveLength(1);
  });

  it("greets in the current language and also with automatic updates off", async () => {
    await start({ autoUpdate: false, language: "de" }, { updateVersion: "0.4.0" });
    expect(toasts()).toHaveLength(1);
    expect(toasts()[0].title).not.toBe("Successfully updated to v0.4.0");
    expect(toasts()[0].title).toContain("0.4.0");
    await wait(10_000);
    expect(fakeUpdater.calls).toEqual([]);
  });

  it("leaves a stored version that is not the running one in place, without a toast", async () => {
    await start({ autoUpdate: false }, { updateDownloaded: "true", updateVersion: "0.5.0" });
    expect(toasts()).toEqual([]);
    expect(storedKeys()).toEqual(["true", "0.5.0"]);
  });

  it("ends the run when the running version cannot be read: no toast, no background update", async () => {
    bridge.fail("app|version", "version unavailable");
    await start({}, { updateVersion: "0.4.0" });
    await wait(10_000);
    expect(toasts()).toEqual([]);
    expect(fakeUpdater.calls).toEqual([]);
    expect(storedKeys()).toEqual([null, "0.4.0"]);
    expect(errors()).toEqual([["[AutoUpdate] Failed to read the running version:", "version unavailable"]]);
  });

  it("does not read the version when nothing is stored", async () => {
    await start({ autoUpdate: false });
    expect(bridge.count("app|version")).toBe(0);
  });

  it("greets after a background update once the restarted page runs the new version", async () => {
    fakeUpdater.offered = "0.5.0";
    await start({ autoUpdate: true });
    await wait(3_000);
    expect(storedKeys()).toEqual(["true", "0.5.0"]);
    cleanup();

    // The next start still runs the old version: no toast, the keys stay.
    const stored = { updateDownloaded: "true", updateVersion: "0.5.0" };
    await start({ autoUpdate: false }, stored);
    expect(toasts()).toEqual([]);
    cleanup();

    bridge.answer("app|version", "0.5.0");
    await start({ autoUpdate: false }, stored);
    expect(toasts()).toEqual([{ type: "success", title: "Successfully updated to v0.5.0", description: "" }]);
    expect(storedKeys()).toEqual([null, null]);
  });
});

describe("Settings page", () => {
  async function openSettings() {
    await start({ autoUpdate: false }, {}, "/settings");
    const row = [...page.container.querySelectorAll(".setting-item")].find(
      (r) => r.querySelector(".setting-icon")!.textContent === "📦",
    )!;
    return {
      versionLine: () => row.querySelector(".setting-desc")!.textContent,
      button: () => row.querySelector<HTMLButtonElement>("button.setting-button"),
    };
  }

  it("offers the checked version with the install button", async () => {
    fakeUpdater.offered = "0.5.0";
    const offered = await openSettings();
    expect(offered.versionLine()).toBe("Current Version: v0.4.0New version v0.5.0 available");
    expect(offered.button()!.textContent).toBe("Install and Restart");
    // The offer was released: the install action checks afresh.
    expect(fakeUpdater.calls).toEqual(["check#", "close#1"]);
  });

  it.each([
    ["cannot reach the server", "error sending request"],
    ["finds an offer without a package for this system", "the update manifest offers version 0.5.0 but no package for linux-x86_64"],
  ])("shows the version alone when the check %s, and tells it on the console only", async (_case, text) => {
    fakeUpdater.failures.check = text;
    const failed = await openSettings();
    expect(failed.versionLine()).toBe("Current Version: v0.4.0");
    expect(failed.button()).toBeNull();
    expect(errors()).toEqual([["Update check failed:", text]]);
    expect(toasts()).toEqual([]);
  });

  it("installs: fresh check, download with progress, install, release, restart, staying busy", async () => {
    fakeUpdater.offered = "0.5.0";
    fakeUpdater.chunks = [65_536, 2_097_152];
    const { button } = await openSettings();
    fakeUpdater.calls.length = 0;
    const held = fakeUpdater.hold("install");
    fireEvent.click(button()!);
    await wait(0);
    expect([button()!.textContent, button()!.disabled]).toEqual(["Installing...", true]);
    fireEvent.click(button()!);
    held.release();
    await wait(0);

    expect(fakeUpdater.calls).toEqual(["check#", "download#2", "install#2", "close#2"]);
    expect(updateLines()).toEqual(["Downloaded: 0.06 MB", "Downloaded: 2.00 MB"]);
    expect(bridge.count("process|restart")).toBe(1);
    expect([button()!.textContent, button()!.disabled]).toEqual(["Installing...", true]);
    // The install action stores nothing, so no greeting follows the restart.
    expect(storedKeys()).toEqual([null, null]);
    expect(toasts()).toEqual([]);
  });

  it("says No update available when the fresh check finds nothing, and can be pressed again", async () => {
    fakeUpdater.offered = "0.5.0";
    const { button } = await openSettings();
    fakeUpdater.offered = null;
    fireEvent.click(button()!);
    await wait(0);
    expect(toasts()).toEqual([{ type: "error", title: "No update available", description: "" }]);
    expect([button()!.textContent, button()!.disabled]).toEqual(["Install and Restart", false]);
    expect(bridge.count("process|restart")).toBe(0);
  });

  // The tests run on Linux, as the page's build for this machine does.
  const READ_ONLY = {
    type: "error",
    title: "Cannot install update: App location has no write permission",
    description:
      "The running program's folder is not writable. Install Tidewick into a writable PREFIX (for example make install PREFIX=~/.local) and try again",
  };

  it.each([
    ["linux", "en", en.settings.installToWritablePrefix],
    ["linux", "de", de.settings.installToWritablePrefix],
    ["macos", "en", "Please move the app to /Applications/ folder and try again"],
  ] as const)("advises on an unwritable location as a %s build does, in %s", (os, code, advice) => {
    expect(readOnlyAdvice(i18n.getFixedT(code), os)).toBe(advice);
  });

  it.each([
    ["download", "Download failed: unexpected end of file", false],
    ["install", "Signature verification failed: the signature was made with another key", false],
    ["install", "Failed to replace the application: Read-only file system", true],
    ["install", "Failed to write the new executable: os error 30", true],
    ["install", "Failed to write the new executable: Permission denied (os error 13)", false],
    ["close", "resource not found", false],
    ["restart", "Failed to restart: no executable", false],
  ] as const)("reports a failed %s (%j) in a toast and is ready again", async (step, text, readOnly) => {
    fakeUpdater.offered = "0.5.0";
    if (step === "restart") bridge.fail("process|restart", text);
    else fakeUpdater.failures[step] = text;
    const { button } = await openSettings();
    fireEvent.click(button()!);
    await wait(0);

    expect(errors()).toEqual([["Update installation failed:", text]]);
    expect(toasts()).toEqual([readOnly ? READ_ONLY : { type: "error", title: `Installation failed: ${text}`, description: "" }]);
    expect([button()!.textContent, button()!.disabled]).toEqual(["Install and Restart", false]);
    if (step !== "restart") expect(bridge.count("process|restart")).toBe(0);
  });

  it("keeps the read-only toast 8 seconds and any other failure's for the toaster's 4", async () => {
    fakeUpdater.offered = "0.5.0";
    fakeUpdater.failures.install = "Read-only file system (os error 30)";
    const { button } = await openSettings();
    fireEvent.click(button()!);
    await wait(7_000);
    expect(toasts()).toHaveLength(1);
    await wait(1_500);
    expect(toasts()).toEqual([]);

    fakeUpdater.failures.install = "disk full";
    fireEvent.click(button()!);
    await wait(3_500);
    expect(toasts()).toHaveLength(1);
    await wait(1_500);
    expect(toasts()).toEqual([]);
  });
});

describe("progress size", () => {
  it.each([
    [{ event: "Progress", data: { chunkLength: 65_536 } }, "0.06"],
    [{ event: "Progress", data: { chunkLength: 1_048_576 } }, "1.00"],
    [{ event: "Progress", data: { chunkLength: 1_572_864 } }, "1.50"],
    [{ event: "Progress", data: {} }, "0.00"],
    [{ event: "Started", data: { contentLength: 1_048_576 } }, null],
    [{ event: "Finished" }, null],
  ] as const)("%j gives %j", (event, size) => {
    expect(chunkMegabytes(event as never)).toBe(size);
  });
});
