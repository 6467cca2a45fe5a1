// @vitest-environment happy-dom
import { act, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeNotification } from "../../dev/fakeBridge";
import i18n from "../../i18n";
import { SIDEBAR_LINKS, fakeTimerKeyboard, tabWalk } from "../../testing/keyboard";
import { startPage, type Page } from "../../testing/page";
import { ScriptedBridge } from "../../testing/scriptedBridge";

const ENGLISH = { autoLaunchClaude: false, displayMode: "system", language: "en", autoUpdate: true, autoStart: true };
const ATTENTION_TITLE = "Notify me when Claude Code sends notifications";
const TASK_TITLE = "Notify me when Claude completes tasks";

let bridge: ScriptedBridge;
let errors: ReturnType<typeof vi.spyOn>;
let page: Page;

beforeAll(() => {
  // A German title for the test notification, should the German table not carry one.
  i18n.addResourceBundle("de", "translation", { notifications: { claudeNotificationsTitle: "Benachrichtigen" } }, true, false);
});

beforeEach(() => {
  vi.useFakeTimers();
  bridge = new ScriptedBridge();
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});

const state = () => page.state();

// The page's notification object as the native side puts it in: it learns the permission from the
// notification service when it is put in place (here: when the test says so).
async function pageLoads() {
  installFakeNotification(bridge);
  await settle();
}

async function openNotifications() {
  page = await startPage({ path: "/notifications", bridge, storage: { appSettings: JSON.stringify(ENGLISH) } });
  const box = () => page.container.querySelector<HTMLElement>(".notification-settings > .notification-item[style]");
  const row = (title: string) =>
    [...page.container.querySelectorAll(".notification-item")].find(
      (item) => item.querySelector(".notification-info > .notification-title")?.textContent === title,
    )!;
  const toggle = (title: string) => row(title).querySelector<HTMLInputElement>("input.toggle-input")!;
  const switches = () => [toggle(ATTENTION_TITLE).checked, toggle(TASK_TITLE).checked];
  return { ...page, box, row, toggle, switches };
}

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
// The attention row's title in a language, as the page shows it.
const toggleTitle = (language: string) => i18n.getFixedT(language)("notifications.claudeNotificationsTitle");
const toastTexts = () =>
  [...document.querySelectorAll("[data-sonner-toast]")].map((t) => t.querySelector("[data-title]")?.textContent ?? "");

describe("layout", () => {
  it("shows the permission box above the two rows until the permission is known to be granted", async () => {
    await pageLoads();
    const check = bridge.defer("notification|is_permission_granted");
    bridge.permission = "default";
    Object.defineProperty(window.Notification, "permission", { get: () => "default", configurable: true });
    const { container, box, row } = await openNotifications();
    expect(container.querySelector("#page-notifications")!.className).toBe("page active");
    expect(container.querySelector("#page-notifications > h1")!.textContent).toBe("Notifications");

    const notice = box()!;
    expect(notice.className).toBe("notification-item");
    expect(notice.parentElement!.firstElementChild).toBe(notice);
    const style = notice.style;
    expect([style.flexDirection, style.alignItems, style.background, style.border, style.padding, style.borderRadius, style.marginBottom]).toEqual([
      "column",
      "flex-start",
      "#fff7ed",
      "1px solid #fb923c",
      "1.5rem",
      "8px",
      "1.5rem",
    ]);
    const line = notice.firstElementChild as HTMLElement;
    expect([line.style.display, line.style.alignItems, line.style.width, line.style.justifyContent]).toEqual([
      "flex",
      "center",
      "100%",
      "space-between",
    ]);
    const title = line.querySelector<HTMLElement>("h3.notification-title")!;
    expect([title.textContent, title.style.marginBottom]).toEqual(["⚠️ Desktop Notification Permission Required", "0.5rem"]);
    const desc = line.querySelector<HTMLElement>("p.notification-desc")!;
    expect([desc.textContent, desc.style.margin]).toEqual(["Click the button to authorize desktop notifications", "0px"]);
    const button = line.querySelector("button")!;
    expect(button.textContent).toBe("Request Permission");
    expect([
      button.style.padding,
      button.style.background,
      button.style.color,
      button.style.borderStyle,
      button.style.borderRadius,
      button.style.cursor,
      button.style.fontSize,
    ]).toEqual(["0.5rem 1rem", "#fb923c", "white", "none", "4px", "pointer", "0.9rem"]);

    const rows = [ATTENTION_TITLE, TASK_TITLE].map((t) => row(t));
    expect(
      rows.map((r) => [
        r.querySelector(".notification-icon")!.textContent,
        r.querySelector(".notification-info > p.notification-desc")!.textContent,
        r.querySelector("label.toggle-switch > input.toggle-input[type=checkbox] + span.toggle-slider") !== null,
      ]),
    ).toEqual([
      ["🔔", "Receive desktop notifications when Claude Code has new messages or updates", true],
      ["✅", "Receive completion notifications when Claude finishes tasks assigned to it", true],
    ]);

    await act(async () => check.resolve(true));
    expect(box()).toBeNull();
  });
});

