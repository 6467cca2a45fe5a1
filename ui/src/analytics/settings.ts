// Build-time settings of the daily usage report. The running page reads no configuration file:
// both values are fixed when the page is built, from the VITE_* variables of the build's
// environment.
//
// VITE_AMPLITUDE_API_KEY: the analytics project's key, 32 lowercase hexadecimal characters. Any
//   other value (empty, absent or a placeholder) leaves the report switched off: nothing is set up
//   or sent, which is what a development build without a key wants.
// VITE_AMPLITUDE_SERVER_URL: where the library posts its events instead of its own service. It is
//   honoured only when it names this machine (a loopback address), so a build can be pointed at a
//   test server but never at a third party; anything else leaves the library's default.

export interface AnalyticsSettings {
  /** The project key, or "" when the report is switched off. */
  projectKey: string;
  /** A loopback address to post to instead of the library's default, or "" for the default. */
  serverUrl: string;
}

const PROJECT_KEY = /^[0-9a-f]{32}$/;

export function projectKeyOf(value: string | undefined): string {
  const key = value?.trim() ?? "";
  return PROJECT_KEY.test(key) ? key : "";
}

/** `value` when it is an http(s) URL on a loopback host (127.0.0.0/8, localhost, [::1]), else "". */
export function loopbackUrlOf(value: string | undefined): string {
  if (!value) return "";
  let url: URL;
  try {
    url = new URL(value.trim());
  } catch {
    return "";
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return "";
  if (url.username || url.password) return "";
  const host = url.hostname;
  const loopback = host === "localhost" || host === "[::1]" || /^127(\.\d{1,3}){3}$/.test(host);
  return loopback ? url.href : "";
}

export const analyticsSettings: AnalyticsSettings = {
  projectKey: projectKeyOf(import.meta.env.VITE_AMPLITUDE_API_KEY as string | undefined),
  serverUrl: loopbackUrlOf(import.meta.env.VITE_AMPLITUDE_SERVER_URL as string | undefined),
};
