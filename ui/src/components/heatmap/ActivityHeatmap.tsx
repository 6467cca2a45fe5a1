import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type CSSProperties,
  type MouseEvent,
  type RefObject,
} from "react";
import { useTranslation } from "react-i18next";

import { getYearlyUsageStats } from "../../commands";
import { buildGrid, crowdedNames, monthLabels, tooltipText, type DayCell, type Grid } from "./heatmapModel";

const REFRESH_MS = 120_000;
const SHOW_DELAY_MS = 300;
const HIDE_DELAY_MS = 100;
const LEVELS = [0, 1, 2, 3, 4] as const;

interface Tooltip {
  visible: boolean;
  x: number;
  y: number;
  date: string;
  tokens: number;
}

type CellHandler = (cell: DayCell, event: MouseEvent<HTMLDivElement>) => void;

/**
 * A year of daily token activity: 53 weeks of squares from the oldest on the left, with month
 * names above, weekday names beside, a tooltip for the square under the pointer and a legend.
 * It fetches its own data at mount and every two minutes after.
 */
export function ActivityHeatmap() {
  const { t } = useTranslation();
  const [grid, setGrid] = useState<Grid>([]);
  const [tooltip, setTooltip] = useState<Tooltip>({ visible: false, x: 0, y: 0, date: "", tokens: 0 });
  const showTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    let mounted = true;
    const load = () => {
      getYearlyUsageStats()
        .then((items) => {
          if (!Array.isArray(items)) throw new TypeError("the yearly usage reply is not a list");
          if (mounted) setGrid(buildGrid(items, new Date()));
        })
        .catch((error: unknown) => {
          if (!mounted) return;
          console.error("Failed to load heatmap data:", error);
          setGrid(buildGrid(null, new Date()));
        });
    };
    load();
    const refresh = setInterval(load, REFRESH_MS);
    return () => {
      mounted = false;
      clearInterval(refresh);
      clearTimeout(showTimer.current);
      clearTimeout(hideTimer.current);
    };
  }, []);

  const onEnter = useCallback<CellHandler>((cell, event) => {
    clearTimeout(hideTimer.current);
    clearTimeout(showTimer.current);
    const box = event.currentTarget.getBoundingClientRect();
    showTimer.current = setTimeout(() => {
      setTooltip({ visible: true, x: box.left + box.width / 2, y: box.top - 8, date: cell.date, tokens: cell.tokens });
    }, SHOW_DELAY_MS);
  }, []);

  const onLeave = useCallback(() => {
    clearTimeout(showTimer.current);
    hideTimer.current = setTimeout(() => setTooltip((tip) => ({ ...tip, visible: false })), HIDE_DELAY_MS);
  }, []);

  return (
    <div className="heatmap-container">
      {tooltip.visible && (
        // The stylesheet fixes it to the viewport and centres it above this point.
        <div className="heatmap-tooltip" style={{ left: tooltip.x, top: tooltip.y }}>
          <div className="heatmap-tooltip-content">{tooltipText(tooltip.date, tooltip.tokens, t("usage.noActivity"))}</div>
        </div>
      )}
      <HeatmapBody grid={grid} onEnter={onEnter} onLeave={onLeave} />
      <div className="heatmap-legend">
        <span>{t("usage.less")}</span>
        <div className="legend-squares">
          {LEVELS.map((level) => (
            <div key={level} className={`heatmap-cell level-${level}`} />
          ))}
        </div>
        <span>{t("usage.more")}</span>
      </div>
    </div>
  );
}

/**
 * Hides a month's name that would run into the next one: on a narrow window the first month,
 * when it shows only a few weeks, leaves too little room for its name. Measured whenever the
 * row's width changes.
 */
function useNamesThatFit(row: RefObject<HTMLDivElement | null>, grid: Grid) {
  useLayoutEffect(() => {
    const box = row.current;
    if (box === null) return;
    const fit = () => {
      const names = [...box.querySelectorAll<HTMLElement>("span")];
      // Without a layout (nothing measured yet) every name stays.
      if (names.every((name) => name.offsetWidth === 0)) return;
      const crowded = crowdedNames(names.map((name) => ({ left: name.offsetLeft, width: name.offsetWidth })));
      names.forEach((name, i) => {
        name.style.visibility = crowded[i] ? "hidden" : "";
      });
    };
    fit();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(fit);
    observer.observe(box);
    return () => observer.disconnect();
  }, [row, grid]);
}

// The month row and the squares change only with the grid, not with the tooltip.
const HeatmapBody = memo(function HeatmapBody({ grid, onEnter, onLeave }: { grid: Grid; onEnter: CellHandler; onLeave: () => void }) {
  const labels = useMemo(() => monthLabels(grid), [grid]);
  const months = useRef<HTMLDivElement>(null);
  useNamesThatFit(months, grid);
  return (
    <>
      {/* Before the first reply there are no weeks and no month row, not an empty 20 px one. */}
      {grid.length > 0 && (
        <div className="heatmap-months" ref={months}>
          {/* The stylesheet places each label over the column of its week. */}
          {labels.map(({ label, offset }) => (
            <span key={offset} style={{ "--week-index": offset } as CSSProperties}>
              {label}
            </span>
          ))}
        </div>
      )}
      <div className="heatmap-main">
        <div className="heatmap-days-label">
          <span>Mon</span>
          <span>Wed</span>
          <span>Fri</span>
        </div>
        <div className="heatmap-grid">
          {grid.map((week) => (
            <div key={week[0].date} className="heatmap-week">
              {week.map((cell) => (
                <div
                  key={cell.date}
                  className={`heatmap-cell level-${cell.level}`}
                  onMouseEnter={(event) => onEnter(cell, event)}
                  onMouseLeave={onLeave}
                />
              ))}
            </div>
          ))}
        </div>
      </div>
    </>
  );
});
