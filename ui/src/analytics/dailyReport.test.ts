// @vitest-environment happy-dom
// The daily report against a real HTTP server on the loopback interface that records what the
// analytics library posts. Each start is a fresh page load: a new library client, the same local
// storage (unless a case clears it), the fake bridge standing in for the native side.
import { createInstance, type Types } from "@amplitude/analytics-browser/lite";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";

import { ScriptedBridge } from "../testing/scriptedBridge";
import { installBridge } from "../testing/page";
import { DEVICE_ID_KEY, LAST_DAY_KEY, startDailyReport, utcDay, type AnalyticsClient } from "./dailyReport";
import { loopbackUrlOf, projectKeyOf } from "./settings";

type BrowserOptions = Types.BrowserOptions;

const KEY = "0123456789abcdef0123456789abcdef";
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

interface Posted {
  api_key: string;
  events: {
    event_type: string;
    user_id?: string;
    device_id?: string;
    event_properties?: Record<string, unknown>;
  }[];
}

// ---- the recording server ----

// The page's type set has no Node declarations (they would retype browser globals for every page
// module), so the little of node:http used here is typed locally.
interface Request {
  method?: string;
  on(event: "data", listener: (chunk: Uint8Array) => void): void;
  on(event: "end", listener: () => void): void;
}
interface Response {
  setHeader(name: string, value: string): void;
  writeHead(status: number, headers?: Record<string, string>): Response;
  end(body?: string): void;
}
interface Server {
  listen(port: number, host: string, done: () => void): void;
  address(): { port: number };
  close(done: () => void): void;
}
const httpModule = "node:http";
const { createServer } = (await import(httpModule)) as {
  createServer(handler: (req: Request, res: Response) => void): Server;
};

let server: Server;
let serverUrl: string;
const posts: Posted[] = [];

