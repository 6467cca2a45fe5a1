// For now only the page's frame and heading; the page itself is built on this frame.
import { useTranslation } from "react-i18next";

export function UsagePage() {
  const { t } = useTranslation();
  return (
    <div id="page-usage" className="page active">
      <h1>{t("usage.title")}</h1>
    </div>
  );
}
