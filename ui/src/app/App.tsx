// The App root: the sidebar and the page of the current route, the global screenshot shortcut,
// the automatic launch of Claude Code and the update effect. Its effects run before those of
// AppProvider (a child's effects run first), so at start the shortcut, the launch and the update
// effect begin before the state is written to local storage and the language is handed over.
import { useCallback, useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { Navigate, Route, Routes, useLocation } from "react-router";
import { toast } from "sonner";

import { launchClaudeCode, takeScreenshot } from "../commands";
import { Sidebar, isSidebarNavigation } from "../components/Sidebar";
import { HomePage } from "../pages/home/HomePage";
import { MemoryPage } from "../pages/memory/MemoryPage";
import { ModelsPage } from "../pages/models/ModelsPage";
import { NotificationsPage } from "../pages/notifications/NotificationsPage";
import { SettingsPage } from "../pages/settings/SettingsPage";
import { UsagePage } from "../pages/usage/UsagePage";
import { globalShortcut } from "../platform";
import { useAppContext } from "../state/AppProvider";
import { useUpdateEffect } from "../update/useUpdateEffect";
import { KEY_NAMES } from "../utils/keyNames";

export const SCREENSHOT_SHORTCUT = "CommandOrControl+Shift+A";

function unregisterShortcut(): void {
  globalShortcut
    .unregister([SCREENSHOT_SHORTCUT])
    .catch((error: unknown) => console.error("Failed to unregister global shortcut:", error));
}

// Registers the screenshot shortcut with the current action. Every registration is preceded by an
// unregistration: the cleanup of the previous run, or for the first one an explicit call, which
// clears a registration left by an earlier load of this page. The calls are sent in order and the
// service handles them in order, so nothing waits between them.
function useScreenshotShortcut(action: () => void): void {
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      unregisterShortcut();
    }
    globalShortcut
      .register([SCREENSHOT_SHORTCUT], (event) => {
        if (event.state !== "Pressed") return;
        console.log("Global shortcut triggered:", SCREENSHOT_SHORTCUT);
        action();
      })
      .catch((error: unknown) => console.error("Failed to register global shortcut:", error));
    return unregisterShortcut;
  }, [action]);
}

// Launches Claude Code when the setting is on, at most once per page load: the flag is set before
// the call, so a second run while the call is outstanding does not launch again.
function useAutoLaunch(enabled: boolean | undefined): void {
  const launched = useRef(false);
  useEffect(() => {
    if (enabled !== true || launched.current) return;
    launched.current = true;
    launchClaudeCode().then(
      () => console.log("Auto-launched Claude Code"),
      (error: unknown) => console.error("Auto-launch failed:", error),
    );
  }, [enabled]);
}

// After a page change made by a control of a page (Home's Setup Model, for one), the keyboard focus
// would stay on the document once the pressed control is gone, and the next Tab would start again
// at the top of the window. The new page's heading takes the focus instead, so a keyboard or
// screen-reader user goes on from the start of that page. A sidebar link keeps the focus itself,
// as a link does, and the start's redirect from "/" moves nothing.
function useFocusOnPageChange(): void {
  const location = useLocation();
  const shown = useRef(location.pathname);
  useEffect(() => {
    const previous = shown.current;
    if (location.pathname === previous) return;
    shown.current = location.pathname;
    if (previous === "/" || isSidebarNavigation(location.state)) return;
    document.querySelector<HTMLElement>("main.content h1")?.focus();
  }, [location]);
}

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<Navigate to="/home" replace />} />
      <Route path="/home" element={<HomePage />} />
      <Route path="/models" element={<ModelsPage />} />
      <Route path="/usage" element={<UsagePage />} />
      <Route path="/memory" element={<MemoryPage />} />
      <Route path="/notifications" element={<NotificationsPage />} />
      <Route path="/settings" element={<SettingsPage />} />
      {/* Any other path: an empty content area. */}
      <Route path="*" element={null} />
    </Routes>
  );
}

export function App() {
  const { t } = useTranslation();
  const { appSettings } = useAppContext();

  // Holds the translation function, so a change of language gives a new action and the shortcut
  // is registered again with it.
  const screenshot = useCallback(() => {
    takeScreenshot().then(
      (path) => {
        console.log("Screenshot saved to:", path);
        toast.success(t("toast.screenshotSuccess"), { description: t("toast.screenshotDesc", { pasteKeys: KEY_NAMES.paste }) });
      },
      (error: unknown) => console.error("Screenshot failed:", error),
    );
  }, [t]);

  useScreenshotShortcut(screenshot);
  useAutoLaunch(appSettings.autoLaunchClaude);
  useUpdateEffect(appSettings.autoUpdate, t);
  useFocusOnPageChange();

  return (
    <div className="app">
      <Sidebar />
      <main className="content">
        <AppRoutes />
      </main>
    </div>
  );
}
