export { invoke, listen, Channel } from "./core";
export type { InvokeArgs } from "./core";
export {
  clipboard,
  openUrl,
  notification,
  globalShortcut,
  autostart,
  processControl,
  app,
  keyStore,
} from "./services";
export type { Permission, ShortcutEvent } from "./services";
export { updater } from "./updater";
export type { DownloadEvent, Update } from "./updater";
