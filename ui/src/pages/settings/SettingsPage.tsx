// The Settings page: launching Claude Code at start, the display mode, the interface language,
// background updates, the software version with the install of a newer one, and launch at login.
// Every choice is kept in the application state, which stores it; the page itself calls only the
// launch-at-login service, the application-information service and the self-update actions.
import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";

import { Toggle } from "../../components/Toggle";
import { languages } from "../../i18n";
import { app, autostart } from "../../platform";
import { useAppContext } from "../../state/AppProvider";
import type { AppSettings } from "../../state/defaults";
import type { UpdateOffer } from "../../update/types";
import { useSettingsUpdateActions } from "./updateContext";

type Flag = "autoLaunchClaude" | "autoUpdate" | "autoStart";

interface UpdateStatus {
  currentVersion: string;
  /** What the last answered check found; absent until a check has answered. */
  offer?: UpdateOffer;
}

interface RowProps {
  /** Gives the title and the description their ids, `<id>-title` and `<id>-desc`, which name and describe the row's control. */
  id: string;
  icon: string;
  title: string;
  desc: ReactNode;
  children?: ReactNode;
}

function SettingRow({ id, icon, title, desc, children }: RowProps) {
  return (
    <div className="setting-item">
      <div className="setting-icon">{icon}</div>
      <div className="setting-info">
        <h3 id={`${id}-title`} className="setting-title">
          {title}
        </h3>
        <p id={`${id}-desc`} className="setting-desc">
          {desc}
        </p>
      </div>
      {children}
    </div>
  );
}

const installButtonStyle = { background: "#10b981", color: "white", border: "none" } as const;

export function SettingsPage() {
  const { t } = useTranslation();
  const { theme, setTheme, appSettings, setAppSettings } = useAppContext();
  const updateActions = useSettingsUpdateActions();

  const [status, setStatus] = useState<UpdateStatus>({ currentVersion: "" });
  const [installing, setInstalling] = useState(false);

  // Every visit reads the running version and asks for an update again; both answer on their own.
  useEffect(() => {
    app.getVersion().then(
      (version) => setStatus((current) => ({ ...current, currentVersion: version })),
      () => setStatus((current) => ({ ...current, currentVersion: "" })),
    );
    // A check that fails reports nothing, so the row goes on showing the version alone.
    updateActions.checkAvailability((offer) => setStatus((current) => ({ ...current, offer })));
  }, [updateActions]);

  // The switch shows whether launch at login is set up, not what was stored: every visit asks the
  // service, and the stored flag follows its answer. Nothing is written to the system here.
  useEffect(() => {
    autostart.isEnabled().then(
      (enabled) => {
        if (typeof enabled !== "boolean") return;
        setAppSettings((current) => (current.autoStart === enabled ? current : { ...current, autoStart: enabled }));
      },
      (error: unknown) => console.error("Failed to read the autostart state:", error),
    );
  }, [setAppSettings]);

  const storeFlag = (flag: Flag, value: boolean) =>
    setAppSettings((current: AppSettings) => ({ ...current, [flag]: value }));

  // Launch at login is asked of the service first; the toggle moves only once that succeeded.
  const toggleAutoStart = () => {
    const enable = !appSettings.autoStart;
    (enable ? autostart.enable() : autostart.disable()).then(
      () => {
        toast.success(enable ? t("toast.autoStartEnabled") : t("toast.autoStartDisabled"));
        storeFlag("autoStart", enable);
      },
      (error: unknown) => {
        console.error("Failed to toggle autostart:", error);
        toast.error(t("toast.settingsFailed", { error: String(error) }));
      },
    );
  };

  const offered = status.offer?.available === true && status.offer.newVersion !== undefined;
  // "Already on the latest version" only once a check has answered that nothing newer is offered.
  const latest = status.offer?.available === false;

  return (
    <div id="page-settings" className="page active">
      <h1 tabIndex={-1}>{t("settings.title")}</h1>
      <div className="settings-list">
        <SettingRow id="auto-launch" icon="🚀" title={t("settings.autoLaunchTitle")} desc={t("settings.autoLaunchDesc")}>
          <Toggle
            labelledBy="auto-launch-title"
            describedBy="auto-launch-desc"
            checked={appSettings.autoLaunchClaude === true}
            onChange={() => storeFlag("autoLaunchClaude", !appSettings.autoLaunchClaude)}
          />
        </SettingRow>

        <SettingRow id="theme" icon="🎨" title={t("settings.themeTitle")} desc={t("settings.themeDesc")}>
          <select
            id="theme-select"
            className="setting-select"
            aria-labelledby="theme-title"
            aria-describedby="theme-desc"
            value={theme} onChange={(e) => setTheme(e.target.value)}>
            <option value="light">{t("settings.themeLight")}</option>
            <option value="dark">{t("settings.themeDark")}</option>
            <option value="system">{t("settings.themeSystem")}</option>
          </select>
        </SettingRow>

        <SettingRow id="language" icon="🌐" title={t("settings.languageTitle")} desc={t("settings.languageDesc")}>
          <select
            className="setting-select"
            aria-labelledby="language-title"
            aria-describedby="language-desc"
            value={appSettings.language}
            onChange={(e) => {
              const language = e.target.value;
              setAppSettings((current) => ({ ...current, language }));
            }}
          >
            {languages.map((code) => (
              <option key={code} value={code}>
                {t(`settings.languages.${code}`)}
              </option>
            ))}
          </select>
        </SettingRow>

        <SettingRow id="auto-update" icon="🔄" title={t("settings.autoUpdateTitle")} desc={t("settings.autoUpdateDesc")}>
          <Toggle
            labelledBy="auto-update-title"
            describedBy="auto-update-desc"
            checked={appSettings.autoUpdate === true}
            onChange={() => storeFlag("autoUpdate", !appSettings.autoUpdate)}
          />
        </SettingRow>

        <SettingRow
          id="version"
          icon="📦"
          title={t("settings.checkUpdateTitle")}
          desc={
            <>
              {t("settings.currentVersion")}: v{status.currentVersion}
              {offered && (
                <span style={{ color: "#10b981", marginLeft: "0.5rem" }}>
                  {t("settings.newVersionAvailable", { version: status.offer?.newVersion })}
                </span>
              )}
              {latest && <span style={{ marginLeft: "10px" }}>{t("settings.alreadyLatestVersion")}</span>}
            </>
          }
        >
          {offered && (
            <button
              type="button"
              className="setting-button"
              style={installButtonStyle}
              disabled={installing}
              onClick={() => updateActions.install(setInstalling)}
            >
              {installing ? t("settings.installing") : t("settings.installAndRestart")}
            </button>
          )}
        </SettingRow>

        <SettingRow id="auto-start" icon="⚡" title={t("settings.autoStartTitle")} desc={t("settings.autoStartDesc")}>
          <Toggle
            labelledBy="auto-start-title"
            describedBy="auto-start-desc"
            checked={appSettings.autoStart === true}
            onChange={toggleAutoStart}
          />
        </SettingRow>
      </div>
    </div>
  );
}
