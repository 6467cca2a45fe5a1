// A stand-in for the object the native side injects into the page, for component tests: it
// records every call with its JSON arguments and answers from what the test set up, at once or
// when the test settles a deferred answer.
import type { NativeBridge } from "../platform/bridge";

interface Deferred {
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

type Answer = { ok: boolean; value: unknown };

export class FakeBridge implements NativeBridge {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  private answers = new Map<string, Answer>();
  private deferred = new Map<string, Promise<unknown>[]>();
  private nextChannel = 1;

  /** Puts a fresh fake in place of the native bridge. */
  static install(): FakeBridge {
    const fake = new FakeBridge();
    window.__TIDEWICK__ = fake;
    return fake;
  }

  /** Every later call of `cmd` resolves with `value`. */
  answer(cmd: string, value: unknown): void {
    this.answers.set(cmd, { ok: true, value });
  }

  /** Every later call of `cmd` rejects with `error` (the native side's error text). */
  fail(cmd: string, error: unknown): void {
    this.answers.set(cmd, { ok: false, value: error });
  }

  /** The next call of `cmd` waits until the test settles it. */
  defer(cmd: string): Deferred {
    let settle!: Deferred;
    const promise = new Promise<unknown>((resolve, reject) => {
      settle = { resolve, reject };
    });
    const queue = this.deferred.get(cmd) ?? [];
    queue.push(promise);
    this.deferred.set(cmd, queue);
    return settle;
  }

  count(cmd: string): number {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }

  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown> });
    const waiting = this.deferred.get(cmd)?.shift();
    if (waiting) return waiting;
    const answer = this.answers.get(cmd);
    // A command the test did not set up never answers.
    if (!answer) return new Promise(() => {});
    return answer.ok ? Promise.resolve(structuredClone(answer.value)) : Promise.reject(answer.value);
  }

  createChannel(): number {
    return this.nextChannel++;
  }

  listen(): () => void {
    return () => {};
  }
}
