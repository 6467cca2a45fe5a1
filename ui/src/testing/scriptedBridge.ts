// The scripted bridge: the development server's fake bridge under the control of a test. A test sets a
// command's answer or failure, or holds its next answer back until the test settles it, and counts the
// calls.
import { FakeBridge } from "../dev/fakeBridge";

export interface Deferred {
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

export class ScriptedBridge extends FakeBridge {
  private readonly held = new Map<string, Promise<unknown>[]>();
  private readonly settled = new Map<string, () => unknown>();
  // Answers the fake's own data once a command's held answers are used up.
  private readonly plain = new FakeBridge();

  /** Puts a fresh fake, answering at once, in place of the native bridge. */
  static install(): ScriptedBridge {
    const fake = new ScriptedBridge();
    Object.defineProperty(window, "__TIDEWICK__", { value: fake, configurable: true });
    return fake;
  }

  /** Every later call of `cmd` resolves with `value`. */
  answer(cmd: string, value: unknown): void {
    this.settle(cmd, () => value);
  }

  /** Every later call of `cmd` rejects with `error` (the native side's error text). */
  fail(cmd: string, error: unknown): void {
    this.settle(cmd, () => {
      throw error;
    });
  }

  /** The next call of `cmd` waits until the test settles it. */
  defer(cmd: string): Deferred {
    let deferred!: Deferred;
    const promise = new Promise<unknown>((resolve, reject) => {
      deferred = { resolve, reject };
    });
    const queue = this.held.get(cmd) ?? [];
    queue.push(promise);
    this.held.set(cmd, queue);
    this.route(cmd);
    return deferred;
  }

  count(cmd: string): number {
    return this.callsOf(cmd).length;
  }

  private settle(cmd: string, answer: () => unknown): void {
    this.settled.set(cmd, answer);
    this.route(cmd);
  }

  // Held answers first, in order; then the answer the test set; then the fake's own data.
  private route(cmd: string): void {
    const own = this.settled.get(cmd);
    this.override(cmd, (args) => {
      const held = this.held.get(cmd)?.shift();
      if (held) return held;
      if (own) return own();
      return this.plain.invoke(cmd, args);
    });
  }
}
