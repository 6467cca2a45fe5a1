// The daily usage report: at most once per UTC day, one analytics event "daily_active" with the
// day, the operating system and the application version, filed under a random identifier of this
// installation. The root render starts it once per page load, after it has found the root element
// and before the first render, and does not wait for it.
import type { Types } from "@amplitude/analytics-browser/lite";

import { getSimpleSystemInfo } from "../commands";
import { app } from "../platform";
import { analyticsSettings, type AnalyticsSettings } from "./settings";

/** The part of the analytics library's client the report uses. */
export interface AnalyticsClient {
  init(projectKey: string, options: Types.BrowserOptions): { promise: Promise<void> };
  setUserId(userId: string): void;
  track(eventType: string, properties: Record<string, unknown>): { promise: Promise<unknown> };
}

export const DEVICE_ID_KEY = "app_device_id";
export const LAST_DAY_KEY = "last_dau_date_utc";

/**
 * The library's client, loaded only when the report is switched on. The library is a chunk of its
 * own, so a page without a project key never loads it, and one with a key loads it after the
 * first render rather than before it.
 */
async function libraryClient(): Promise<AnalyticsClient> {
  const { createInstance } = await import("@amplitude/analytics-browser/lite");
  return createInstance();
}

/** Today's UTC day as YYYY-MM-DD. */
export function utcDay(now: Date = new Date()): string {
  return now.toISOString().slice(0, 10);
}

/** The installation's identifier, created and stored the first time. */
function deviceId(storage: Storage): string {
  let id = storage.getItem(DEVICE_ID_KEY);
  if (!id) {
    id = crypto.randomUUID();
    storage.setItem(DEVICE_ID_KEY, id);
  }
  return id;
}

function reportError(error: unknown): void {
  console.error("amplitude report error:", error);
}

export async function startDailyReport(
  client?: AnalyticsClient,
  settings: AnalyticsSettings = analyticsSettings,
  storage: Storage = localStorage,
): Promise<void> {
  try {
    const version = await app.getVersion();
    const system = await getSimpleSystemInfo();
    console.warn("版本: " + version + " 系统：" + system);
    // Without a project key the report is switched off: nothing is set up, stored or sent.
    if (!settings.projectKey) return;

    // The operating system is the one this build was made for, which the native side answers.
    const os = system;
    client ??= await libraryClient();
    // Set-up runs on its own; the user id and the event wait in the library until it is done.
    client
      .init(settings.projectKey, {
        autocapture: false,
        ...(settings.serverUrl ? { serverUrl: settings.serverUrl } : {}),
      })
      .promise.catch(reportError);
    client.setUserId(deviceId(storage));

    const today = utcDay();
    if (storage.getItem(LAST_DAY_KEY) !== today) {
      void client.track("daily_active", { date: today, os, app_version: version });
      storage.setItem(LAST_DAY_KEY, today);
    }
  } catch (error) {
    reportError(error);
  }
}
