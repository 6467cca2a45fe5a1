// @vitest-environment happy-dom
import { act, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import i18n from "../../i18n";
import en from "../../i18n/locales/en";
import { SIDEBAR_LINKS, fakeTimerKeyboard, tabWalk } from "../../testing/keyboard";
import { startPage, type Page } from "../../testing/page";
import { ScriptedBridge } from "../../testing/scriptedBridge";
import { selfUpdate } from "../../update/settingsActions";
import type { UpdateOffer } from "../../update/types";

const DEFAULTS = { autoLaunchClaude: false, displayMode: "system", language: "en", autoUpdate: true, autoStart: true };
const LANGUAGE_NAMES = ["English", "简体中文", "繁體中文", "Español", "Français", "Deutsch", "日本語", "Português", "한국어"];

let bridge: ScriptedBridge;
let errors: ReturnType<typeof vi.spyOn>;
let page: Page;

beforeAll(() => {
  // German texts for every key the page shows, should the German table lack some: the page must
  // show whatever the German lookup gives, and that has to differ from English to be seen.
  const { languages: _names, ...settingsTexts } = en.settings;
  const marked = (texts: Record<string, string>) =>
    Object.fromEntries(Object.entries(texts).map(([key, text]) => [key, `DE ${text}`]));
  i18n.addResourceBundle("de", "translation", { settings: marked(settingsTexts), toast: marked(en.toast) }, true, false);
});

beforeEach(() => {
  vi.useFakeTimers();
  bridge = new ScriptedBridge();
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});

const state = () => page.state();

/** Opens the Settings page as a fresh page load, with these settings stored (none when null). */
async function openSettings(settings: Record<string, unknown> | null = {}) {
  const storage: Record<string, string> = settings === null ? {} : { appSettings: JSON.stringify({ ...DEFAULTS, ...settings }) };
  page = await startPage({ path: "/settings", bridge, storage });
  const rows = () => [...page.container.querySelectorAll(".settings-list > .setting-item")];
  const row = (icon: string) => rows().find((r) => r.querySelector(".setting-icon")!.textContent === icon)!;
  const toggle = (icon: string) => row(icon).querySelector<HTMLInputElement>("label.toggle-switch > input.toggle-input")!;
  const versionLine = () => row("📦").querySelector<HTMLElement>(".setting-desc")!;
  const installButton = () => row("📦").querySelector<HTMLButtonElement>("button.setting-button");
  const languageSelect = () => row("🌐").querySelector<HTMLSelectElement>("select.setting-select")!;
  return { ...page, rows, row, toggle, versionLine, installButton, languageSelect };
}

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const toastTexts = () =>
  [...document.querySelectorAll("[data-sonner-toast]")].map((t) => t.querySelector("[data-title]")?.textContent ?? "");
const storedSettings = () => JSON.parse(localStorage.getItem("appSettings")!) as Record<string, unknown>;

// A stand-in for the self-update flow in place of the default actions: the test decides what the
// check finds and sees the install.
function fakeUpdateActions() {
  const reports: ((offer: UpdateOffer) => void)[] = [];
  const installs: ((installing: boolean) => void)[] = [];
  vi.spyOn(selfUpdate, "checkAvailability").mockImplementation((report) => void reports.push(report));
  vi.spyOn(selfUpdate, "install").mockImplementation((setInstalling) => void installs.push(setInstalling));
  return { reports, installs };
}

describe("layout", () => {
  it("shows the six rows with their icons, texts and controls, and the defaults when nothing is stored", async () => {
    const { container, rows, toggle, versionLine, installButton, languageSelect } = await openSettings(null);
    await settle();
    expect(container.querySelector("#page-settings")!.className).toBe("page active");
    expect(container.querySelector("#page-settings > h1")!.textContent).toBe("Settings");
    expect(
      rows().map((r) => [
        r.querySelector(".setting-icon")!.textContent,
        r.querySelector(".setting-info > h3.setting-title")!.textContent,
        r.querySelector(".setting-info > p.setting-desc")!.textContent,
      ]),
    ).toEqual([
      ["🚀", "Quick Launch Claude Code on Startup", "Automatically open Claude Code when launching Tidewick"],
      ["🎨", "Display Mode", "Choose the app theme appearance"],
      ["🌐", "Language", "Set application interface language"],
      ["🔄", "Auto Update", "Automatically check and install latest version"],
      ["📦", "Software Version", "Current Version: v0.4.0Already on the latest version"],
      ["⚡", "Auto Start on Boot", "Automatically run Tidewick when system starts"],
    ]);
    // Launch at login reads off: the service has no entry.
    expect([toggle("🚀").checked, toggle("🔄").checked, toggle("⚡").checked]).toEqual([false, true, false]);
    for (const icon of ["🚀", "🔄", "⚡"]) {
      expect(toggle(icon).type).toBe("checkbox");
      expect(toggle(icon).nextElementSibling!.className).toBe("toggle-slider");
    }

    const theme = container.querySelector<HTMLSelectElement>("select#theme-select.setting-select")!;
    expect([...theme.options].map((o) => [o.value, o.textContent])).toEqual([
      ["light", "Light"],
      ["dark", "Dark"],
      ["system", "System"],
    ]);
    expect(theme.value).toBe("system");
    expect([...languageSelect().options].map((o) => o.value)).toEqual(["en", "zh", "zh-TW", "es", "fr", "de", "ja", "pt", "ko"]);
    expect([...languageSelect().options].map((o) => o.textContent)).toEqual(LANGUAGE_NAMES);
    expect(languageSelect().value).toBe("en");

    const status = versionLine().querySelector("span")!;
    expect(status.textContent).toBe("Already on the latest version");
    expect(status.style.marginLeft).toBe("10px");
    expect(installButton()).toBeNull();
    expect(storedSettings().displayMode).toBe("system");
  });

  it("reads the version on every visit and shows an empty version when the read fails", async () => {
    bridge.fail("app|version", "application information unavailable");
    const { versionLine } = await openSettings();
    await settle();
    expect(versionLine().textContent).toBe("Current Version: vAlready on the latest version");
    expect(errors).not.toHaveBeenCalled();
    bridge.answer("app|version", "0.4.1");
    page.go("/usage");
    page.go("/settings");
    await settle();
    expect(versionLine().textContent).toBe("Current Version: v0.4.1Already on the latest version");
    expect(bridge.count("app|version")).toBe(2);
  });
});

describe("choices kept in the application state", () => {
  it("sets the theme from the display-mode select", async () => {
    const { container } = await openSettings();
    await settle();
    const theme = container.querySelector<HTMLSelectElement>("#theme-select")!;
    fireEvent.change(theme, { target: { value: "dark" } });
    await settle();
    expect([theme.value, localStorage.getItem("theme"), document.documentElement.getAttribute("data-theme")]).toEqual([
      "dark",
      "dark",
      "dark",
    ]);
    fireEvent.change(theme, { target: { value: "system" } });
    await settle();
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
  });

  it.each([
    ["🚀", "autoLaunchClaude", false],
    ["🔄", "autoUpdate", true],
  ])("flips the %s toggle's flag and stores a copy that differs in that field alone", async (icon, flag, initially) => {
    const { toggle } = await openSettings();
    await settle();
    const before = storedSettings();
    fireEvent.click(toggle(icon));
    await settle();
    expect(toggle(icon).checked).toBe(!initially);
    expect(storedSettings()).toEqual({ ...before, [flag]: !initially });
    expect(Object.keys(storedSettings())).toEqual(Object.keys(before));
    expect(bridge.count("autostart|enable") + bridge.count("autostart|disable")).toBe(0);
    expect(toastTexts()).toEqual([]);
  });

  it("launches Claude Code once per page load when the launch toggle is switched on", async () => {
    const { toggle } = await openSettings();
    fireEvent.click(toggle("🚀"));
    await settle();
    expect(bridge.callsOf("launch_claude_code")).toEqual([{}]);
    fireEvent.click(toggle("🚀"));
    await settle();
    fireEvent.click(toggle("🚀"));
    await settle();
    expect([toggle("🚀").checked, bridge.count("launch_claude_code")]).toEqual([true, 1]);
  });

  it("re-labels the whole page at once when the language changes, and keeps the language names", async () => {
    const { container, languageSelect } = await openSettings();
    await settle();
    const english = container.querySelector("#page-settings")!.textContent;
    fireEvent.change(languageSelect(), { target: { value: "de" } });
    await settle();

    const de = i18n.getFixedT("de");
    expect(i18n.language).toBe("de");
    expect(storedSettings().language).toBe("de");
    expect(container.querySelector("#page-settings > h1")!.textContent).toBe(de("settings.title"));
    expect([...container.querySelectorAll(".setting-title")].map((e) => e.textContent)).toEqual(
      ["autoLaunchTitle", "themeTitle", "languageTitle", "autoUpdateTitle", "checkUpdateTitle", "autoStartTitle"].map((k) =>
        de(`settings.${k}`),
      ),
    );
    expect([...container.querySelectorAll(".setting-desc")].map((e) => e.textContent)).toEqual([
      de("settings.autoLaunchDesc"),
      de("settings.themeDesc"),
      de("settings.languageDesc"),
      de("settings.autoUpdateDesc"),
      `${de("settings.currentVersion")}: v0.4.0${de("settings.alreadyLatestVersion")}`,
      de("settings.autoStartDesc"),
    ]);
    expect([...container.querySelectorAll<HTMLOptionElement>("#theme-select option")].map((o) => o.textContent)).toEqual([
      de("settings.themeLight"),
      de("settings.themeDark"),
      de("settings.themeSystem"),
    ]);
    expect([...languageSelect().options].map((o) => o.textContent)).toEqual(LANGUAGE_NAMES);
    expect(languageSelect().value).toBe("de");
    expect(container.querySelector("#page-settings > h1")!.textContent).not.toBe("Settings");
    expect(container.querySelector("#page-settings")!.textContent).not.toBe(english);
  });
});

describe("launch at login", () => {
  it.each([
    ["nothing stored, no entry", null, false],
    ["nothing stored, an entry", null, true],
    ["stored on, no entry", { autoStart: true }, false],
    ["stored off, an entry", { autoStart: false }, true],
  ] as const)("shows whether the entry exists and stores that, writing nothing (%s)", async (_case, stored, entry) => {
    bridge.autostart = entry;
    const { toggle } = await openSettings(stored);
    await settle();
    expect(bridge.count("autostart|is_enabled")).toBe(1);
    expect([toggle("⚡").checked, state().appSettings.autoStart, storedSettings().autoStart]).toEqual([entry, entry, entry]);
    expect(bridge.count("autostart|enable") + bridge.count("autostart|disable")).toBe(0);
    expect(bridge.autostart).toBe(entry);
    expect(toastTexts()).toEqual([]);
  });

  it("keeps the stored flag when the service cannot say, and tells the console", async () => {
    bridge.fail("autostart|is_enabled", "failed to locate the autostart directory: no home directory");
    const { toggle } = await openSettings({ autoStart: true });
    await settle();
    expect(toggle("⚡").checked).toBe(true);
    expect(errors).toHaveBeenCalledWith("Failed to read the autostart state:", "failed to locate the autostart directory: no home directory");
    expect(toastTexts()).toEqual([]);
  });

  it("asks the service first and moves the toggle only once it succeeded", async () => {
    bridge.autostart = true;
    const { toggle } = await openSettings();
    await settle();
    const disable = bridge.defer("autostart|disable");
    fireEvent.click(toggle("⚡"));
    expect(bridge.callsOf("autostart|disable")).toEqual([{}]);
    await settle();
    expect(toggle("⚡").checked).toBe(true);
    expect(state().appSettings.autoStart).toBe(true);
    await act(async () => disable.resolve(null));
    await settle();
    expect(toggle("⚡").checked).toBe(false);
    expect(storedSettings().autoStart).toBe(false);
    expect(toastTexts()).toEqual(["Auto-start disabled"]);

    fireEvent.click(toggle("⚡"));
    await settle();
    expect(bridge.callsOf("autostart|enable")).toEqual([{}]);
    expect(toggle("⚡").checked).toBe(true);
    expect(toastTexts()).toContain("Auto-start enabled");
    expect(bridge.autostart).toBe(true);
  });

  it("keeps the flag and the toggle when the service fails, and shows its error text", async () => {
    const text = "Failed to write /home/u/.config/autostart/com.quillmere.tidewick.desktop: Permission denied (os error 13)";
    bridge.fail("autostart|enable", text);
    const { toggle } = await openSettings({ autoStart: false });
    await settle();
    const before = localStorage.getItem("appSettings");
    fireEvent.click(toggle("⚡"));
    await settle();
    expect(errors).toHaveBeenCalledWith("Failed to toggle autostart:", text);
    expect(toastTexts()).toEqual([`Settings failed: ${text}`]);
    expect(toggle("⚡").checked).toBe(false);
    expect(state().appSettings.autoStart).toBe(false);
    expect(localStorage.getItem("appSettings")).toBe(before);
  });

  it("keeps a language chosen while the service was being asked", async () => {
    bridge.autostart = true;
    const { toggle, languageSelect } = await openSettings();
    await settle();
    const disable = bridge.defer("autostart|disable");
    fireEvent.click(toggle("⚡"));
    fireEvent.change(languageSelect(), { target: { value: "fr" } });
    await act(async () => disable.resolve(null));
    await settle();
    expect(storedSettings()).toMatchObject({ language: "fr", autoStart: false });
  });
});

describe("self-update actions", () => {
  it("starts one availability check per visit and offers the found version with the install button", async () => {
    const update = fakeUpdateActions();
    const { versionLine, installButton } = await openSettings();
    await settle();
    expect(update.reports).toHaveLength(1);
    // Until the check answers, the row shows the version alone.
    expect(versionLine().textContent).toBe("Current Version: v0.4.0");
    expect(installButton()).toBeNull();

    act(() => update.reports[0]({ available: true, newVersion: "0.5.0" }));
    const offer = versionLine().querySelector("span")!;
    expect(offer.textContent).toBe("New version v0.5.0 available");
    expect([offer.style.color, offer.style.marginLeft]).toEqual(["#10b981", "0.5rem"]);
    const button = installButton()!;
    expect([button.textContent, button.disabled]).toEqual(["Install and Restart", false]);
    expect([button.style.background, button.style.color, button.style.borderStyle]).toEqual(["#10b981", "white", "none"]);

    fireEvent.click(button);
    expect(update.installs).toHaveLength(1);
    act(() => update.installs[0](true));
    expect([installButton()!.textContent, installButton()!.disabled]).toEqual(["Installing...", true]);
    fireEvent.click(installButton()!);
    expect(update.installs).toHaveLength(1);
    act(() => update.installs[0](false));
    expect([installButton()!.textContent, installButton()!.disabled]).toEqual(["Install and Restart", false]);

    page.go("/usage");
    page.go("/settings");
    await settle();
    expect(update.reports).toHaveLength(2);
    expect(installButton()).toBeNull();
  });

  it("goes back to the latest-version text when a later check finds nothing", async () => {
    const update = fakeUpdateActions();
    const { versionLine, installButton } = await openSettings();
    await settle();
    act(() => update.reports[0]({ available: true, newVersion: "0.5.0" }));
    act(() => update.reports[0]({ available: false }));
    expect(versionLine().textContent).toBe("Current Version: v0.4.0Already on the latest version");
    expect(installButton()).toBeNull();
  });

  it("shows the running version and no button when the self-update service offers nothing", async () => {
    const { versionLine, installButton } = await openSettings({ autoUpdate: false });
    await settle();
    expect(versionLine().textContent).toBe("Current Version: v0.4.0Already on the latest version");
    expect(installButton()).toBeNull();
    expect(bridge.calls.map((c) => c.cmd).filter((c) => c.startsWith("updater|"))).toEqual(["updater|check"]);
  });
});

describe("keyboard", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("reaches the sidebar and every control with Tab, in the rows' order, each named by its row's title", async () => {
    // No update offered: the version row has no button.
    fakeUpdateActions();
    await openSettings();
    await settle();
    const user = fakeTimerKeyboard();
    expect(await tabWalk(user)).toEqual([
      ...SIDEBAR_LINKS,
      "switch Quick Launch Claude Code on Startup",
      "combobox Display Mode",
      "combobox Language",
      "switch Auto Update",
      "switch Auto Start on Boot",
    ]);
    expect(screen.getByRole("switch", { name: "Auto Update", description: "Automatically check and install latest version" })).toBeTruthy();
  });

  it("turns a focused switch over with Space", async () => {
    await openSettings({ autoUpdate: true, autoLaunchClaude: false });
    const user = fakeTimerKeyboard();
    const autoUpdate = screen.getByRole("switch", { name: "Auto Update" }) as HTMLInputElement;
    autoUpdate.focus();
    await user.keyboard(" ");
    expect([autoUpdate.checked, state().appSettings.autoUpdate, storedSettings().autoUpdate]).toEqual([false, false, false]);
    const autoLaunch = screen.getByRole("switch", { name: "Quick Launch Claude Code on Startup" }) as HTMLInputElement;
    autoLaunch.focus();
    await user.keyboard(" ");
    expect([autoLaunch.checked, state().appSettings.autoLaunchClaude]).toEqual([true, true]);
  });
});
