// The object that the native side injects into the application's own page at document start.
export interface NativeBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  createChannel(onmessage: (message: unknown) => void): number;
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __TIDEWICK__?: NativeBridge;
  }
}

export const NO_BRIDGE = "The native bridge is not available: the page is not running inside Tidewick";

export function bridge(): NativeBridge {
  const b = typeof window === "undefined" ? undefined : window.__TIDEWICK__;
  if (!b) throw NO_BRIDGE;
  return b;
}
