// The self-update flow: the post-update check and the background update that the App root's
// update effect runs, and the availability check and install action behind the Settings page's
// version row. Background work reports failures to the console only; the install action, which
// the user started, reports them in error toasts.
import type { TFunction } from "i18next";
import { toast } from "sonner";

import { BUILD_OS, type BuildOs } from "../utils/keyNames";
import type { UpdateOffer } from "./types";
import { app, processControl, updater, type DownloadEvent, type Update } from "./updater";

export const UPDATE_DOWNLOADED_KEY = "updateDownloaded";
export const UPDATE_VERSION_KEY = "updateVersion";
/** How long after the update effect the background update starts. */
export const BACKGROUND_UPDATE_DELAY_MS = 3_000;
/** How long the toast about an unwritable application location stays. */
export const READ_ONLY_TOAST_MS = 8_000;

export interface PostUpdateResult {
  updated: boolean;
  /** The running version, when `updated` is true. */
  version?: string;
}

/** A chunk's size in MB with two decimals: 65,536 bytes give "0.06". */
export function chunkMegabytes(event: DownloadEvent): string | null {
  if (event.event !== "Progress") return null;
  return ((event.data?.chunkLength ?? 0) / 1024 / 1024).toFixed(2);
}

/** A progress handler that writes one console line per chunk, after `prefix`. */
function progressLogger(prefix: string): (event: DownloadEvent) => void {
  return (event) => {
    const size = chunkMegabytes(event);
    if (size !== null) console.log(prefix + size + " MB");
  };
}

export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// Releases an update object the flow is done with. The release is housekeeping: nothing depends
// on it, so a failure goes unreported.
function release(update: Update | null): void {
  update?.close().catch(() => {});
}

/**
 * When the version that a background update installed is now the running one, says so on the
 * console, forgets that version and answers `updated` true. Fails only in reading the running
 * version, which it does only when a version is stored.
 */
export async function postUpdateCheck(storage: Storage = localStorage): Promise<PostUpdateResult> {
  const installed = storage.getItem(UPDATE_VERSION_KEY);
  if (!installed) return { updated: false };
  const running = await app.getVersion();
  if (installed !== running) return { updated: false };
  console.log("[AutoUpdate] Successfully updated to version " + running);
  storage.removeItem(UPDATE_DOWNLOADED_KEY);
  storage.removeItem(UPDATE_VERSION_KEY);
  return { updated: true, version: running };
}

/**
 * Checks for an update and, when one is offered, downloads and installs it without restarting,
 * remembering its version for the post-update check of a later start. Answers true when an update
 * was installed; failures reach the console only.
 */
export async function backgroundUpdate(storage: Storage = localStorage): Promise<boolean> {
  console.log("[AutoUpdate] Checking for updates...");
  let update: Update | null = null;
  try {
    update = await updater.check();
    if (!update) {
      console.log("[AutoUpdate] Already on latest version");
      return false;
    }
    console.log("[AutoUpdate] Found update: " + update.version);
    await update.downloadAndInstall(progressLogger("[AutoUpdate] Downloaded: "));
    console.log("[AutoUpdate] Update downloaded and installed, will apply on next launch");
    storage.setItem(UPDATE_DOWNLOADED_KEY, "true");
    storage.setItem(UPDATE_VERSION_KEY, update.version);
    return true;
  } catch (error) {
    console.error("[AutoUpdate] Failed to check or download update:", error);
    return false;
  } finally {
    release(update);
  }
}

/**
 * One run of the App root's update effect: the post-update check with its success toast, then,
 * with automatic updates on, the background update 3 s later. No run cancels an earlier run's
 * timer, so every run with automatic updates on starts a background update of its own. `owner`
 * is aborted when the App root goes away: then no toast shows and a background update that is
 * still waiting for its 3 s never starts (one that already started runs to its end).
 */
export async function runUpdateEffect(autoUpdate: boolean, t: TFunction, owner?: AbortSignal): Promise<void> {
  let result: PostUpdateResult;
  try {
    result = await postUpdateCheck();
  } catch (error) {
    // The running version could not be read: this run ends without toast or background update.
    console.error("[AutoUpdate] Failed to read the running version:", error);
    return;
  }
  if (owner?.aborted) return;
  if (result.updated) toast.success(t("toast.updateSuccess", { version: result.version }));
  if (!autoUpdate) return;
  const timer = setTimeout(() => {
    owner?.removeEventListener("abort", cancel);
    void backgroundUpdate().then((installed) => {
      if (installed) console.log("[AutoUpdate] Update downloaded, will apply on next launch");
    });
  }, BACKGROUND_UPDATE_DELAY_MS);
  const cancel = () => clearTimeout(timer);
  owner?.addEventListener("abort", cancel, { once: true });
}

/**
 * The Settings page's silent check: reports the offered version, or that none is offered. A
 * failure goes to the console and reports nothing, so the row keeps what it shows.
 */
export async function checkAvailability(report: (offer: UpdateOffer) => void): Promise<void> {
  let update: Update | null;
  try {
    update = await updater.check();
  } catch (error) {
    console.error("Update check failed:", error);
    return;
  }
  // The offer is not kept for the install action, which checks afresh.
  release(update);
  report(update ? { available: true, newVersion: update.version } : { available: false });
}

function isReadOnlyLocation(text: string): boolean {
  return text.includes("Read-only file system") || text.includes("os error 30");
}

/**
 * What to do when the application's location cannot be written, as it applies on the system the
 * program was built for: on macOS the app belongs in /Applications/; on Linux the program runs
 * from where `make install` put it, so it has to be installed again under a writable PREFIX.
 */
export function readOnlyAdvice(t: TFunction, os: BuildOs = BUILD_OS): string {
  return os === "macos" ? t("settings.moveToApplicationsFolder") : t("settings.installToWritablePrefix");
}

/**
 * The "Install and Restart" action: checks afresh, downloads, installs, releases the update and
 * restarts the application. The installing flag stays set on success, since the page ends with
 * the process; any failure is shown in an error toast and clears it.
 */
export async function installAndRestart(setInstalling: (installing: boolean) => void, t: TFunction): Promise<void> {
  setInstalling(true);
  let update: Update | null = null;
  try {
    update = await updater.check();
    if (!update) {
      toast.error(t("settings.noUpdateAvailable"));
      setInstalling(false);
      return;
    }
    await update.download(progressLogger("Downloaded: "));
    await update.install();
    const installed = update;
    update = null;
    await installed.close();
    await processControl.restart();
  } catch (error) {
    console.error("Update installation failed:", error);
    release(update);
    const text = errorText(error);
    if (isReadOnlyLocation(text)) {
      toast.error(t("settings.readOnlyFileSystemError"), {
        description: readOnlyAdvice(t),
        duration: READ_ONLY_TOAST_MS,
      });
    } else {
      toast.error(t("settings.installFailed", { error: text }));
    }
    setInstalling(false);
  }
}
