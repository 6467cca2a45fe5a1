import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";

import { getUsageStats, type DataPoint, type TimeRange, type UsageReport } from "../../commands";
import { UsageChart } from "../../components/chart/UsageChart";
import { ActivityHeatmap } from "../../components/heatmap/ActivityHeatmap";
import { formatNumber } from "../../utils/format";
import { StatCards } from "./StatCards";

const RANGES: readonly TimeRange[] = ["last5hours", "today", "last7days", "thisweek", "thismonth", "alltime"];
const REFRESH_MS = 120_000;
const NO_POINTS: readonly DataPoint[] = [];
/** The performance mark set when a range's report arrives; the page's benchmark times from it. */
export const REPORT_MARK = "usage-report-received";

/**
 * Token use in a chosen range: the totals, a chart of the range's points and the year's heatmap.
 * The range is fetched at once when chosen and every two minutes after, except "alltime", which
 * is fetched once per choice.
 */
export function UsagePage() {
  const { t } = useTranslation();
  const [range, setRange] = useState<TimeRange>("last5hours");
  const [report, setReport] = useState<UsageReport | null>(null);
  const [loading, setLoading] = useState(false);
  // Counts the fetches that have ended. The chart is keyed by it, so each fetch draws it anew
  // (the legend's choices start over) even when the answer comes so soon that the loading state
  // and the answer land in the same render and the loading text never replaced the chart.
  const [fetchesEnded, setFetchesEnded] = useState(0);

  useEffect(() => {
    let current = true;
    // A fetch never waits for an earlier one; whichever ends first clears loading.
    const load = () => {
      setLoading(true);
      getUsageStats(range)
        .then(
          (result) => {
            if (!current) return;
            performance.mark(REPORT_MARK);
            setReport(result);
          },
          (error: unknown) => {
            if (current) console.error("Failed to fetch usage stats:", error);
          },
        )
        .finally(() => {
          if (!current) return;
          setLoading(false);
          setFetchesEnded((n) => n + 1);
        });
    };
    load();
    const refresh = range === "alltime" ? undefined : setInterval(load, REFRESH_MS);
    return () => {
      current = false;
      clearInterval(refresh);
    };
  }, [range]);

  const totals = report?.totals;
  const value = (count: number | undefined) => (loading ? "..." : formatNumber(count));

  return (
    <div id="page-usage" className="page active">
      <h1 tabIndex={-1}>{t("usage.title")}</h1>
      <StatCards
        labels={[t("usage.inputTokens"), t("usage.outputTokens"), t("usage.cacheTokens")]}
        values={[value(totals?.inputTokens), value(totals?.outputTokens), value(totals?.cacheReadTokens)]}
      />
      <div className="filters">
        <div className="filter-group">
          <label htmlFor="usage-range">{t("usage.timeRange")}</label>
          <select
            id="usage-range"
            className="filter-select"
            value={range}
            disabled={loading}
            onChange={(event) => setRange(event.target.value as TimeRange)}
          >
            {RANGES.map((r) => (
              <option key={r} value={r}>
                {t(`usage.${r}`)}
              </option>
            ))}
          </select>
        </div>
      </div>
      <div className="chart-container">
        <div className="chart">
          <UsageChart
            key={fetchesEnded}
            dataPoints={report?.dataPoints ?? NO_POINTS}
            isLoading={loading}
            rangeLabel={t(`usage.${range}`)}
          />
        </div>
      </div>
      <div className="heatmap-section">
        <h2 className="section-title">{t("usage.heatmapTitle")}</h2>
        <ActivityHeatmap />
      </div>
    </div>
  );
}
