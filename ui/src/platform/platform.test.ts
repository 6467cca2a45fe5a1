import { afterEach, beforeEach, describe, expect, it } from "vitest";

import type { NativeBridge } from "./bridge";
import {
  Channel,
  app,
  autostart,
  clipboard,
  globalShortcut,
  invoke,
  listen,
  notification,
  openUrl,
  keyStore,
  processControl,
  updater,
} from "./index";
import type { DownloadEvent } from "./index";

// A stand-in for the object the native side injects: it records every call, answers from a
// table, and can deliver channel messages and events the way the native side does.
class RecordingBridge implements NativeBridge {
  calls: { cmd: string; args: unknown; json: string }[] = [];
  answers = new Map<string, { ok: boolean; value: unknown }>();
  channels = new Map<number, (message: unknown) => void>();
  listeners = new Map<string, Set<(payload: unknown) => void>>();
  private nextId = 1;

  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    // What would cross the IPC channel: the arguments as JSON text.
    this.calls.push({ cmd, args, json: JSON.stringify(args) });
    const answer = this.answers.get(cmd) ?? { ok: true, value: null };
    return answer.ok ? Promise.resolve(answer.value) : Promise.reject(answer.value);
  }
  createChannel(onmessage: (message: unknown) => void): number {
    const id = this.nextId++;
    this.channels.set(id, onmessage);
    return id;
  }
  listen(event: string, handler: (payload: unknown) => void): () => void {
    const set = this.listeners.get(event) ?? new Set();
    set.add(handler);
    this.listeners.set(event, set);
    return () => set.delete(handler);
  }
  deliver(id: number, message: unknown): void {
    this.channels.get(id)?.(message);
  }
  emit(event: string, payload: unknown): void {
    for (const h of this.listeners.get(event) ?? []) h(payload);
  }
}

let fake: RecordingBridge;

beforeEach(() => {
  fake = new RecordingBridge();
  (globalThis as unknown as { window: unknown }).window = { __TIDEWICK__: fake };
});

afterEach(() => {
  delete (globalThis as unknown as { window?: unknown }).window;
});

describe("invoke", () => {
  it("sends the name and the arguments as one JSON object and resolves with the value", async () => {
    fake.answers.set("get_usage_stats", { ok: true, value: { totals: { inputTokens: 5 } } });
    const result = await invoke("get_usage_stats", { range: "today", granularity: null, skip: undefined });
    expect(result).toEqual({ totals: { inputTokens: 5 } });
    expect(fake.calls).toHaveLength(1);
    expect(fake.calls[0].cmd).toBe("get_usage_stats");
    // null stays, undefined is left out
    expect(fake.calls[0].json).toBe('{"range":"today","granularity":null}');
  });

  it("sends an empty object when there are no arguments", async () => {
    await invoke("get_cache_status");
    expect(fake.calls[0].json).toBe("{}");
  });

  it.each([
    ["a plain text", "Failed to read projects directory: denied", "Failed to read projects directory: denied"],
    ["an Error object", new Error("boom"), "boom"],
    ["another value", { code: 7 }, '{"code":7}'],
  ])("rejects with the plain error text when the native side rejects with %s", async (_, reason, text) => {
    fake.answers.set("clipboard|read_text", { ok: false, value: reason });
    await expect(invoke("clipboard|read_text")).rejects.toBe(text);
  });

  it("rejects with a text when the page runs without the native bridge", async () => {
    delete (globalThis as unknown as { window?: unknown }).window;
    const error = await invoke("app|version").catch((e: unknown) => e);
    expect(typeof error).toBe("string");
    expect(error).toMatch(/native bridge/);
  });
});

describe("channels and events", () => {
  it("serialises a channel as {__channel__: id} and hands its messages over in order", async () => {
    const seen: unknown[] = [];
    const channel = new Channel<number>();
    await invoke("updater|download", { onEvent: channel });
    expect(fake.calls[0].json).toBe(`{"onEvent":{"__channel__":${channel.id}}}`);
    fake.deliver(channel.id, 1); // before a handler is set: dropped by the default handler
    channel.onmessage = (m) => seen.push(m);
    fake.deliver(channel.id, 2);
    fake.deliver(channel.id, 3);
    expect(seen).toEqual([2, 3]);
    expect(new Channel().id).not.toBe(channel.id);
  });

  it("listens for an event until the returned function is called", () => {
    const payloads: unknown[] = [];
    const stop = listen<{ message: string; level: number }>("log://log", (p) => payloads.push(p));
    fake.emit("log://log", { message: "a", level: 3 });
    fake.emit("other", { message: "x", level: 1 });
    stop();
    fake.emit("log://log", { message: "b", level: 3 });
    expect(payloads).toEqual([{ message: "a", level: 3 }]);
  });
});

