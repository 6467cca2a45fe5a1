// For now only the page's frame and heading; the page itself is built on this frame.
import { useTranslation } from "react-i18next";

export function NotificationsPage() {
  const { t } = useTranslation();
  return (
    <div id="page-notifications" className="page active">
      <h1>{t("notifications.title")}</h1>
    </div>
  );
}
