import { bridge } from "./bridge";

export type InvokeArgs = Record<string, unknown>;

// The rejection of a native call is always the plain error text, as the native side wrote it.
function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

// Turns the arguments into the JSON object the native side receives: undefined members are left
// out, null stays null, and channels become {"__channel__": id} through their toJSON.
function toJsonArgs(args: InvokeArgs | undefined): Record<string, unknown> {
  if (args === undefined) return {};
  return JSON.parse(JSON.stringify(args)) as Record<string, unknown>;
}

/**
 * Calls one of the application's commands ("get_usage_stats") or a service operation
 * ("clipboard|write_text") with one object of named arguments. Resolves with the JSON result;
 * rejects with the error text (a string).
 */
export async function invoke<T = unknown>(cmd: string, args?: InvokeArgs): Promise<T> {
  try {
    return (await bridge().invoke(cmd, toJsonArgs(args))) as T;
  } catch (reason) {
    throw errorText(reason);
  }
}

/** A stream of messages from the native side, passed to a call as one of its arguments. */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage?: (message: T) => void) {
    this.onmessage = onmessage ?? (() => {});
    this.id = bridge().createChannel((message) => this.onmessage(message as T));
  }

  toJSON(): { __channel__: number } {
    return { __channel__: this.id };
  }
}

/** Listens for a native event by name; returns the function that stops listening. */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): () => void {
  return bridge().listen(event, (payload) => handler(payload as T));
}
