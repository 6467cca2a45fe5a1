// For now only the page's frame and heading; the page itself is built on this frame.
import { useTranslation } from "react-i18next";

export function SettingsPage() {
  const { t } = useTranslation();
  return (
    <div id="page-settings" className="page active">
      <h1>{t("settings.title")}</h1>
    </div>
  );
}
