// A stand-in for the self-update service in the flow's tests: the test sets what the check offers,
// the chunks a download delivers and which step fails with which error text, can hold a step until
// it settles it, and reads the calls made in order.
import type { DownloadEvent, Update } from "../update/updater";

export type Step = "check" | "download" | "install" | "downloadAndInstall" | "close";

interface Held {
  release(): void;
}

export class FakeUpdate implements Update {
  readonly currentVersion = "0.4.0";
  readonly date = "2030-01-02T03:04:05Z";
  readonly body = "Fixes and improvements";

  constructor(
    private readonly owner: FakeUpdater,
    readonly version: string,
    readonly serial: number,
  ) {}

  download(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    return this.owner.step("download", this, () => this.owner.deliver(onEvent));
  }

  install(): Promise<void> {
    return this.owner.step("install", this);
  }

  downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    return this.owner.step("downloadAndInstall", this, () => this.owner.deliver(onEvent));
  }

  close(): Promise<void> {
    return this.owner.step("close", this);
  }
}

export class FakeUpdater {
  /** The version the check offers; null offers nothing. */
  offered: string | null = null;
  /** The chunk lengths a download reports; undefined stands for a chunk without its length. */
  chunks: (number | undefined)[] = [65_536];
  /** Steps that fail, with the native side's error text. */
  failures: Partial<Record<Step, unknown>> = {};
  /** Every call in order: the step and the serial number of the update object it was made on. */
  readonly calls: string[] = [];
  private readonly held = new Map<Step, Promise<void>>();
  private serial = 0;

  reset(): void {
    this.offered = null;
    this.chunks = [65_536];
    this.failures = {};
    this.calls.length = 0;
    this.held.clear();
    this.serial = 0;
  }

  /** The next call of `step` waits until the test releases it. */
  hold(step: Step): Held {
    let release!: () => void;
    this.held.set(step, new Promise<void>((resolve) => (release = resolve)));
    return { release };
  }

  /** How many calls of `step` were made. */
  count(step: Step): number {
    return this.calls.filter((c) => c.startsWith(step + "#")).length;
  }

  readonly check = (): Promise<Update | null> =>
    this.step("check", null, () => (this.offered === null ? null : new FakeUpdate(this, this.offered, ++this.serial)));

  /** @internal */
  async step<T>(step: Step, update: FakeUpdate | null, work: () => T = () => undefined as T): Promise<T> {
    this.calls.push(`${step}#${update?.serial ?? ""}`);
    const held = this.held.get(step);
    if (held) {
      this.held.delete(step);
      await held;
    }
    if (step in this.failures) throw this.failures[step];
    return work();
  }

  /** @internal */
  deliver(onEvent?: (event: DownloadEvent) => void): void {
    const total = this.chunks.reduce<number>((sum, n) => sum + (n ?? 0), 0);
    onEvent?.({ event: "Started", data: { contentLength: total } });
    for (const chunkLength of this.chunks) {
      onEvent?.({ event: "Progress", data: (chunkLength === undefined ? {} : { chunkLength }) as { chunkLength: number } });
    }
    onEvent?.({ event: "Finished" });
  }
}

export const fakeUpdater = new FakeUpdater();
