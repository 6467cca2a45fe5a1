// @vitest-environment happy-dom
import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { toast } from "sonner";
import { beforeEach, describe, expect, it, vi } from "vitest";

import routerTemplate from "../../../../src/ccr/config_file.cpp?raw";
import { OPENROUTER_ENDPOINT } from "../../config";
import { startPage, type Page } from "../../testing/page";
import { ScriptedBridge } from "../../testing/scriptedBridge";
import { MODEL_LIST } from "./modelList";

const ENGLISH = { autoLaunchClaude: false, displayMode: "system", language: "en", autoUpdate: true, autoStart: true };

let bridge: ScriptedBridge;
let errors: ReturnType<typeof vi.spyOn>;
let page: Page;

beforeEach(() => {
  vi.useFakeTimers();
  bridge = new ScriptedBridge();
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});

const state = () => page.state();

/** Opens the Models page as a fresh page load with `apiConfig` stored (when given). */
async function openModels(apiConfig?: object, language = "en") {
  const storage: Record<string, string> = { appSettings: JSON.stringify({ ...ENGLISH, language }) };
  if (apiConfig) storage.apiConfig = JSON.stringify(apiConfig);
  page = await startPage({ path: "/models", bridge, storage });
  const $ = <E extends Element = HTMLElement>(selector: string) => page.container.querySelector<E & Element>(selector);
  const keyInput = () => $<HTMLInputElement>("#api-key")!;
  const typeKey = (text: string) => fireEvent.change(keyInput(), { target: { value: text } });
  const useButton = (name: string) =>
    [...page.container.querySelectorAll(".model-item")]
      .find((item) => item.querySelector(".model-name")!.textContent === name)!
      .querySelector<HTMLButtonElement>(".model-use-btn")!;
  const officialButton = () => $<HTMLButtonElement>(".official-mode-btn")!;
  return { ...page, $, keyInput, typeKey, useButton, officialButton };
}

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const storedApiConfig = () => JSON.parse(localStorage.getItem("apiConfig") ?? "null") as Record<string, unknown> | null;
const toastTexts = () =>
  [...document.querySelectorAll("[data-sonner-toast]")].map((t) => [
    t.querySelector("[data-title]")?.textContent ?? "",
    t.querySelector("[data-description]")?.textContent ?? "",
  ]);

const glm = MODEL_LIST.find((m) => m.id === "z-ai/glm-4.6")!;

describe("the model list", () => {
  it("holds the router template's twelve ids in the template's order", () => {
    const block = /"name": "openrouter",[\s\S]*?"models": \[([\s\S]*?)\]/.exec(routerTemplate);
    expect(block).not.toBeNull();
    const templateIds = [...block![1].matchAll(/"([^"]+)"/g)].map((m) => m[1]);
    expect(templateIds).toHaveLength(12);
    expect(MODEL_LIST.map((m) => m.id)).toEqual(templateIds);
  });

  it("shows every entry in order with its name and description, all unused at first start", async () => {
    const { container, officialButton } = await openModels();
    await settle();
    const items = [...container.querySelectorAll(".models-list > .model-item")];
    expect(
      items.map((item) => [
        item.querySelector(".model-info > h3.model-name")!.textContent,
        item.querySelector(".model-info > p.model-desc")!.textContent,
        item.querySelector("button.model-use-btn")!.textContent,
      ]),
    ).toEqual(MODEL_LIST.map((m) => [m.name, m.description, "Use"]));
    expect(officialButton().className).toBe("official-mode-btn active");
    expect(officialButton().disabled).toBe(false);
  });

  it.each([
    ["en", "Use", "Using", (name: string) => `Use ${name}`, (name: string) => `Using ${name}`],
    ["ja", "使用する", "使用中", (name: string) => `${name} を使用する`, (name: string) => `${name} を使用中`],
  ] as const)("names every use button by its model for a screen reader, in %s, keeping the visible word", async (language, use, using, useName, usingName) => {
    await openModels({ provider: "openrouter", baseUrl: OPENROUTER_ENDPOINT, modelName: "", selectedModel: glm }, language);
    await settle();
    const buttons = [...page.container.querySelectorAll<HTMLButtonElement>(".model-use-btn")];
    expect(buttons.map((b) => [b.textContent, b.getAttribute("aria-label")])).toEqual(
      MODEL_LIST.map((m) => (m.id === glm.id ? [using, usingName(m.name)] : [use, useName(m.name)])),
    );
    for (const m of MODEL_LIST) {
      if (m.id !== glm.id) expect(screen.getByRole("button", { name: useName(m.name) })).toBeTruthy();
    }
    expect(new Set(buttons.map((b) => b.getAttribute("aria-label"))).size).toBe(12);
  });
});