describe("permission query", () => {
  it.each<[string, () => void, boolean, number]>([
    ["the service granted it at page load", () => (bridge.permission = "granted"), false, 0],
    ["the service refused it at page load", () => (bridge.permission = "denied"), true, 0],
    [
      "the state is still undecided and the service answers granted",
      () => {
        bridge.defer("notification|is_permission_granted");
        bridge.answer("notification|is_permission_granted", true);
      },
      false,
      1,
    ],
    [
      "the state is still undecided and the service answers not granted",
      () => {
        bridge.defer("notification|is_permission_granted");
        bridge.answer("notification|is_permission_granted", false);
      },
      true,
      1,
    ],
  ])("when %s", async (_, arrange, boxShown, pageQueries) => {
    arrange();
    await pageLoads();
    const before = bridge.count("notification|is_permission_granted");
    const { box } = await openNotifications();
    await settle();
    expect(box() !== null).toBe(boxShown);
    expect(bridge.count("notification|is_permission_granted") - before).toBe(pageQueries);
  });

  it("keeps the box and writes the failure to the console when the query fails", async () => {
    bridge.defer("notification|is_permission_granted");
    await pageLoads();
    bridge.fail("notification|is_permission_granted", "permission service gone");
    const { box } = await openNotifications();
    await settle();
    expect(box()).not.toBeNull();
    expect(errors).toHaveBeenCalledWith("Error checking permission:", "permission service gone");
    expect(toastTexts()).toEqual([]);
  });
});

describe("permission request", () => {
  async function withBox() {
    bridge.permission = "denied";
    await pageLoads();
    const view = await openNotifications();
    await settle();
    expect(view.box()).not.toBeNull();
    return view;
  }
  const press = (view: Awaited<ReturnType<typeof openNotifications>>) => fireEvent.click(view.box()!.querySelector("button")!);

  it("hides the box and confirms when the answer is granted", async () => {
    const view = await withBox();
    bridge.permission = "granted";
    press(view);
    await settle();
    expect(view.box()).toBeNull();
    expect(toastTexts()).toEqual(["Notification permission granted"]);
    expect(window.Notification.permission).toBe("granted");
  });

  it.each(["denied", "default"] as const)("reports %s as denied and keeps the box", async (answer) => {
    const view = await withBox();
    bridge.permission = answer;
    press(view);
    await settle();
    expect(view.box()).not.toBeNull();
    expect(toastTexts()).toEqual(["Notification permission denied"]);
  });

  it("brings the box back when a later answer is not granted", async () => {
    const view = await withBox();
    bridge.permission = "granted";
    press(view);
    await settle();
    expect(view.box()).toBeNull();
    // The permission was withdrawn meanwhile; a remount asks again.
    bridge.permission = "denied";
    Object.defineProperty(window.Notification, "permission", { get: () => "default", configurable: true });
    bridge.answer("notification|is_permission_granted", false);
    page.go("/usage");
    page.go("/notifications");
    await settle();
    expect(view.box()).not.toBeNull();
  });

  it("shows the failure text when the request fails", async () => {
    const view = await withBox();
    bridge.fail("notification|request_permission", "No notification daemon on the session bus");
    press(view);
    await settle();
    expect(errors).toHaveBeenCalledWith("Error requesting permission:", "No notification daemon on the session bus");
    expect(toastTexts()).toEqual(["Request permission failed: No notification daemon on the session bus"]);
    expect(view.box()).not.toBeNull();
  });
});