describe("service helpers", () => {
  it.each<[string, () => Promise<unknown>, string, string]>([
    ["clipboard.writeText", () => clipboard.writeText("hi"), "clipboard|write_text", '{"text":"hi"}'],
    ["clipboard.writeText label", () => clipboard.writeText("hi", { label: "L" }), "clipboard|write_text", '{"text":"hi","label":"L"}'],
    ["openUrl", () => openUrl("mailto:a@b.c?subject=Contact&body="), "opener|open_url", '{"url":"mailto:a@b.c?subject=Contact&body="}'],
    ["openUrl with", () => openUrl("https://x", "firefox"), "opener|open_url", '{"url":"https://x","with":"firefox"}'],
    ["isPermissionGranted", () => notification.isPermissionGranted(), "notification|is_permission_granted", "{}"],
    ["requestPermission", () => notification.requestPermission(), "notification|request_permission", "{}"],
    ["sendNotification", () => notification.sendNotification({ title: "T", body: "B" }), "notification|notify", '{"title":"T","body":"B"}'],
    ["sendNotification text", () => notification.sendNotification("T"), "notification|notify", '{"title":"T"}'],
    ["unregister", () => globalShortcut.unregister("CommandOrControl+Shift+A"), "global-shortcut|unregister", '{"shortcuts":["CommandOrControl+Shift+A"]}'],
    ["isRegistered", () => globalShortcut.isRegistered("Ctrl+B"), "global-shortcut|is_registered", '{"shortcut":"Ctrl+B"}'],
    ["unregisterAll", () => globalShortcut.unregisterAll(), "global-shortcut|unregister_all", "{}"],
    ["autostart.enable", () => autostart.enable(), "autostart|enable", "{}"],
    ["autostart.disable", () => autostart.disable(), "autostart|disable", "{}"],
    ["autostart.isEnabled", () => autostart.isEnabled(), "autostart|is_enabled", "{}"],
    ["restart", () => processControl.restart(), "process|restart", "{}"],
    ["exit", () => processControl.exit(3), "process|exit", '{"code":3}'],
    ["getVersion", () => app.getVersion(), "app|version", "{}"],
    ["getName", () => app.getName(), "app|name", "{}"],
    ["keyStore.get", () => keyStore.get(), "keystore|get", "{}"],
    ["keyStore.set", () => keyStore.set("sk-or-1"), "keystore|set", '{"key":"sk-or-1"}'],
    ["keyStore.delete", () => keyStore.delete(), "keystore|delete", "{}"],
  ])("%s", async (_, call, cmd, json) => {
    await call();
    expect(fake.calls.map((c) => [c.cmd, c.json])).toEqual([[cmd, json]]);
  });

  it("registers a shortcut with a channel that carries its presses and releases", async () => {
    const events: unknown[] = [];
    await globalShortcut.register("CommandOrControl+Shift+A", (e) => events.push(e.state));
    const sent = JSON.parse(fake.calls[0].json) as { shortcuts: string[]; handler: { __channel__: number } };
    expect(fake.calls[0].cmd).toBe("global-shortcut|register");
    expect(sent.shortcuts).toEqual(["CommandOrControl+Shift+A"]);
    fake.deliver(sent.handler.__channel__, { shortcut: "CommandOrControl+Shift+A", id: 1, state: "Pressed" });
    fake.deliver(sent.handler.__channel__, { shortcut: "CommandOrControl+Shift+A", id: 1, state: "Released" });
    expect(events).toEqual(["Pressed", "Released"]);
  });

  it("passes the service's refusal through as the error text", async () => {
    fake.answers.set("opener|open_url", { ok: false, value: "Not allowed to open url file:///etc/passwd" });
    await expect(openUrl("file:///etc/passwd")).rejects.toBe("Not allowed to open url file:///etc/passwd");
  });
});