describe("layout", () => {
  it("shows the provider block, the key and endpoint fields, and no model-name field", async () => {
    const { $, keyInput } = await openModels();
    await settle();
    expect($("#page-models")!.className).toBe("page active");
    expect($("#page-models > h1")!.textContent).toBe("Models");
    const select = $<HTMLSelectElement>(".provider-selector > select#provider-dropdown.provider-dropdown")!;
    expect([...select.options].map((o) => [o.value, o.textContent])).toEqual([["openrouter", "OpenRouter"]]);
    expect(select.value).toBe("openrouter");
    expect($('.provider-selector > label[for="provider-dropdown"]')!.textContent).toBe("Select Provider");
    expect($(".provider-selector .config-actions > .official-mode-btn")!.textContent).toBe("Use Claude Official Mode");

    const labels = [...document.querySelectorAll(".api-config > .input-group > label.input-label")];
    expect(labels.map((l) => [l.textContent, l.getAttribute("for")])).toEqual([
      ["API Key", "api-key"],
      ["Base URL", "base-url"],
    ]);
    expect(keyInput().parentElement!.className).toBe("password-input-wrapper");
    expect([keyInput().type, keyInput().placeholder, keyInput().className]).toEqual(["password", "Enter your API Key", "api-input"]);
    const baseUrl = $<HTMLInputElement>("#base-url")!;
    expect([baseUrl.type, baseUrl.readOnly, baseUrl.value, baseUrl.placeholder]).toEqual([
      "text",
      true,
      OPENROUTER_ENDPOINT,
      OPENROUTER_ENDPOINT,
    ]);
    expect($("#model-name")).toBeNull();
  });

  it("flips the key between dots and plain text with the matching tooltip and icon", async () => {
    const { $, keyInput, typeKey } = await openModels();
    await settle();
    typeKey("sk-or-v1-secret");
    const eye = () => $<HTMLButtonElement>(".password-input-wrapper > button.toggle-password-btn")!;
    expect([eye().type, eye().title, keyInput().type]).toEqual(["button", "Show", "password"]);
    const hiddenIcon = eye().innerHTML;
    fireEvent.click(eye());
    expect([eye().title, keyInput().type, keyInput().value]).toEqual(["Hide", "text", "sk-or-v1-secret"]);
    expect(eye().innerHTML).not.toBe(hiddenIcon);
    expect(eye().querySelector("svg")!.getAttribute("width")).toBe("18");
    fireEvent.click(eye());
    expect([eye().title, keyInput().type]).toEqual(["Show", "password"]);
  });

  it("shows the model-name field and no model list for a stored custom provider", async () => {
    const { $ } = await openModels({
      provider: "custom",
      baseUrl: "https://llm.example/v1",
      modelName: "my-model",
      selectedModel: null,
    });
    await settle();
    const field = $<HTMLInputElement>(".input-group > input#model-name.api-input")!;
    expect([field.type, field.value, field.placeholder]).toEqual(["text", "my-model", "e.g.: gpt-4, claude-3-opus-20240229"]);
    expect($('label.input-label[for="model-name"]')!.textContent).toBe("Model Name");
    fireEvent.change(field, { target: { value: "other-model" } });
    expect(field.value).toBe("other-model");
    expect(state().apiConfig.modelName).toBe("my-model");
    expect($(".models-list")).toBeNull();
    expect($(".official-mode-btn")!.className).toBe("official-mode-btn active");
  });
});

