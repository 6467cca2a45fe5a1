// For now only the page's frame and heading; the page itself is built on this frame.
import { useTranslation } from "react-i18next";

export function HomePage() {
  const { t } = useTranslation();
  return (
    <div id="page-home" className="page active">
      <h1>{t("home.todayUsage")}</h1>
    </div>
  );
}