beforeAll(async () => {
  server = createServer((req, res) => {
    // The page's origin differs from the server's: answer the browser's CORS checks as the
    // analytics service does.
    res.setHeader("Access-Control-Allow-Origin", "*");
    res.setHeader("Access-Control-Allow-Headers", "Content-Type, Accept");
    res.setHeader("Access-Control-Allow-Methods", "POST, OPTIONS");
    if (req.method === "OPTIONS") {
      res.writeHead(204).end();
      return;
    }
    const decoder = new TextDecoder();
    let body = "";
    req.on("data", (chunk) => (body += decoder.decode(chunk, { stream: true })));
    req.on("end", () => {
      const posted = JSON.parse(body) as Posted;
      posts.push(posted);
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ code: 200, events_ingested: posted.events.length, payload_size_bytes: body.length, server_upload_time: Date.now() }));
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  serverUrl = `http://127.0.0.1:${server.address().port}/2/httpapi`;
});

afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

// ---- page loads ----

let bridge: ScriptedBridge;
let warn: MockInstance<typeof console.warn>;
let error: MockInstance<typeof console.error>;

beforeEach(() => {
  posts.length = 0;
  localStorage.clear();
  document.cookie.split(";").forEach((c) => (document.cookie = `${c.split("=")[0].trim()}=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/`));
  bridge = new ScriptedBridge();
  installBridge(bridge);
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  error = vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

interface Start {
  calls: string[];
  /** Settles once the library has set itself up and delivered what it was given. */
  delivered: () => Promise<void>;
}

/** One page load's report with a fresh library client, which records the calls made of it. */
async function start(settings = { projectKey: KEY, serverUrl }): Promise<Start> {
  const client = createInstance();
  const calls: string[] = [];
  const inits: Promise<unknown>[] = [];
  const tracks: Promise<unknown>[] = [];
  const recorder: AnalyticsClient = {
    init: (key: string, options: BrowserOptions) => {
      calls.push("init");
      const result = client.init(key, options);
      inits.push(result.promise);
      return result;
    },
    setUserId: (id) => {
      calls.push("setUserId");
      client.setUserId(id);
    },
    track: (eventType: string, properties: Record<string, unknown>) => {
      calls.push("track");
      const result = client.track(eventType, properties);
      tracks.push(result.promise);
      return result;
    },
  };
  await startDailyReport(recorder, settings);
  return {
    calls,
    // Once set up, the library is told to send at once rather than after its batching interval.
    delivered: async () => {
      await Promise.all(inits);
      await client.flush().promise;
      await Promise.all(tracks);
    },
  };
}

const events = () => posts.flatMap((p) => p.events);

describe("daily report", () => {
  it("sends one daily_active event on the first start, with the device id as user id", async () => {
    const first = await start();
    await first.delivered();

    expect(first.calls).toEqual(["init", "setUserId", "track"]);
    expect(warn.mock.calls).toEqual([["版本: 0.4.0 系统：linux"]]);
    const deviceId = localStorage.getItem(DEVICE_ID_KEY)!;
    expect(deviceId).toMatch(UUID);
    expect(localStorage.getItem(LAST_DAY_KEY)).toBe(utcDay());

    expect(posts).toHaveLength(1);
    expect(posts[0].api_key).toBe(KEY);
    expect(events()).toHaveLength(1);
    const [event] = events();
    expect(event.event_type).toBe("daily_active");
    expect(event.user_id).toBe(deviceId);
    // The properties in their order: the day, this build's operating system, the version.
    expect(Object.entries(event.event_properties!)).toEqual([
      ["date", utcDay()],
      ["os", "linux"],
      ["app_version", "0.4.0"],
    ]);
    expect(error).not.toHaveBeenCalled();
  });

  it("sets up the library and the user id on a second start the same UTC day, but sends nothing", async () => {
    await (await start()).delivered();
    const deviceId = localStorage.getItem(DEVICE_ID_KEY);
    posts.length = 0;

    const second = await start();
    await second.delivered();
    expect(second.calls).toEqual(["init", "setUserId"]);
    expect(posts).toEqual([]);
    expect(localStorage.getItem(DEVICE_ID_KEY)).toBe(deviceId);
  });

  it.each([
    ["a stored day in the future (the clock was set back)", "2999-12-31"],
    ["a stored day in the past", "2001-01-01"],
    ["an empty stored day", ""],
  ])("sends again for %s and stores today", async (_case, stored) => {
    localStorage.setItem(LAST_DAY_KEY, stored);
    await (await start()).delivered();
    expect(events().map((e) => e.event_type)).toEqual(["daily_active"]);
    expect(localStorage.getItem(LAST_DAY_KEY)).toBe(utcDay());
  });

  it("sends one event for each UTC day on starts minutes apart around UTC midnight", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2030-03-04T23:58:00Z"));
    await (await start()).delivered();
    vi.setSystemTime(new Date("2030-03-05T00:03:00Z"));
    await (await start()).delivered();
    vi.setSystemTime(new Date("2030-03-05T00:09:00Z"));
    await (await start()).delivered();
    expect(events().map((e) => e.event_properties!.date)).toEqual(["2030-03-04", "2030-03-05"]);
  });

  it("makes a new device id when local storage was cleared, and sends again the same day", async () => {
    await (await start()).delivered();
    const before = localStorage.getItem(DEVICE_ID_KEY);
    localStorage.clear();
    await (await start()).delivered();
    const after = localStorage.getItem(DEVICE_ID_KEY);
    expect(after).toMatch(UUID);
    expect(after).not.toBe(before);
    expect(events().map((e) => e.user_id)).toEqual([before, after]);
  });

  it("reports whatever operating system the native side names", async () => {
    bridge.answer("get_simple_system_info", "macos");
    await (await start()).delivered();
    expect(warn.mock.calls).toEqual([["版本: 0.4.0 系统：macos"]]);
    expect(events()[0].event_properties!.os).toBe("macos");
  });

  it.each([
    ["the version read", "app|version", "version unavailable"],
    ["get_simple_system_info", "get_simple_system_info", "command failed"],
  ])("stops before the library is set up when %s fails: nothing sent, nothing stored", async (_case, cmd, text) => {
    bridge.fail(cmd, text);
    const failed = await start();
    await failed.delivered();
    expect(failed.calls).toEqual([]);
    expect(error.mock.calls).toEqual([["amplitude report error:", text]]);
    expect(posts).toEqual([]);
    expect(localStorage.getItem(LAST_DAY_KEY)).toBeNull();
    expect(localStorage.getItem(DEVICE_ID_KEY)).toBeNull();

    // The next start tries again.
    bridge.answer(cmd, cmd === "app|version" ? "0.4.0" : "linux");
    await (await start()).delivered();
    expect(events().map((e) => e.event_type)).toEqual(["daily_active"]);
  });

  it("writes the console line but sets up and sends nothing without a project key", async () => {
    const off = await start({ projectKey: "", serverUrl });
    await off.delivered();
    expect(warn.mock.calls).toEqual([["版本: 0.4.0 系统：linux"]]);
    expect(off.calls).toEqual([]);
    expect(posts).toEqual([]);
    expect(localStorage.length).toBe(0);
  });

  it("loads the library itself when the page gives it no client, and sends the day's event", async () => {
    await startDailyReport(undefined, { projectKey: KEY, serverUrl });
    // The library sends after its own batching interval.
    await vi.waitFor(() => expect(events().map((e) => e.event_type)).toEqual(["daily_active"]), { timeout: 10_000 });
    expect(posts[0].api_key).toBe(KEY);
    expect(events()[0].user_id).toBe(localStorage.getItem(DEVICE_ID_KEY));
  });

  it("reports a throwing library call and stores nothing", async () => {
    const fault = "storage refused";
    const client: AnalyticsClient = {
      init: () => ({ promise: Promise.resolve() }),
      setUserId: () => {
        throw fault;
      },
      track: () => {
        throw "unreachable";
      },
    };
    await startDailyReport(client, { projectKey: KEY, serverUrl });
    expect(error.mock.calls).toEqual([["amplitude report error:", fault]]);
    expect(localStorage.getItem(LAST_DAY_KEY)).toBeNull();
  });
});

describe("build settings", () => {
  it.each([
    [KEY, KEY],
    [` ${KEY}\n`, KEY],
    ["", ""],
    [undefined, ""],
    ["YOUR_AMPLITUDE_KEY", ""],
    [KEY.toUpperCase(), ""],
    [KEY.slice(1), ""],
  ])("project key %j gives %j", (value, key) => {
    expect(projectKeyOf(value)).toBe(key);
  });

  it.each([
    ["http://127.0.0.1:8123/2/httpapi", "http://127.0.0.1:8123/2/httpapi"],
    ["http://127.1.2.3/x", "http://127.1.2.3/x"],
    ["http://localhost:9/", "http://localhost:9/"],
    ["https://[::1]:4443/batch", "https://[::1]:4443/batch"],
    ["", ""],
    [undefined, ""],
    ["https://api2.example.com/2/httpapi", ""],
    ["http://127.0.0.1.example.com/", ""],
    ["http://10.0.0.1/", ""],
    ["ftp://127.0.0.1/", ""],
    ["http://user:pw@127.0.0.1/", ""],
    ["not a url", ""],
  ])("server URL %j gives %j", (value, url) => {
    expect(loopbackUrlOf(value)).toBe(url);
  });
});
