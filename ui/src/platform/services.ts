// Typed helpers for the platform services the page uses. Each is one "<service>|<operation>"
// request; the main window's capability decides whether the page may make it.
import { Channel, invoke } from "./core";

export const clipboard = {
  writeText(text: string, options?: { label?: string }): Promise<void> {
    return invoke("clipboard|write_text", { text, label: options?.label });
  },
};

/** Opens a URL with the system's handler (only mailto:, tel:, http:// and https:// pass). */
export function openUrl(url: string, openWith?: string): Promise<void> {
  return invoke("opener|open_url", { url, with: openWith });
}

export type Permission = "granted" | "denied" | "default";

export const notification = {
  isPermissionGranted(): Promise<boolean> {
    return invoke<boolean>("notification|is_permission_granted");
  },
  requestPermission(): Promise<Permission> {
    return invoke<Permission>("notification|request_permission");
  },
  sendNotification(options: string | { title: string; body?: string }): Promise<void> {
    const { title, body } = typeof options === "string" ? { title: options, body: undefined } : options;
    return invoke("notification|notify", { title, body });
  },
};

export interface ShortcutEvent {
  shortcut: string;
  id: number;
  state: "Pressed" | "Released";
}

export const globalShortcut = {
  /** Registers one or more shortcuts; every press and release reaches the handler. */
  register(shortcuts: string | string[], handler: (event: ShortcutEvent) => void): Promise<void> {
    const channel = new Channel<ShortcutEvent>(handler);
    return invoke("global-shortcut|register", {
      shortcuts: Array.isArray(shortcuts) ? shortcuts : [shortcuts],
      handler: channel,
    });
  },
  unregister(shortcuts: string | string[]): Promise<void> {
    return invoke("global-shortcut|unregister", {
      shortcuts: Array.isArray(shortcuts) ? shortcuts : [shortcuts],
    });
  },
  isRegistered(shortcut: string): Promise<boolean> {
    return invoke<boolean>("global-shortcut|is_registered", { shortcut });
  },
  unregisterAll(): Promise<void> {
    return invoke("global-shortcut|unregister_all");
  },
};

export const autostart = {
  enable: (): Promise<void> => invoke("autostart|enable"),
  disable: (): Promise<void> => invoke("autostart|disable"),
  isEnabled: (): Promise<boolean> => invoke<boolean>("autostart|is_enabled"),
};

export const processControl = {
  restart: (): Promise<void> => invoke("process|restart"),
  exit: (code = 0): Promise<void> => invoke("process|exit", { code }),
};

export const app = {
  getVersion: (): Promise<string> => invoke<string>("app|version"),
  getName: (): Promise<string> => invoke<string>("app|name"),
};

/**
 * The provider API key in the system's protected store (the Secret Service). The key is never
 * kept anywhere else: "get" answers "" when no key is stored; a store that is missing or locked
 * makes every operation fail with the store's error text.
 */
export const keyStore = {
  get: (): Promise<string> => invoke<string>("keystore|get"),
  set: (key: string): Promise<void> => invoke("keystore|set", { key }),
  delete: (): Promise<void> => invoke("keystore|delete"),
};
