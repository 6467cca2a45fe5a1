// Desktop-notification permission and test notifications through the page's `Notification`
// object, which the notification service puts in place of the web view's own: its permission
// state follows the service's answers from page load on and after every request.
import { notification } from "../../platform";

function pageNotification(): typeof Notification | undefined {
  return typeof window === "undefined" ? undefined : window.Notification;
}

/**
 * Whether notifications may be shown. A settled permission state ("granted" or "denied") is
 * answered at once; while it is still "default" the notification service is asked.
 */
export async function isPermissionGranted(): Promise<boolean> {
  const state = pageNotification()?.permission;
  if (state === "granted" || state === "denied") return state === "granted";
  return notification.isPermissionGranted();
}

/** Asks for the permission; answers the permission text ("granted", "denied" or "default"). */
export async function requestPermission(): Promise<string> {
  const api = pageNotification();
  if (!api) throw "Desktop notifications are not available in this web view";
  return api.requestPermission();
}

/** Shows a notification; nothing waits for it and a failure to show it is not reported. */
export function showNotification(title: string, body: string): void {
  try {
    const api = pageNotification();
    if (api) new api(title, { body });
  } catch {
    // The setting it confirms stays in force either way.
  }
}