describe("router status", () => {
  it("stays hidden while the check runs, then shows the installed form", async () => {
    const check = bridge.defer("check_ccr_installed");
    const { $ } = await openModels();
    await settle();
    expect($(".ccr-status")).toBeNull();
    await act(async () => check.resolve(true));
    const row = $(".ccr-status")!;
    expect(row.className).toBe("ccr-status installed");
    expect(row.querySelector("svg")!.getAttribute("width")).toBe("18");
    expect(row.querySelector("span")!.textContent).toBe("CCR Installed (Claude Code Router Mode)");
    expect(row.querySelector("button")).toBeNull();
  });

  it.each([
    ["answers false", (b: ScriptedBridge) => b.answer("check_ccr_installed", false), null],
    [
      "fails",
      (b: ScriptedBridge) => b.fail("check_ccr_installed", "Failed to check ccr: No such file or directory (os error 2)"),
      "Failed to check ccr: No such file or directory (os error 2)",
    ],
  ])("shows the not-installed form with the install button when the check %s", async (_, arrange, logged) => {
    arrange(bridge);
    const { $ } = await openModels();
    await settle();
    const row = $(".ccr-status")!;
    expect(row.className).toBe("ccr-status not-installed");
    expect(row.querySelector("svg")!.getAttribute("height")).toBe("18");
    expect(row.querySelector("span")!.textContent).toBe("CCR Not Installed");
    const button = row.querySelector<HTMLButtonElement>("button.install-ccr-btn")!;
    expect([button.textContent, button.disabled]).toEqual(["Install CCR", false]);
    expect(errors.mock.calls).toEqual(logged ? [["Failed to check CCR installation:", logged]] : []);
  });
});

describe("install flow", () => {
  const manualSteps = [
    "Please try manual installation with the following steps:",
    "",
    "1. Clean npm cache:",
    "  npm cache clean --force",
    "",
    "2. Install CCR globally:",
    "  npm install -g @musistudio/claude-code-router@2 --force",
    "",
    "3. If permission denied, try:",
    "  sudo npm install -g @musistudio/claude-code-router@2",
  ].join("\n");
  const copiedScript = [
    "# 1. Clean npm cache:",
    "npm cache clean --force",
    "",
    "# 2. Install CCR globally:",
    "npm install -g @musistudio/claude-code-router@2 --force",
    "",
    "# 3. If permission denied, try:",
    "sudo npm install -g @musistudio/claude-code-router@2",
  ].join("\n");

  it("is busy while installing and switches to installed after success without a new check", async () => {
    bridge.answer("check_ccr_installed", false);
    const install = bridge.defer("install_ccr");
    const { $ } = await openModels();
    await settle();
    const button = $<HTMLButtonElement>(".install-ccr-btn")!;
    fireEvent.click(button);
    fireEvent.click(button);
    expect([button.textContent, button.disabled]).toEqual(["Installing...", true]);
    expect(bridge.callsOf("install_ccr")).toEqual([{}]);
    await settle();
    expect(toastTexts()).toEqual([["Installing CCR...", "This may take a few minutes"]]);
    // Minutes may pass; the page sets no limit.
    await act(() => vi.advanceTimersByTimeAsync(300_000));
    expect(button.disabled).toBe(true);

    await act(async () => install.resolve("CCR installation completed (after cache cleanup)"));
    await settle();
    expect($(".ccr-status")!.className).toBe("ccr-status installed");
    expect(toastTexts()).toContainEqual(["CCR Installed Successfully", "CCR installation completed (after cache cleanup)"]);
    expect(bridge.count("check_ccr_installed")).toBe(1);
  });

  it("offers the manual steps for 10 s without the command's own error, and copies them at once", async () => {
    bridge.answer("check_ccr_installed", false);
    const npmError = "Failed to install CCR after retry.\nnpm ERR! code EACCES <path>";
    bridge.fail("install_ccr", npmError);
    const errorToast = vi.spyOn(toast, "error");
    const success = vi.spyOn(toast, "success");
    // The web view's own clipboard; its write is never awaited.
    const write = vi.spyOn(navigator.clipboard, "writeText").mockImplementation(() => new Promise(() => {}));
    const { $, container } = await openModels();
    await settle();
    fireEvent.click($(".install-ccr-btn")!);
    await settle();

    expect(errors).toHaveBeenCalledWith("Failed to install CCR:", npmError);
    expect(errorToast).toHaveBeenCalledTimes(1);
    const [title, options] = errorToast.mock.calls[0] as [string, Record<string, unknown>];
    expect(title).toBe("Automatic Installation Failed");
    expect(options.description).toBe(manualSteps);
    expect(options.duration).toBe(10_000);
    const action = options.action as { label: string; onClick: () => void };
    expect(action.label).toBe("Copy Command");
    const shown = document.querySelector("[data-sonner-toast][data-type='error']")!;
    expect(shown.querySelector("[data-description]")!.textContent).toBe(manualSteps);
    expect(document.body.textContent).not.toContain("EACCES");
    const button = $<HTMLButtonElement>(".install-ccr-btn")!;
    expect([button.textContent, button.disabled]).toEqual(["Install CCR", false]);
    expect(container.querySelector(".ccr-status")!.className).toBe("ccr-status not-installed");

    // The library's 4 s do not apply: the steps stay 10 s.
    await act(() => vi.advanceTimersByTimeAsync(9_000));
    expect(toastTexts().map(([t]) => t)).toContain("Automatic Installation Failed");

    fireEvent.click(shown.querySelector("button[data-button]")!);
    expect(write).toHaveBeenCalledWith(copiedScript);
    expect(success).toHaveBeenCalledWith("Command copied to clipboard");
    expect(bridge.count("clipboard|write_text")).toBe(0);
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(toastTexts().map(([t]) => t)).toContain("Command copied to clipboard");
  });

  it("reports the copy as done even when the clipboard refuses the write", async () => {
    bridge.answer("check_ccr_installed", false);
    bridge.fail("install_ccr", "Failed to install ccr: E404");
    vi.spyOn(navigator.clipboard, "writeText").mockRejectedValue(new DOMException("The request is not allowed"));
    const { $ } = await openModels();
    await settle();
    fireEvent.click($(".install-ccr-btn")!);
    await settle();
    fireEvent.click(document.querySelector("[data-sonner-toast] button[data-button]")!);
    await settle();
    expect(toastTexts().map(([t]) => t)).toContain("Command copied to clipboard");
  });
});

