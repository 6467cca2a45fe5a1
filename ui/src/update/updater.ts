// What the self-update flow needs of the platform: the self-update service's check, and an offered
// update that can be downloaded with progress events, installed, downloaded and installed in one
// step, and released. The flow reaches these only through this module, so its tests can put a
// fake in its place.
import { Channel, invoke } from "../platform";

export { app, processControl } from "../platform";

/** A progress message of a download: its start, each chunk received, its end. */
export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

/** An offered update, held on the native side until it is closed. */
export interface Update {
  readonly version: string;
  readonly currentVersion: string;
  readonly date?: string;
  readonly body?: string;
  download(onEvent?: (event: DownloadEvent) => void): Promise<void>;
  install(): Promise<void>;
  downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void>;
  close(): Promise<void>;
}

interface UpdateMetadata {
  rid: number;
  version: string;
  currentVersion: string;
  date?: string;
  body?: string;
}

class NativeUpdate implements Update {
  readonly version: string;
  readonly currentVersion: string;
  readonly date?: string;
  readonly body?: string;
  private readonly rid: number;

  constructor(metadata: UpdateMetadata) {
    this.rid = metadata.rid;
    this.version = metadata.version;
    this.currentVersion = metadata.currentVersion;
    this.date = metadata.date;
    this.body = metadata.body;
  }

  download(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    return invoke("updater|download", { rid: this.rid, onEvent: new Channel<DownloadEvent>(onEvent) });
  }

  install(): Promise<void> {
    return invoke("updater|install", { rid: this.rid });
  }

  downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    return invoke("updater|download_and_install", { rid: this.rid, onEvent: new Channel<DownloadEvent>(onEvent) });
  }

  close(): Promise<void> {
    return invoke("resources|close", { rid: this.rid });
  }
}

export const updater = {
  /** Asks the update server; null when no newer version is offered. */
  async check(): Promise<Update | null> {
    const metadata = await invoke<UpdateMetadata | null>("updater|check");
    return metadata ? new NativeUpdate(metadata) : null;
  },
};