describe("hook check", () => {
  it("asks for the task-completion hook only after the attention hook has answered", async () => {
    await pageLoads();
    const first = bridge.defer("check_notification_hook_enabled");
    const { switches } = await openNotifications();
    await settle();
    expect(bridge.count("check_notification_hook_enabled")).toBe(1);
    expect(bridge.count("check_task_completion_hook_enabled")).toBe(0);
    expect(switches()).toEqual([true, false]);
    const second = bridge.defer("check_task_completion_hook_enabled");
    await act(async () => first.resolve(true));
    expect(bridge.count("check_task_completion_hook_enabled")).toBe(1);
    expect(switches()).toEqual([true, false]);
    await act(async () => second.resolve(true));
    expect(switches()).toEqual([true, true]);
    expect(state().notificationSettings).toEqual({ claudeNotifications: true, taskCompletions: true });
  });

  it("turns the attention switch off when Claude Code's settings hold neither hook", async () => {
    await pageLoads();
    const { switches } = await openNotifications();
    await settle();
    expect(switches()).toEqual([false, false]);
  });

  it.each([
    ["the first check fails", "check_notification_hook_enabled", 0],
    ["the second check fails after the first answered", "check_task_completion_hook_enabled", 1],
  ])("changes nothing when %s", async (_, failing, secondCalls) => {
    bridge.hooks = { Notification: false, Stop: true };
    bridge.fail(failing, "Failed to parse settings.json: expected value at line 1 column 1");
    await pageLoads();
    const { switches } = await openNotifications();
    await settle();
    expect(switches()).toEqual([true, false]);
    expect(bridge.count("check_task_completion_hook_enabled")).toBe(secondCalls);
    expect(errors).toHaveBeenCalledWith(
      "Error checking Claude config:",
      "Failed to parse settings.json: expected value at line 1 column 1",
    );
  });

  it("shows the last known values at once when the page is opened again, and checks again", async () => {
    bridge.hooks = { Notification: false, Stop: true };
    await pageLoads();
    const { switches } = await openNotifications();
    await settle();
    expect(switches()).toEqual([false, true]);
    page.go("/usage");
    bridge.hooks = { Notification: true, Stop: true };
    const check = bridge.defer("check_notification_hook_enabled");
    page.go("/notifications");
    expect(switches()).toEqual([false, true]);
    await act(async () => check.resolve(true));
    await settle();
    expect(switches()).toEqual([true, true]);
  });
});

