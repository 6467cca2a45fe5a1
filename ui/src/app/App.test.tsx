import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";

import userEvent from "@testing-library/user-event";

import { FakeBridge } from "../dev/fakeBridge";
import i18n from "../i18n";
import { change, startPage } from "../testing/page";
import { SCREENSHOT_SHORTCUT } from "./App";

const DEFAULT_API_CONFIG_TEXT =
  '{"provider":"openrouter","baseUrl":"https://openrouter.ai/api/v1/chat/completions","modelName":"","selectedModel":null}';
const DEFAULT_APP_SETTINGS_TEXT =
  '{"autoLaunchClaude":false,"displayMode":"system","language":"en","autoUpdate":true,"autoStart":false}';

let log: MockInstance<typeof console.log>;
let error: MockInstance<typeof console.error>;

beforeEach(() => {
  log = vi.spyOn(console, "log").mockImplementation(() => {});
  error = vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

// The names of the shortcut requests, in order.
const shortcutCalls = (bridge: FakeBridge) =>
  bridge.calls.filter((c) => c.cmd.startsWith("global-shortcut|")).map((c) => c.cmd.split("|")[1]);

const activeItems = () => Array.from(document.querySelectorAll(".nav-item.active")).map((a) => a.textContent);

describe("first start", () => {
  it("writes the defaults, never the API key, and switches from the start language to English", async () => {
    const changeLanguage = vi.spyOn(i18n, "changeLanguage");
    const page = await startPage();

    expect(localStorage.getItem("theme")).toBe("system");
    expect(localStorage.getItem("apiConfig")).toBe(DEFAULT_API_CONFIG_TEXT);
    expect(localStorage.getItem("appSettings")).toBe(DEFAULT_APP_SETTINGS_TEXT);
    expect(localStorage.length).toBe(3);
    // The fresh start began in "zh" (nothing stored); the state's "en" was handed over once.
    expect(changeLanguage.mock.calls).toEqual([["zh"], ["en"]]);
    expect(i18n.language).toBe("en");
    expect(screen.getByText("Home")).toBeTruthy();
    // No key in the store: nothing written there, only asked.
    expect(page.bridge.callsOf("keystore|get")).toHaveLength(1);
    expect(page.bridge.callsOf("keystore|set")).toHaveLength(0);
    expect(page.bridge.callsOf("keystore|delete")).toHaveLength(0);
    // The change of language counts: the shortcut was registered again.
    expect(shortcutCalls(page.bridge)).toEqual(["unregister", "register", "unregister", "register"]);
  });

  it("runs the App root's effects before the state is written", async () => {
    const bridge = new FakeBridge();
    let themeAtRegistration: string | null | undefined;
    bridge.override("global-shortcut|register", () => {
      if (themeAtRegistration === undefined) themeAtRegistration = localStorage.getItem("theme");
      return null;
    });
    await startPage({ bridge });
    expect(themeAtRegistration).toBeNull();
    expect(localStorage.getItem("theme")).toBe("system");
  });
});

describe("stored records", () => {
  it.each([
    ["not an object: a list", "[1,2]"],
    ["not an object: a number", "42"],
    ["not an object: a text", '"en"'],
    ["not an object: null", "null"],
    ["not JSON", "{language: en"],
  ])("appSettings %s counts as absent and is replaced by the default", async (_, stored) => {
    await startPage({ storage: { appSettings: stored, apiConfig: stored } });
    expect(localStorage.getItem("appSettings")).toBe(DEFAULT_APP_SETTINGS_TEXT);
    expect(localStorage.getItem("apiConfig")).toBe(DEFAULT_API_CONFIG_TEXT);
  });

  it("keeps a valid record whole, in its own key order, without filling in missing fields", async () => {
    const settings = '{"language":"fr","autoLaunchClaude":false,"displayMode":"dark"}';
    const api = '{"provider":"openrouter","baseUrl":"https://example.test/v1","modelName":"m","selectedModel":null}';
    const page = await startPage({ storage: { appSettings: settings, apiConfig: api, theme: "dark" } });
    expect(localStorage.getItem("appSettings")).toBe(settings);
    expect(localStorage.getItem("apiConfig")).toBe(api);
    expect(page.state().appSettings.autoUpdate).toBeUndefined();
    expect(page.state().apiConfig.baseUrl).toBe("https://example.test/v1");
    expect(i18n.language).toBe("fr");
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
  });

  it("stays in the start language when the stored record has no language", async () => {
    const changeLanguage = vi.spyOn(i18n, "changeLanguage");
    await startPage({ storage: { appSettings: '{"autoUpdate":false}' } });
    expect(i18n.language).toBe("zh");
    expect(changeLanguage).toHaveBeenCalledTimes(1); // only the test's own fresh start
  });

  it("moves the API key of an old record to the key store and writes the record without it", async () => {
    const old = '{"provider":"openrouter","apiKey":"sk-or-old","baseUrl":"https://x.test","modelName":"","selectedModel":null}';
    const page = await startPage({ storage: { apiConfig: old } });
    expect(localStorage.getItem("apiConfig")).toBe(
      '{"provider":"openrouter","baseUrl":"https://x.test","modelName":"","selectedModel":null}',
    );
    expect(page.bridge.callsOf("keystore|set")).toEqual([{ key: "sk-or-old" }]);
    expect(page.bridge.storedKey).toBe("sk-or-old");
    // The key from the old record is the newest: the store is not asked.
    expect(page.bridge.callsOf("keystore|get")).toHaveLength(0);
    expect(page.state().apiConfig.apiKey).toBe("sk-or-old");
  });
});

describe("the API key", () => {
  it("comes from the key store and is written there, never to local storage", async () => {
    const bridge = new FakeBridge();
    bridge.storedKey = "sk-or-stored";
    const page = await startPage({ bridge });
    expect(page.state().apiConfig.apiKey).toBe("sk-or-stored");
    // Taking the stored key over does not write it back.
    expect(bridge.callsOf("keystore|set")).toHaveLength(0);

    await change(() => page.state().setApiConfig({ ...page.state().apiConfig, apiKey: "sk-or-new" }));
    await change(() => page.state().setApiConfig({ ...page.state().apiConfig, modelName: "x/y" }));
    expect(bridge.callsOf("keystore|set")).toEqual([{ key: "sk-or-new" }]);
    await change(() => page.state().setApiConfig({ ...page.state().apiConfig, apiKey: "" }));
    expect(bridge.callsOf("keystore|delete")).toHaveLength(1);
    expect(bridge.storedKey).toBe("");

    for (let i = 0; i < localStorage.length; i++) {
      expect(localStorage.getItem(localStorage.key(i)!)).not.toMatch(/sk-or/);
    }
  });

  it("stays in memory when the key store fails, with a console error", async () => {
    const bridge = new FakeBridge();
    const noStore = () => {
      throw "The Secret Service is not available";
    };
    bridge.override("keystore|get", noStore);
    bridge.override("keystore|set", noStore);
    const page = await startPage({ bridge });
    expect(error).toHaveBeenCalledWith("Failed to read the API key:", "The Secret Service is not available");

    await change(() => page.state().setApiConfig({ ...page.state().apiConfig, apiKey: "sk-or-typed" }));
    expect(error).toHaveBeenCalledWith("Failed to store the API key:", "The Secret Service is not available");
    expect(page.state().apiConfig.apiKey).toBe("sk-or-typed");
    expect(JSON.stringify({ ...localStorage })).not.toMatch(/sk-or-typed/);
  });

  it("does not let a late answer of the store replace a key typed meanwhile", async () => {
    const bridge = new FakeBridge();
    let answer: (key: string) => void = () => {};
    bridge.override("keystore|get", () => new Promise<string>((resolve) => (answer = resolve)));
    const page = await startPage({ bridge });
    await change(() => page.state().setApiConfig({ ...page.state().apiConfig, apiKey: "sk-or-typed" }));
    await change(() => answer("sk-or-older"));
    expect(page.state().apiConfig.apiKey).toBe("sk-or-typed");
  });
});

describe("routes and sidebar", () => {
  it("replaces the address / with /home, so going back does not return to /", async () => {
    const before = window.history.length;
    await startPage({ path: "/" });
    expect(window.location.pathname).toBe("/home");
    expect(window.history.length).toBe(before);
    expect(document.querySelector("#page-home h1")?.textContent).toBe("Today's Usage");
    expect(activeItems()).toEqual(["🏠Home"]);
  });

  it.each([
    ["/models", "#page-models", "Models"],
    ["/usage", "#page-usage", "Usage"],
    ["/notifications", "#page-notifications", "Notifications"],
    ["/settings", "#page-settings", "Settings"],
  ])("%s shows its page with its sidebar item active", async (path, id, label) => {
    await startPage({ path });
    expect(document.querySelector(`${id}.page.active h1`)).toBeTruthy();
    expect(activeItems()).toEqual([expect.stringContaining(label)]);
  });

  it("shows the Memory page at /memory, with no sidebar item leading there", async () => {
    await startPage({ path: "/memory" });
    expect(document.querySelector("#page-memory h1")?.textContent).toBe("Memory");
    expect(activeItems()).toEqual([]);
    expect(Array.from(document.querySelectorAll(".nav-item")).map((a) => a.getAttribute("href"))).toEqual([
      "/home",
      "/models",
      "/usage",
      "/notifications",
      "/settings",
    ]);
  });

  it("shows an empty content area and no active item for an unknown path", async () => {
    await startPage({ path: "/nowhere" });
    expect(document.querySelector("main.content")?.childNodes).toHaveLength(0);
    expect(document.querySelector("aside.sidebar .sidebar-header h2")?.textContent).toBe("Tidewick");
    expect(activeItems()).toEqual([]);
  });

  it("navigates by the sidebar links", async () => {
    await startPage({ path: "/home" });
    fireEvent.click(screen.getByText("Usage"));
    expect(window.location.pathname).toBe("/usage");
    expect(activeItems()).toEqual(["📊Usage"]);
    expect(document.querySelector("#page-usage")).toBeTruthy();
  });
});

describe("focus after a page change", () => {
  const focusedText = () => (document.activeElement === document.body ? "(the document)" : document.activeElement?.textContent);

  it("moves to the new page's heading after Enter on Home's Setup Model, so Tab goes on within that page", async () => {
    await startPage({ path: "/home", storage: { appSettings: DEFAULT_APP_SETTINGS_TEXT } });
    const user = userEvent.setup();
    screen.getByRole("button", { name: /Setup Model/ }).focus();
    await user.keyboard("{Enter}");
    expect(window.location.pathname).toBe("/models");
    expect(document.activeElement).toBe(document.querySelector("#page-models h1"));
    expect(focusedText()).toBe("Models");
    await user.tab();
    expect(document.activeElement?.closest("#page-models")).not.toBeNull();
  });

  it("leaves the focus on a sidebar link that changed the page, and moves nothing at the start's redirect", async () => {
    await startPage({ path: "/", storage: { appSettings: DEFAULT_APP_SETTINGS_TEXT } });
    expect(window.location.pathname).toBe("/home");
    expect(focusedText()).toBe("(the document)");
    const user = userEvent.setup();
    const usage = screen.getByRole("link", { name: /Usage/ });
    usage.focus();
    await user.keyboard("{Enter}");
    expect(window.location.pathname).toBe("/usage");
    expect(document.activeElement).toBe(usage);
  });
});

describe("theme", () => {
  it.each([
    ["light", "light"],
    ["dark", "dark"],
    ["system", null],
    ["sepia", null],
  ])("%s is stored as it is and sets data-theme to %s", async (theme, attribute) => {
    const page = await startPage({ storage: { theme: "dark" } });
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    await change(() => page.state().setTheme(theme));
    expect(document.documentElement.getAttribute("data-theme")).toBe(attribute);
    expect(localStorage.getItem("theme")).toBe(theme);
  });
});

describe("screenshot shortcut", () => {
  const settled = { storage: { appSettings: DEFAULT_APP_SETTINGS_TEXT } };

  it("registers with a channel, takes a screenshot on a press and ignores the release", async () => {
    const page = await startPage(settled);
    expect(shortcutCalls(page.bridge)).toEqual(["unregister", "register"]);
    const [register] = page.bridge.callsOf("global-shortcut|register");
    expect(register.shortcuts).toEqual([SCREENSHOT_SHORTCUT]);
    expect(register.handler).toEqual({ __channel__: expect.any(Number) });

    await act(async () => void page.bridge.pressShortcut(SCREENSHOT_SHORTCUT, "Released"));
    expect(page.bridge.callsOf("take_screenshot")).toHaveLength(0);

    await act(async () => void page.bridge.pressShortcut(SCREENSHOT_SHORTCUT, "Pressed"));
    expect(log).toHaveBeenCalledWith("Global shortcut triggered:", SCREENSHOT_SHORTCUT);
    expect(page.bridge.callsOf("take_screenshot")).toEqual([{}]);
    expect(log).toHaveBeenCalledWith("Screenshot saved to:", expect.stringMatching(/^\/tmp\/cc_screenshot\/screenshot_/));
    await waitFor(() => expect(screen.getByText("Screenshot taken")).toBeTruthy());
    expect(screen.getByText("Use Ctrl+V to paste in Claude")).toBeTruthy();
    // A green success toast at the top centre.
    const shown = document.querySelector("[data-sonner-toast]")!;
    expect([shown.getAttribute("data-type"), shown.getAttribute("data-rich-colors")]).toEqual(["success", "true"]);
    expect([shown.getAttribute("data-y-position"), shown.getAttribute("data-x-position")]).toEqual(["top", "center"]);
  });

  it("writes a cancelled screenshot to the console and shows no toast", async () => {
    const page = await startPage(settled);
    page.bridge.override("take_screenshot", () => {
      throw "Screenshot was cancelled or failed";
    });
    await act(async () => void page.bridge.pressShortcut(SCREENSHOT_SHORTCUT));
    expect(error).toHaveBeenCalledWith("Screenshot failed:", "Screenshot was cancelled or failed");
    expect(document.querySelector("[data-sonner-toast]")).toBeNull();
  });

  it("unregisters before registering again on a change of language, and at unmount", async () => {
    const page = await startPage(settled);
    const firstChannel = page.bridge.callsOf("global-shortcut|register")[0].handler;
    await change(() => page.state().setAppSettings({ ...page.state().appSettings, language: "de" }));
    expect(shortcutCalls(page.bridge)).toEqual(["unregister", "register", "unregister", "register"]);
    const secondChannel = page.bridge.callsOf("global-shortcut|register")[1].handler;
    expect(secondChannel).not.toEqual(firstChannel);
    // The new registration holds the new language's action.
    await act(async () => void page.bridge.pressShortcut(SCREENSHOT_SHORTCUT));
    await waitFor(() => expect(screen.getByText(i18n.t("toast.screenshotSuccess"))).toBeTruthy());
    expect(i18n.language).toBe("de");

    page.unmount();
    expect(shortcutCalls(page.bridge).at(-1)).toBe("unregister");
    expect(page.bridge.shortcuts.size).toBe(0);
  });

  it("writes failures of registering and unregistering to the console", async () => {
    const bridge = new FakeBridge();
    bridge.override("global-shortcut|register", () => {
      throw "failed to register shortcut `CommandOrControl+Shift+A`: the key combination is taken";
    });
    bridge.override("global-shortcut|unregister", () => {
      throw "unknown key";
    });
    await startPage({ ...settled, bridge });
    expect(error).toHaveBeenCalledWith(
      "Failed to register global shortcut:",
      "failed to register shortcut `CommandOrControl+Shift+A`: the key combination is taken",
    );
    expect(error).toHaveBeenCalledWith("Failed to unregister global shortcut:", "unknown key");
    // The page goes on without the shortcut.
    expect(document.querySelector("#page-home")).toBeTruthy();
  });
});

describe("auto-launch", () => {
  const withLaunch = (on: boolean) =>
    JSON.stringify({ autoLaunchClaude: on, displayMode: "system", language: "en", autoUpdate: true, autoStart: true });

  it("launches Claude Code at start when asked to, once, also in strict mode", async () => {
    const page = await startPage({ storage: { appSettings: withLaunch(true) }, strict: true });
    expect(page.bridge.callsOf("launch_claude_code")).toEqual([{}]);
    expect(log).toHaveBeenCalledWith("Auto-launched Claude Code");
  });

  it("launches when switched on later, and never a second time in one page load", async () => {
    const page = await startPage({ storage: { appSettings: withLaunch(false) } });
    expect(page.bridge.callsOf("launch_claude_code")).toHaveLength(0);
    const toggle = (on: boolean) =>
      change(() => page.state().setAppSettings({ ...page.state().appSettings, autoLaunchClaude: on }));
    await toggle(true);
    await toggle(false);
    await toggle(true);
    expect(page.bridge.callsOf("launch_claude_code")).toHaveLength(1);
  });

  it("writes a failed launch to the console and does not retry", async () => {
    const bridge = new FakeBridge();
    bridge.override("launch_claude_code", () => {
      throw "Failed to launch Claude Code with Terminal: No such file or directory (os error 2)";
    });
    const page = await startPage({ storage: { appSettings: withLaunch(true) }, bridge });
    expect(error).toHaveBeenCalledWith(
      "Auto-launch failed:",
      "Failed to launch Claude Code with Terminal: No such file or directory (os error 2)",
    );
    await change(() => page.state().setAppSettings({ ...page.state().appSettings, language: "ja" }));
    expect(bridge.callsOf("launch_claude_code")).toHaveLength(1);
    expect(document.querySelector("[data-sonner-toast]")).toBeNull();
  });
});
