// What the self-update flow needs of the platform: the self-update service (check, then an offered
// update that downloads with progress events, installs, does both in one step and is released),
// the running version and the restart. The flow reaches them only through this module, so its
// tests can put a fake self-update service in its place.
export { app, processControl, updater } from "../platform";
export type { DownloadEvent, Update } from "../platform";
