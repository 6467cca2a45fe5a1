// The self-update service: check for a newer version, then download it (with progress events),
// install it, or both in one step. The offered update and its downloaded package are held on the
// native side as two resources until the update is closed.
import { Channel, invoke } from "./core";

/** A progress message of a download: its start (with the length when the server gave one), each
 * chunk received (its length in bytes), its end. */
export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

/** An offered update, held on the native side until it is closed. */
export interface Update {
  /** The offered version. */
  readonly version: string;
  /** The running version, as the service saw it. */
  readonly currentVersion: string;
  /** The release date, when the update server gave one. */
  readonly date?: string;
  /** The release notes, when the update server gave them. */
  readonly body?: string;
  /** Downloads the package; it stays held on the native side for install(). */
  download(onEvent?: (event: DownloadEvent) => void): Promise<void>;
  /** Verifies the downloaded package and puts it in place of the application (effective at the
   * next start). Rejects when nothing was downloaded. */
  install(): Promise<void>;
  downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void>;
  /** Releases the downloaded package, if held, then the update itself. */
  close(): Promise<void>;
}

// The update as "updater|check" answers it (null members: not given by the server).
interface UpdateMetadata {
  rid: number;
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
}

// The native side answers null for a length it does not know; the page's type leaves it out.
function progressOf(onEvent?: (event: DownloadEvent) => void): Channel<DownloadEvent> {
  return new Channel<DownloadEvent>((message) => {
    if (message.event === "Started" && message.data.contentLength == null) {
      onEvent?.({ event: "Started", data: {} });
    } else {
      onEvent?.(message);
    }
  });
}

function closeResource(rid: number): Promise<void> {
  return invoke("resources|close", { rid });
}

class NativeUpdate implements Update {
  readonly version: string;
  readonly currentVersion: string;
  readonly date?: string;
  readonly body?: string;
  private readonly rid: number;
  private packageRid?: number;

  constructor(metadata: UpdateMetadata) {
    this.rid = metadata.rid;
    this.version = metadata.version;
    this.currentVersion = metadata.currentVersion;
    this.date = metadata.date ?? undefined;
    this.body = metadata.body ?? undefined;
  }

  async download(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    const packageRid = await invoke<number>("updater|download", { rid: this.rid, onEvent: progressOf(onEvent) });
    // A second download replaces the package of the first.
    const earlier = this.packageRid;
    this.packageRid = packageRid;
    if (earlier !== undefined) await closeResource(earlier);
  }

  install(): Promise<void> {
    // Without a download the native side answers "... the update has not been downloaded".
    return invoke("updater|install", { rid: this.rid, bytesRid: this.packageRid });
  }

  downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    return invoke("updater|download_and_install", { rid: this.rid, onEvent: progressOf(onEvent) });
  }

  async close(): Promise<void> {
    const packageRid = this.packageRid;
    this.packageRid = undefined;
    if (packageRid !== undefined) await closeResource(packageRid);
    await closeResource(this.rid);
  }
}

export const updater = {
  /** Asks the update server; null when no newer version is offered. */
  async check(): Promise<Update | null> {
    const metadata = await invoke<UpdateMetadata | null>("updater|check");
    return metadata ? new NativeUpdate(metadata) : null;
  },
  download: (update: Update, onEvent?: (event: DownloadEvent) => void): Promise<void> => update.download(onEvent),
  install: (update: Update): Promise<void> => update.install(),
  downloadAndInstall: (update: Update, onEvent?: (event: DownloadEvent) => void): Promise<void> =>
    update.downloadAndInstall(onEvent),
};