describe("use-model flow", () => {
  it.each([
    ["an empty key", ""],
    ["a key of white space only", " \t  "],
  ])("refuses %s before storing or sending anything", async (_, key) => {
    const { typeKey, useButton } = await openModels();
    await settle();
    const before = localStorage.getItem("apiConfig");
    typeKey(key);
    fireEvent.click(useButton("GLM-4.6"));
    await settle();
    expect(toastTexts()).toEqual([["API Key Required", "Please set your API Key above before selecting a model"]]);
    expect(state().apiConfig.selectedModel).toBeNull();
    expect(localStorage.getItem("apiConfig")).toBe(before);
    expect(bridge.count("update_claude_settings_for_ccr") + bridge.count("keystore|set")).toBe(0);
  });

  it("refuses while the router is not known to be installed, also while the check still runs", async () => {
    const check = bridge.defer("check_ccr_installed");
    const { typeKey, useButton } = await openModels();
    await settle();
    typeKey("sk-or-v1-abc");
    fireEvent.click(useButton("GPT-5"));
    await act(async () => check.resolve(false));
    fireEvent.click(useButton("GPT-5"));
    await settle();
    const refusal = [
      "CCR Not Installed",
      'Please install CCR first to use OpenRouter models. Click the "Install CCR" button above.',
    ];
    expect(toastTexts()).toEqual([refusal, refusal]);
    expect(state().apiConfig.selectedModel).toBeNull();
    expect(bridge.count("update_claude_settings_for_ccr") + bridge.count("keystore|set")).toBe(0);
  });

  it("stores the selection and the typed key before sending the command, and relaunches 500 ms after success", async () => {
    const update = bridge.defer("update_claude_settings_for_ccr");
    const { typeKey, useButton, officialButton } = await openModels();
    await settle();
    typeKey("  sk-or-v1-abc ");
    fireEvent.click(useButton("GLM-4.6"));

    // The key reached the key store, and the record local storage, before the command was sent.
    const order = bridge.calls.map((c) => c.cmd).filter((c) => c === "keystore|set" || c === "update_claude_settings_for_ccr");
    expect(order).toEqual(["keystore|set", "update_claude_settings_for_ccr"]);
    expect(bridge.callsOf("keystore|set")).toEqual([{ key: "  sk-or-v1-abc " }]);
    expect(bridge.callsOf("update_claude_settings_for_ccr")).toEqual([
      { apiKey: "  sk-or-v1-abc ", baseUrl: OPENROUTER_ENDPOINT, modelName: "z-ai/glm-4.6" },
    ]);
    expect(storedApiConfig()).toEqual({
      provider: "openrouter",
      baseUrl: OPENROUTER_ENDPOINT,
      modelName: "",
      selectedModel: glm,
    });
    // Shown as in use while the command is still running.
    expect([useButton("GLM-4.6").className, useButton("GLM-4.6").textContent, useButton("GLM-4.6").disabled]).toEqual([
      "model-use-btn active",
      "Using",
      true,
    ]);
    expect(officialButton().className).toBe("official-mode-btn");

    await act(async () => update.resolve("Claude settings updated for CCR"));
    await settle();
    expect(toastTexts()).toEqual([["Switched to GLM-4.6", "Reopening Claude Code..."]]);
    await act(() => vi.advanceTimersByTimeAsync(499));
    expect(bridge.count("launch_claude_code")).toBe(0);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(bridge.callsOf("launch_claude_code")).toEqual([{}]);
    await settle();
    expect(toastTexts()).toHaveLength(1);
  });

  it("keeps the selection and launches nothing when the command fails, showing its error as plain text", async () => {
    const text = 'Failed to write file /home/u/.claude/settings.json: <b>denied</b> & "gone"';
    bridge.fail("update_claude_settings_for_ccr", text);
    const { typeKey, useButton, container } = await openModels();
    await settle();
    typeKey("sk-or-v1-abc");
    fireEvent.click(useButton("Kimi-k2"));
    await act(() => vi.advanceTimersByTimeAsync(2_000));
    expect(errors).toHaveBeenCalledWith("Failed to save model selection:", text);
    expect(toastTexts()).toEqual([[`Failed to save model configuration: ${text}`, ""]]);
    expect(document.querySelector("[data-sonner-toast] b")).toBeNull();
    expect(state().apiConfig.selectedModel?.id).toBe("moonshotai/kimi-k2-0905");
    expect(useButton("Kimi-k2").textContent).toBe("Using");
    expect(bridge.count("launch_claude_code")).toBe(0);
    expect(container.querySelector(".official-mode-btn")!.className).toBe("official-mode-btn");
  });

  it("relaunches after leaving the page and reports a failed relaunch", async () => {
    bridge.fail("launch_claude_code", "Failed to launch Claude Code with Terminal: no terminal");
    const { typeKey, useButton } = await openModels();
    await settle();
    typeKey("sk-or-v1-abc");
    fireEvent.click(useButton("GPT-5"));
    await settle();
    page.go("/usage");
    expect(page.container.querySelector("#page-models")).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(500));
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(bridge.count("launch_claude_code")).toBe(1);
    expect(errors).toHaveBeenCalledWith("Failed to reopen Claude Code:", "Failed to launch Claude Code with Terminal: no terminal");
    expect(toastTexts().map(([t]) => t)).toContain("Failed to reopen Claude Code: Failed to launch Claude Code with Terminal: no terminal");
  });

  it("schedules a launch per successful switch when presses overlap", async () => {
    const first = bridge.defer("update_claude_settings_for_ccr");
    const second = bridge.defer("update_claude_settings_for_ccr");
    const { typeKey, useButton } = await openModels();
    await settle();
    typeKey("sk-or-v1-abc");
    fireEvent.click(useButton("GPT-5"));
    fireEvent.click(useButton("GPT-5-mini"));
    expect(bridge.count("update_claude_settings_for_ccr")).toBe(2);
    expect(state().apiConfig.selectedModel?.name).toBe("GPT-5-mini");
    await act(async () => first.resolve("ok"));
    await act(() => vi.advanceTimersByTimeAsync(300));
    await act(async () => second.resolve("ok"));
    await act(() => vi.advanceTimersByTimeAsync(200));
    expect(bridge.count("launch_claude_code")).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(300));
    expect(bridge.count("launch_claude_code")).toBe(2);
  });
});