describe("switch flow", () => {
  it("moves a switch only after its command succeeded, without a test notification when turned off", async () => {
    bridge.hooks = { Notification: true, Stop: false };
    await pageLoads();
    const { toggle, switches } = await openNotifications();
    await settle();
    const setup = bridge.defer("setup_notification_hook");
    fireEvent.click(toggle(ATTENTION_TITLE));
    expect(bridge.callsOf("setup_notification_hook")).toEqual([{ enable: false }]);
    expect(switches()).toEqual([true, false]);
    await act(async () => setup.resolve("Notification hook disabled"));
    await settle();
    expect(switches()).toEqual([false, false]);
    expect(toastTexts()).toEqual(["Notifications disabled"]);
    expect(bridge.count("notification|notify")).toBe(0);
  });

  it.each([
    [ATTENTION_TITLE, "setup_notification_hook", {
      title: ATTENTION_TITLE,
      body: "Notifications enabled successfully! You will receive alerts when Claude Code has new messages.",
    }],
    [TASK_TITLE, "setup_task_completion_hook", {
      title: TASK_TITLE,
      body: "Task completion notifications enabled! You will be notified when Claude finishes tasks.",
    }],
  ])("turning on %s shows a test notification through the page's notification object", async (title, command, shown) => {
    await pageLoads();
    const { toggle } = await openNotifications();
    await settle();
    const made = vi.spyOn(window, "Notification");
    fireEvent.click(toggle(title));
    await settle();
    expect(bridge.callsOf(command)).toEqual([{ enable: true }]);
    expect(toggle(title).checked).toBe(true);
    expect(toastTexts()).toEqual(["Notifications enabled"]);
    expect(made).toHaveBeenCalledWith(shown.title, { body: shown.body });
    expect(bridge.callsOf("notification|notify")).toEqual([shown]);
  });

  it("shows no test notification without the permission", async () => {
    bridge.permission = "denied";
    await pageLoads();
    const { toggle } = await openNotifications();
    await settle();
    fireEvent.click(toggle(TASK_TITLE));
    await settle();
    expect(toggle(TASK_TITLE).checked).toBe(true);
    expect(toastTexts()).toEqual(["Notifications enabled"]);
    expect(bridge.count("notification|notify")).toBe(0);
  });

  it("titles the test notification in the language in force", async () => {
    await pageLoads();
    const { toggle } = await openNotifications();
    await settle();
    // The language changes the way the Settings page changes it: through the stored settings.
    act(() => state().setAppSettings((current) => ({ ...current, language: "de" })));
    await settle();
    fireEvent.click(toggle(toggleTitle("de")));
    await settle();
    expect(bridge.callsOf("notification|notify")[0].title).toBe(i18n.getFixedT("de")("notifications.claudeNotificationsTitle"));
    expect(bridge.callsOf("notification|notify")[0].title).not.toBe(ATTENTION_TITLE);
  });

  it.each([
    ["Notification server not started yet"],
    ["Failed to write settings.json: Permission denied (os error 13)"],
  ])("keeps the switch when the command fails with %s", async (text) => {
    await pageLoads();
    const { toggle, switches } = await openNotifications();
    await settle();
    bridge.fail("setup_task_completion_hook", text);
    fireEvent.click(toggle(TASK_TITLE));
    await settle();
    expect(switches()).toEqual([false, false]);
    expect(errors).toHaveBeenCalledWith("Failed to configure notification hook:", text);
    expect(toastTexts()).toEqual([`Configuration failed: ${text}`]);
    expect(bridge.count("notification|notify")).toBe(0);
  });

  it("keeps the hook on when the test notification cannot be shown", async () => {
    await pageLoads();
    const { toggle } = await openNotifications();
    await settle();
    // A function, not an arrow, so that the page's `new Notification(...)` reaches the throw.
    vi.spyOn(window, "Notification").mockImplementation(function () {
      throw new TypeError("Notifications are not supported");
    });
    fireEvent.click(toggle(TASK_TITLE));
    await settle();
    expect(toggle(TASK_TITLE).checked).toBe(true);
    expect(toastTexts()).toEqual(["Notifications enabled"]);
  });

  it("sends the same value twice for two quick presses", async () => {
    await pageLoads();
    const { toggle } = await openNotifications();
    await settle();
    const first = bridge.defer("setup_task_completion_hook");
    const second = bridge.defer("setup_task_completion_hook");
    fireEvent.click(toggle(TASK_TITLE));
    fireEvent.click(toggle(TASK_TITLE));
    expect(bridge.callsOf("setup_task_completion_hook")).toEqual([{ enable: true }, { enable: true }]);
    await act(async () => {
      first.resolve("Task completion hook enabled");
      second.resolve("Task completion hook enabled");
    });
    expect(toggle(TASK_TITLE).checked).toBe(true);
  });

  it("still updates the settings and notifies after the page was left", async () => {
    await pageLoads();
    const { toggle } = await openNotifications();
    await settle();
    const setup = bridge.defer("setup_task_completion_hook");
    fireEvent.click(toggle(TASK_TITLE));
    page.go("/usage");
    await act(async () => setup.resolve("Task completion hook enabled"));
    await settle();
    expect(state().notificationSettings.taskCompletions).toBe(true);
    expect(toastTexts()).toEqual(["Notifications enabled"]);
    expect(bridge.count("notification|notify")).toBe(1);
  });
});

describe("keyboard", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("reaches the permission button and both switches with Tab, each named by its row's title", async () => {
    await pageLoads();
    bridge.permission = "default";
    Object.defineProperty(window.Notification, "permission", { get: () => "default", configurable: true });
    await openNotifications();
    await settle();
    expect(await tabWalk(fakeTimerKeyboard())).toEqual([
      ...SIDEBAR_LINKS,
      "button Request Permission",
      `switch ${ATTENTION_TITLE}`,
      `switch ${TASK_TITLE}`,
    ]);
  });

  it("sets the hook with Space on a focused switch", async () => {
    await pageLoads();
    const { toggle } = await openNotifications();
    await settle();
    const keyboard = fakeTimerKeyboard();
    screen.getByRole("switch", { name: TASK_TITLE }).focus();
    await keyboard.keyboard(" ");
    await settle();
    expect(bridge.callsOf("setup_task_completion_hook")).toEqual([{ enable: true }]);
    expect(toggle(TASK_TITLE).checked).toBe(true);
  });
});
