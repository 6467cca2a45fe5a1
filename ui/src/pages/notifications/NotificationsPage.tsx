// The Notifications page: the desktop-notification permission, and two switches that add or remove
// the application's own hook entries in Claude Code's settings. A switch moves only once its
// command has succeeded; turning one on with the permission granted shows a test notification.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";

import {
  checkNotificationHookEnabled,
  checkTaskCompletionHookEnabled,
  setupNotificationHook,
  setupTaskCompletionHook,
} from "../../commands";
import { Toggle } from "../../components/Toggle";
import { useAppContext } from "../../state/AppProvider";
import type { NotificationSettings } from "../../state/defaults";
import { isPermissionGranted, requestPermission, showNotification } from "./permission";

type Setting = keyof NotificationSettings;

interface HookRow {
  setting: Setting;
  icon: string;
  titleKey: string;
  descKey: string;
  /** The body of the test notification shown when the switch is turned on. */
  bodyKey: string;
  setup: (enable: boolean) => Promise<string>;
}

const rows: HookRow[] = [
  {
    setting: "claudeNotifications",
    icon: "🔔",
    titleKey: "notifications.claudeNotificationsTitle",
    descKey: "notifications.claudeNotificationsDesc",
    bodyKey: "notifications.testNotificationBody",
    setup: setupNotificationHook,
  },
  {
    setting: "taskCompletions",
    icon: "✅",
    titleKey: "notifications.taskCompletionsTitle",
    descKey: "notifications.taskCompletionsDesc",
    bodyKey: "notifications.testTaskCompletionBody",
    setup: setupTaskCompletionHook,
  },
];

// The permission box's own look: an orange notice above the two switches. Its tint is the same
// in both themes, so its texts keep the light theme's colours to stay readable on it.
const permissionBoxStyle = {
  flexDirection: "column",
  alignItems: "flex-start",
  background: "#fff7ed",
  border: "1px solid #fb923c",
  padding: "1.5rem",
  borderRadius: "8px",
  marginBottom: "1.5rem",
} as const;
const permissionRowStyle = {
  display: "flex",
  alignItems: "center",
  width: "100%",
  justifyContent: "space-between",
} as const;
const permissionTitleStyle = { marginBottom: "0.5rem", color: "#111827" } as const;
const permissionDescStyle = { margin: 0, color: "#6b7280" } as const;
const permissionButtonStyle = {
  padding: "0.5rem 1rem",
  background: "#fb923c",
  color: "white",
  border: "none",
  borderRadius: "4px",
  cursor: "pointer",
  fontSize: "0.9rem",
} as const;

export function NotificationsPage() {
  const { t, i18n } = useTranslation();
  const { notificationSettings, setNotificationSettings } = useAppContext();

  const [granted, setGrantedState] = useState(false);
  // The latest answer, for switch flows that end after later renders (or after the page is gone).
  const grantedNow = useRef(false);
  const setGranted = (value: boolean) => {
    grantedNow.current = value;
    setGrantedState(value);
  };

  // What the switches showed when the page was opened; the hook check replaces the record only
  // when Claude Code's settings say otherwise.
  const seenAtMount = useRef(notificationSettings);

  useEffect(() => {
    isPermissionGranted().then(setGranted, (error: unknown) =>
      console.error("Error checking permission:", error),
    );

    // The two checks run one after the other; either failing changes nothing.
    (async () => {
      const claudeNotifications = await checkNotificationHookEnabled();
      const taskCompletions = await checkTaskCompletionHookEnabled();
      return { claudeNotifications, taskCompletions };
    })().then(
      (found) => {
        const seen = seenAtMount.current;
        if (found.claudeNotifications !== seen.claudeNotifications || found.taskCompletions !== seen.taskCompletions) {
          setNotificationSettings(found);
        }
      },
      (error: unknown) => console.error("Error checking Claude config:", error),
    );
  }, [setNotificationSettings]);

  const request = () => {
    requestPermission().then(
      (answer) => {
        if (answer === "granted") {
          setGranted(true);
          toast.success(t("notifications.permissionGranted"));
        } else {
          setGranted(false);
          toast.error(t("notifications.permissionDenied"));
        }
      },
      (error: unknown) => {
        console.error("Error requesting permission:", error);
        toast.error(t("notifications.requestPermissionFailed", { error: String(error) }));
      },
    );
  };

  const toggle = (row: HookRow) => {
    const enable = !notificationSettings[row.setting];
    row.setup(enable).then(
      () => {
        setNotificationSettings((current) => ({ ...current, [row.setting]: enable }));
        toast.success(enable ? t("notifications.notificationEnabled") : t("notifications.notificationDisabled"));
        // Titled in the language in force when the hook was set.
        if (enable && grantedNow.current) showNotification(i18n.t(row.titleKey), i18n.t(row.bodyKey));
      },
      (error: unknown) => {
        console.error("Failed to configure notification hook:", error);
        toast.error(t("notifications.configFailed", { error: String(error) }));
      },
    );
  };

  return (
    <div id="page-notifications" className="page active">
      <h1 tabIndex={-1}>{t("notifications.title")}</h1>
      <div className="notification-settings">
        {!granted && (
          <div className="notification-item" style={permissionBoxStyle}>
            <div style={permissionRowStyle}>
              <div>
                <h3 className="notification-title" style={permissionTitleStyle}>
                  {t("notifications.permissionRequired")}
                </h3>
                <p className="notification-desc" style={permissionDescStyle}>
                  {t("notifications.permissionDesc")}
                </p>
              </div>
              <button type="button" style={permissionButtonStyle} onClick={request}>
                {t("notifications.requestPermission")}
              </button>
            </div>
          </div>
        )}
        {rows.map((row) => (
          <div key={row.setting} className="notification-item">
            <span className="notification-icon">{row.icon}</span>
            <div className="notification-info">
              <h3 id={`${row.setting}-title`} className="notification-title">
                {t(row.titleKey)}
              </h3>
              <p id={`${row.setting}-desc`} className="notification-desc">
                {t(row.descKey)}
              </p>
            </div>
            <Toggle
              labelledBy={`${row.setting}-title`}
              describedBy={`${row.setting}-desc`}
              checked={notificationSettings[row.setting] === true}
              onChange={() => toggle(row)}
            />
          </div>
        ))}
      </div>
    </div>
  );
}
