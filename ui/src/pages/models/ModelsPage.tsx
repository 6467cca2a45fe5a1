// For now only the page's frame and heading; the page itself is built on this frame.
import { useTranslation } from "react-i18next";

export function ModelsPage() {
  const { t } = useTranslation();
  return (
    <div id="page-models" className="page active">
      <h1>{t("models.title")}</h1>
    </div>
  );
}
