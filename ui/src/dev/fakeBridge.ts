// A stand-in for the native side, for working on the page in a plain browser (`npm run dev`) and
// for the page's tests. It answers every command and every service operation the page uses, with
// realistic data and the native side's answer texts, keeps the state that commands change (hooks,
// router, key store, shortcuts, log) in memory, and refuses arguments the native side would refuse.
// Only the development server installs it; a release build does not contain it.
import { checkCommandArgs, checkKind } from "../commands/validate";
import { commands, type CcrConfig, type CommandName, type LogInfo } from "../commands/schema";
import { MODEL_LIST } from "../pages/models/modelList";
import type { NativeBridge } from "../platform/bridge";
import { dayText, usageReport, yearlyUsage } from "./fakeData";

type Args = Record<string, unknown>;
type Handler = (args: Args) => unknown;

export interface FakeCall {
  cmd: string;
  args: Args;
}

export interface FakeBridgeOptions {
  /** Milliseconds before an ordinary answer; 0 answers on the next microtask (tests). */
  latency?: number;
  /** What "process|restart" does; the browser reloads the page. */
  onRestart?: () => void;
}

// The "openrouter" provider's models of the router's built-in configuration template: the same
// ids, in the same order, as the Models page's list.
const MODELS = MODEL_LIST.map((model) => model.id);

function stamp(d: Date): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${dayText(d).replaceAll("-", "")}_${pad(d.getHours())}${pad(d.getMinutes())}${pad(d.getSeconds())}`;
}

function text(value: unknown, name: string): string {
  if (typeof value !== "string") throw `invalid args \`${name}\`: expected a string`;
  return value;
}

function shortcutList(args: Args): string[] {
  const list = args.shortcuts;
  if (!Array.isArray(list) || !list.every((s) => typeof s === "string")) {
    throw "invalid args `shortcuts`: expected a list of strings";
  }
  return list as string[];
}

function channelId(value: unknown): number | null {
  if (typeof value === "object" && value !== null && "__channel__" in value) {
    const id = (value as { __channel__: unknown }).__channel__;
    return typeof id === "number" ? id : null;
  }
  return null;
}

export class FakeBridge implements NativeBridge {
  /** Every request in the order received. */
  readonly calls: FakeCall[] = [];
  readonly latency: number;

  // What the commands and services change.
  hooks = { Notification: false, Stop: false };
  ccrInstalled = true;
  storedKey = "";
  autostart = false;
  permission: "granted" | "denied" | "default" = "granted";
  clipboard = "";
  readonly shortcuts = new Map<string, number>();
  readonly openedUrls: string[] = [];
  readonly notifications: { title: string; body?: string }[] = [];
  log: string[];
  ccrConfig: CcrConfig = {
    PORT: 3456,
    APIKEY: "sk-local-fakeFakeFakeFakeFake1234",
    Providers: [
      {
        name: "openrouter",
        api_base_url: "https://openrouter.ai/api/v1/chat/completions",
        api_key: "",
        models: MODELS,
        transformer: { use: ["openrouter"] },
      },
    ],
  };

  private readonly handlers = new Map<string, Handler>();
  private readonly overrides = new Map<string, Handler>();
  private readonly channels = new Map<number, (message: unknown) => void>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  private nextChannel = 1;
  private readonly onRestart: () => void;

  constructor(options: FakeBridgeOptions = {}) {
    this.latency = options.latency ?? 0;
    this.onRestart = options.onRestart ?? (() => {});
    const now = new Date();
    this.log = [
      `[${now.toISOString()}] [INFO] Tidewick 0.4.0 starting`,
      `[${now.toISOString()}] [INFO] Notification server listening on 127.0.0.1:43117`,
      `[${now.toISOString()}] [INFO] Usage cache refreshed`,
    ];
    this.addCommands();
    this.addServices();
  }

  /** Replaces the answer of one command or operation (tests: failures, delays, other data). */
  override(cmd: string, handler: Handler): void {
    this.overrides.set(cmd, handler);
  }