describe("updater", () => {
  const offered = { rid: 4, version: "0.5.0", currentVersion: "0.4.0", date: null, body: "Notes" };

  // Answers the download like the native side: its progress on the page's channel, then the id of
  // the downloaded package.
  function serveDownloads(packageRids: number[], events: unknown[]): void {
    const answer = fake.invoke.bind(fake);
    fake.invoke = (cmd, args) => {
      if (cmd === "updater|download" || cmd === "updater|download_and_install") {
        const channel = (args as { onEvent: { __channel__: number } }).onEvent.__channel__;
        for (const e of events) fake.deliver(channel, e);
        if (cmd === "updater|download") fake.answers.set(cmd, { ok: true, value: packageRids.shift() });
      }
      return answer(cmd, args);
    };
  }

  it("answers null when nothing newer is offered, else the update's details", async () => {
    expect(await updater.check()).toBeNull();
    fake.answers.set("updater|check", { ok: true, value: offered });
    const update = await updater.check();
    expect(update).toMatchObject({ version: "0.5.0", currentVersion: "0.4.0", body: "Notes" });
    expect(update?.date).toBeUndefined();
    expect(fake.calls.map((c) => [c.cmd, c.json])).toEqual([
      ["updater|check", "{}"],
      ["updater|check", "{}"],
    ]);
  });

  it("downloads with progress, installs the downloaded package and releases both", async () => {
    fake.answers.set("updater|check", { ok: true, value: offered });
    serveDownloads([9], [
      { event: "Started", data: { contentLength: null } },
      { event: "Progress", data: { chunkLength: 16384 } },
      { event: "Finished" },
    ]);
    const update = (await updater.check())!;
    const seen: DownloadEvent[] = [];
    await updater.download(update, (e) => seen.push(e));
    await updater.install(update);
    await update.close();
    expect(seen).toEqual([
      { event: "Started", data: {} },
      { event: "Progress", data: { chunkLength: 16384 } },
      { event: "Finished" },
    ]);
    const calls = fake.calls.slice(1).map((c) => [c.cmd, JSON.parse(c.json) as unknown]);
    expect(calls).toEqual([
      ["updater|download", { rid: 4, onEvent: { __channel__: expect.any(Number) } }],
      ["updater|install", { rid: 4, bytesRid: 9 }],
      // The package first, then the update.
      ["resources|close", { rid: 9 }],
      ["resources|close", { rid: 4 }],
    ]);
  });

  it("releases the package of an earlier download when downloading again", async () => {
    fake.answers.set("updater|check", { ok: true, value: offered });
    serveDownloads([9, 10], []);
    const update = (await updater.check())!;
    await update.download();
    await update.download();
    await update.install();
    const calls = fake.calls.slice(1).map((c) => [c.cmd, c.json]);
    expect(calls.slice(2)).toEqual([
      ["resources|close", '{"rid":9}'],
      ["updater|install", '{"rid":4,"bytesRid":10}'],
    ]);
  });

  it("installs without a download only as the native side allows, and passes its text on", async () => {
    fake.answers.set("updater|check", { ok: true, value: offered });
    fake.answers.set("updater|install", {
      ok: false,
      value: "Failed to install the update: the update has not been downloaded",
    });
    const update = (await updater.check())!;
    await expect(update.install()).rejects.toBe("Failed to install the update: the update has not been downloaded");
    expect(fake.calls[1].json).toBe('{"rid":4}');
    // Nothing downloaded: closing releases the update alone.
    await update.close();
    expect(fake.calls.slice(2).map((c) => c.json)).toEqual(['{"rid":4}']);
  });

  it("downloads and installs in one step with progress", async () => {
    fake.answers.set("updater|check", { ok: true, value: offered });
    serveDownloads([], [{ event: "Started", data: { contentLength: 70000 } }, { event: "Finished" }]);
    const update = (await updater.check())!;
    const seen: DownloadEvent[] = [];
    await updater.downloadAndInstall(update, (e) => seen.push(e));
    expect(seen).toEqual([{ event: "Started", data: { contentLength: 70000 } }, { event: "Finished" }]);
    expect(fake.calls[1].cmd).toBe("updater|download_and_install");
    expect(JSON.parse(fake.calls[1].json)).toEqual({ rid: 4, onEvent: { __channel__: expect.any(Number) } });
  });
});
