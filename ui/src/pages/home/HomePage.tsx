import { useEffect, useState } from "react";
import { flushSync } from "react-dom";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router";
import { toast } from "sonner";

import { getUsageStats, launchClaudeCode, takeScreenshot, type DataPoint } from "../../commands";
import { ActivityHeatmap } from "../../components/heatmap/ActivityHeatmap";
import { openUrl } from "../../platform";
import { copyToClipboard } from "../../utils/clipboard";
import { formatNumber } from "../../utils/format";
import { StatCards } from "../usage/StatCards";
import { CONTACT_EMAIL, mailUrl } from "./contact";
import { KEY_NAMES } from "../../utils/keyNames";
import { earlyTodayTotals, takeEarlyToday } from "./todayUsage";

const REFRESH_MS = 10_000;
const NO_USAGE: DataPoint = {
  timestamp: "",
  inputTokens: 0,
  outputTokens: 0,
  cacheReadTokens: 0,
  cacheCreationTokens: 0,
  totalTokens: 0,
  totalCost: 0,
};

// Opens a mail to the author; without a mail client the address goes to the clipboard instead.
function writeMail(subject: Parameters<typeof mailUrl>[0]): void {
  openUrl(mailUrl(subject)).catch(async (error: unknown) => {
    console.error("Failed to open mail client:", error);
    try {
      await copyToClipboard(CONTACT_EMAIL);
      toast.success(`Please send email to ${CONTACT_EMAIL} (copied to clipboard)`);
    } catch (copyError) {
      console.error("Failed to copy to clipboard:", copyError);
      toast.error("Failed to open mail client");
    }
  });
}

/** The first page: today's totals, the year's activity and the everyday actions. */
export function HomePage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  // The entry module's early request may have been answered already: the first frame shows it.
  const [totals, setTotals] = useState<DataPoint>(() => earlyTodayTotals() ?? NO_USAGE);
  const [launching, setLaunching] = useState(false);
  const [takingScreenshot, setTakingScreenshot] = useState(false);

  // Today's totals at mount (the entry module's request when there is one) and every 10 s; a
  // fetch never waits for the one before.
  useEffect(() => {
    let mounted = true;
    let first = takeEarlyToday()?.request;
    const load = () => {
      // The first answer is committed in the task that delivers it, so the next frame the browser
      // draws carries the figures; a normal update would wait for a task after that frame.
      const commit = first ? flushSync : (update: () => void) => update();
      const request = first ?? getUsageStats("today");
      first = undefined;
      request.then(
        (report) => {
          if (mounted) commit(() => setTotals(report.totals));
        },
        (error: unknown) => {
          if (mounted) console.error("Failed to fetch today usage:", error);
        },
      );
    };
    load();
    const refresh = setInterval(load, REFRESH_MS);
    return () => {
      mounted = false;
      clearInterval(refresh);
    };
  }, []);

  const launch = () => {
    setLaunching(true);
    launchClaudeCode()
      .then(
        () => {
          console.log("Claude Code launched successfully");
          toast.success(t("toast.launchSuccess"));
        },
        (error: unknown) => {
          console.error("Failed to launch Claude Code:", error);
          toast.error(t("toast.launchFailed", { error: String(error) }));
        },
      )
      .finally(() => setLaunching(false));
  };

  const screenshot = () => {
    setTakingScreenshot(true);
    takeScreenshot()
      .then(
        (path) => {
          console.log("Screenshot saved to:", path);
          toast.success(t("toast.screenshotSuccess"), { description: t("toast.screenshotDesc", { pasteKeys: KEY_NAMES.paste }) });
        },
        (error: unknown) => console.error("Screenshot failed:", error),
      )
      .finally(() => setTakingScreenshot(false));
  };

  return (
    <div id="page-home" className="page active">
      <div className="today-stats">
        <div className="section-header">
          <h1 tabIndex={-1}>{t("home.todayUsage")}</h1>
        </div>
        <StatCards
          labels={[t("home.inputTokens"), t("home.outputTokens"), t("home.cacheTokens")]}
          values={[formatNumber(totals.inputTokens), formatNumber(totals.outputTokens), formatNumber(totals.cacheReadTokens)]}
        />
      </div>

      <div className="home-heatmap">
        <h2 className="section-title">{t("home.dailyActivity")}</h2>
        <ActivityHeatmap />
      </div>

      <div className="core-features">
        <button type="button" className="feature-btn primary" onClick={() => navigate("/models")}>
          <span className="btn-icon">⚙️</span>
          {t("home.setupModel")}
        </button>
        <button type="button" className="feature-btn secondary" onClick={launch} disabled={launching}>
          <span className="btn-icon">{launching ? "⏳" : "🚀"}</span>
          {launching ? t("home.launching") : t("home.launchClaude")}
        </button>
        <button type="button" className="feature-btn screenshot" onClick={screenshot} disabled={takingScreenshot}>
          <span className="btn-icon">{takingScreenshot ? "⏳" : "📸"}</span>
          {takingScreenshot ? t("home.screenshotting") : t("home.screenshot")}
          <span className="shortcut">{KEY_NAMES.screenshotShortcut}</span>
        </button>
      </div>

      <div className="action-buttons">
        <button type="button" className="action-btn" onClick={() => writeMail("Feature%20Request")}>
          <span className="btn-icon">💡</span>
          {t("home.featureRequest")}
        </button>
        <button type="button" className="action-btn">
          <span className="btn-icon">🐙</span>
          {t("home.github")}
        </button>
        <button type="button" className="action-btn" onClick={() => writeMail("Contact")}>
          <span className="btn-icon">✉️</span>
          {t("home.contact")}
        </button>
        <button type="button" className="action-btn">
          <span className="btn-icon">🔗</span>
          {t("home.share")}
        </button>
      </div>
    </div>
  );
}