describe("official-mode flow", () => {
  const sonnet = MODEL_LIST[4];

  function openWithSelection() {
    bridge.storedKey = "sk-or-v1-stored";
    return openModels({ provider: "openrouter", baseUrl: OPENROUTER_ENDPOINT, modelName: "", selectedModel: sonnet });
  }

  it("stores the stored record, not the form copy, without a selection, then relaunches", async () => {
    const { typeKey, keyInput, officialButton, useButton } = await openWithSelection();
    await settle();
    expect(keyInput().value).toBe("sk-or-v1-stored");
    expect(officialButton().className).toBe("official-mode-btn");
    typeKey("sk-or-v1-typed-but-not-used");
    const official = bridge.defer("switch_to_claude_official_mode");
    fireEvent.click(officialButton());
    expect(bridge.callsOf("switch_to_claude_official_mode")).toEqual([{}]);
    // Nothing changes before the command has answered.
    expect(state().apiConfig.selectedModel).toEqual(sonnet);

    await act(async () => official.resolve("Switched to Claude official mode successfully"));
    await settle();
    expect(state().apiConfig).toEqual({
      provider: "openrouter",
      apiKey: "sk-or-v1-stored",
      baseUrl: OPENROUTER_ENDPOINT,
      modelName: "",
      selectedModel: null,
    });
    expect(storedApiConfig()).toEqual({ provider: "openrouter", baseUrl: OPENROUTER_ENDPOINT, modelName: "", selectedModel: null });
    expect(bridge.callsOf("keystore|set")).toEqual([]);
    expect(officialButton().className).toBe("official-mode-btn active");
    expect(useButton("Claude-Sonnet-4.5").textContent).toBe("Use");
    expect(toastTexts()).toEqual([["Switched to Claude Official Mode", "Reopening Claude Code..."]]);
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(bridge.count("launch_claude_code")).toBe(1);
  });

  it("keeps the selection and launches nothing when the switch fails", async () => {
    bridge.fail("switch_to_claude_official_mode", "Failed to parse JSON from /home/u/.claude/settings.json: EOF");
    const { officialButton, useButton } = await openWithSelection();
    await settle();
    fireEvent.click(officialButton());
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(errors).toHaveBeenCalledWith(
      "Failed to switch to official mode:",
      "Failed to parse JSON from /home/u/.claude/settings.json: EOF",
    );
    expect(toastTexts()).toEqual([
      ["Failed to switch to official mode: Failed to parse JSON from /home/u/.claude/settings.json: EOF", ""],
    ]);
    expect(state().apiConfig.selectedModel).toEqual(sonnet);
    expect(useButton("Claude-Sonnet-4.5").textContent).toBe("Using");
    expect(bridge.count("launch_claude_code")).toBe(0);
  });
});

describe("the form copy", () => {
  it("takes a stored key that arrives after mount, unless a key was typed first", async () => {
    bridge.storedKey = "sk-or-v1-late";
    const late = bridge.defer("keystore|get");
    const { keyInput } = await openModels();
    await settle();
    expect(keyInput().value).toBe("");
    await act(async () => late.resolve("sk-or-v1-late"));
    expect(keyInput().value).toBe("sk-or-v1-late");
    cleanup();

    const later = bridge.defer("keystore|get");
    const second = await openModels();
    await settle();
    second.typeKey("sk-typed");
    await act(async () => later.resolve("sk-or-v1-late"));
    expect(second.keyInput().value).toBe("sk-typed");
  });

  it("drops a typed key that was not used when the page is left", async () => {
    const { typeKey, keyInput } = await openModels();
    await settle();
    typeKey("sk-or-v1-forgotten");
    expect(state().apiConfig.apiKey).toBe("");
    page.go("/usage");
    page.go("/models");
    await settle();
    expect(keyInput().value).toBe("");
    expect(bridge.count("keystore|set")).toBe(0);
    expect(bridge.count("check_ccr_installed")).toBe(2);
  });
});