  /** The requests made under one name, in order. */
  callsOf(cmd: string): Args[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  invoke(cmd: string, args: Args = {}): Promise<unknown> {
    this.calls.push({ cmd, args });
    const handler = this.overrides.get(cmd) ?? this.handlers.get(cmd);
    if (!handler) return Promise.reject(`command \`${cmd}\` not found`);
    if (cmd in commands) {
      const fault = checkCommandArgs(cmd as CommandName, args);
      if (fault) return Promise.reject(fault);
    }
    const answer = new Promise<unknown>((resolve) => resolve(handler(args))).then(
      // Only JSON crosses the bridge.
      (value) => (value === undefined ? null : (JSON.parse(JSON.stringify(value)) as unknown)),
    );
    const delay = cmd === "install_ccr" ? this.latency * 20 : cmd === "take_screenshot" ? this.latency * 10 : this.latency;
    if (delay <= 0) return answer;
    return new Promise((resolve, reject) => setTimeout(() => answer.then(resolve, reject), delay));
  }

  createChannel(onmessage: (message: unknown) => void): number {
    const id = this.nextChannel++;
    this.channels.set(id, onmessage);
    return id;
  }

  listen(event: string, handler: (payload: unknown) => void): () => void {
    const set = this.listeners.get(event) ?? new Set();
    set.add(handler);
    this.listeners.set(event, set);
    return () => set.delete(handler);
  }

  /** Sends a message on a channel, as the native side does. */
  deliver(id: number, message: unknown): void {
    this.channels.get(id)?.(message);
  }

  emit(event: string, payload: unknown): void {
    for (const handler of this.listeners.get(event) ?? []) handler(payload);
  }

  /** Sends a press or a release of a registered shortcut to the page's channel. */
  pressShortcut(shortcut: string, state: "Pressed" | "Released" = "Pressed"): boolean {
    const channel = this.shortcuts.get(shortcut);
    if (channel === undefined) return false;
    this.deliver(channel, { shortcut, id: 1, state });
    return true;
  }

  private on(cmd: string, handler: Handler): void {
    this.handlers.set(cmd, handler);
  }

  private addCommands(): void {
    const hookText = (name: string, enable: boolean) => `${name} hook ${enable ? "enabled" : "disabled"}`;
    const logInfo = (): LogInfo => ({
      path: "/home/user/.local/share/com.quillmere.tidewick/logs/tidewick.log",
      size: this.log.reduce((n, line) => n + new TextEncoder().encode(line).length + 1, 0),
      lines: this.log.length,
      exists: true,
    });

    this.on("get_usage_stats", (a) => usageReport(a.range as never));
    this.on("get_multiple_usage_stats", (a) =>
      (a.queries as { range: string }[]).map((q) => usageReport(q.range as never)),
    );
    this.on("clear_usage_cache", () => null);
    this.on("get_cache_status", () => {
      const now = new Date();
      return {
        totalSizeBytes: 184_320,
        fileCount: 7,
        oldestCache: new Date(now.getTime() - 86_000_000).toISOString(),
        newestCache: now.toISOString(),
      };
    });
    this.on("get_yearly_usage_stats", () => yearlyUsage());
    this.on("check_ccr_installed", () => this.ccrInstalled);
    this.on("install_ccr", () => {
      this.ccrInstalled = true;
      return "CCR installation completed";
    });
    this.on("setup_ccr_config", (a) => {
      const provider = this.ccrConfig.Providers[0];
      provider.api_key = text(a.openrouterApiKey, "openrouterApiKey");
      provider.api_base_url = text(a.openrouterBaseUrl, "openrouterBaseUrl");
      return "CCR configuration saved and service restarted successfully";
    });
    this.on("read_ccr_config", () => this.ccrConfig);
    this.on("update_claude_settings_for_ccr", (a) => {
      const provider = this.ccrConfig.Providers[0];
      provider.api_key = text(a.apiKey, "apiKey");
      provider.api_base_url = text(a.baseUrl, "baseUrl");
      return "Claude settings updated for CCR";
    });
    this.on("switch_to_claude_official_mode", () => "Switched to Claude official mode successfully");
    this.on("save_api_config_to_claude", () => "API configuration saved to ~/.claude/settings.json");
    this.on("launch_claude_code", () => "Claude Code launched with Terminal successfully");
    this.on("setup_notification_hook", (a) => {
      this.hooks.Notification = a.enable === true;
      return hookText("Notification", this.hooks.Notification);
    });
    this.on("setup_task_completion_hook", (a) => {
      this.hooks.Stop = a.enable === true;
      return hookText("Task completion", this.hooks.Stop);
    });
    this.on("check_notification_hook_enabled", () => this.hooks.Notification);
    this.on("check_task_completion_hook_enabled", () => this.hooks.Stop);
    this.on("get_notification_port", () => 43117);
    this.on("get_simple_system_info", () => "linux");
    this.on("read_logs", (a) => {
      const lines = typeof a.lines === "number" ? this.log.slice(-a.lines) : this.log;
      return a.lines === 0 ? "" : lines.join("\n");
    });
    this.on("get_log_info", logInfo);
    this.on("clear_logs", () => {
      this.log = [];
      return "日志已清空";
    });
    this.on("export_logs", (a) => `日志已导出到: ${text(a.targetPath, "targetPath")}`);
    this.on("take_screenshot", () => `/tmp/cc_screenshot/screenshot_${stamp(new Date())}.png`);
  }

  private addServices(): void {
    this.on("app|name", () => "tidewick");
    this.on("app|version", () => "0.4.0");
    this.on("app|identifier", () => "com.quillmere.tidewick");
    this.on("resources|close", () => null);
    this.on("log|log", () => null);
    this.on("clipboard|write_text", (a) => {
      this.clipboard = text(a.text, "text");
      return null;
    });
    this.on("opener|open_url", (a) => {
      const url = text(a.url, "url");
      if (!/^(mailto:|tel:|https?:\/\/)/.test(url)) throw `Not allowed to open url ${url}`;
      this.openedUrls.push(url);
      return null;
    });
    this.on("notification|is_permission_granted", () => this.permission === "granted");
    this.on("notification|request_permission", () => this.permission);
    this.on("notification|notify", (a) => {
      this.notifications.push({ title: text(a.title, "title"), body: a.body as string | undefined });
      return null;
    });
    this.on("global-shortcut|register", (a) => {
      const channel = channelId(a.handler);
      if (channel === null) throw "invalid args `handler` for command `global-shortcut|register`: expected a channel";
      const list = shortcutList(a);
      const taken = list.find((s) => this.shortcuts.has(s));
      if (taken !== undefined) throw `shortcut \`${taken}\` is already registered`;
      for (const s of list) this.shortcuts.set(s, channel);
      return null;
    });
    this.on("global-shortcut|unregister", (a) => {
      for (const s of shortcutList(a)) this.shortcuts.delete(s);
      return null;
    });
    this.on("global-shortcut|is_registered", (a) => this.shortcuts.has(text(a.shortcut, "shortcut")));
    this.on("global-shortcut|unregister_all", () => {
      this.shortcuts.clear();
      return null;
    });
    this.on("autostart|enable", () => {
      this.autostart = true;
      return null;
    });
    this.on("autostart|disable", () => {
      this.autostart = false;
      return null;
    });
    this.on("autostart|is_enabled", () => this.autostart);
    this.on("process|restart", () => {
      this.onRestart();
      return null;
    });
    this.on("process|exit", () => null);
    this.on("keystore|get", () => this.storedKey);
    this.on("keystore|set", (a) => {
      this.storedKey = text(a.key, "key");
      return null;
    });
    this.on("keystore|delete", () => {
      this.storedKey = "";
      return null;
    });
    // No update is offered.
    this.on("updater|check", () => null);
  }
}

/** Checks an answer of the fake bridge against the command's result kind (tests). */
export function checkAnswer(cmd: CommandName, value: unknown): string | null {
  return checkKind(commands[cmd].result, value, cmd);
}

/**
 * Installs the fake bridge as the page's native bridge, with answers delayed like real ones and
 * Ctrl+Shift+A standing in for the global shortcut.
 */
export function installFakeBridge(): FakeBridge {
  const bridge = new FakeBridge({ latency: 150, onRestart: () => location.reload() });
  Object.defineProperty(window, "__TIDEWICK__", { value: bridge, configurable: true });
  const matches = (e: KeyboardEvent) => e.ctrlKey && e.shiftKey && e.key.toLowerCase() === "a";
  window.addEventListener("keydown", (e) => {
    if (matches(e) && !e.repeat) bridge.pressShortcut("CommandOrControl+Shift+A", "Pressed");
  });
  window.addEventListener("keyup", (e) => {
    if (matches(e)) bridge.pressShortcut("CommandOrControl+Shift+A", "Released");
  });
  installFakeNotification(bridge);
  console.info("Tidewick: the page runs against the fake bridge of the development server");
  return bridge;
}

/**
 * Puts a notification object in the page the way the native side does: its permission state is
 * learned from the notification service at load and after every request, and a new notification
 * is handed to the service. Without it a plain browser would show its own permission prompt.
 */
export function installFakeNotification(bridge: NativeBridge, target: Window = window): void {
  let permission: NotificationPermission = "default";
  class FakeNotification {
    readonly title: string;
    readonly body: string;
    constructor(title: string, options: NotificationOptions = {}) {
      this.title = String(title);
      this.body = options.body ?? "";
      const args: Args = { title: this.title };
      if (options.body !== undefined) args.body = this.body;
      bridge.invoke("notification|notify", args).catch((error: unknown) => console.error("notification failed:", error));
    }
    static get permission(): NotificationPermission {
      return permission;
    }
    static async requestPermission(): Promise<NotificationPermission> {
      permission = (await bridge.invoke("notification|request_permission")) as NotificationPermission;
      return permission;
    }
    close(): void {}
  }
  void bridge.invoke("notification|is_permission_granted").then(
    (granted) => {
      if (granted === true) permission = "granted";
      else if (granted === false) permission = "denied";
    },
    () => {},
  );
  Object.defineProperty(target, "Notification", { value: FakeNotification, configurable: true, writable: true });
}
