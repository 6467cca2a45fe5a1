import { useId, useLayoutEffect, useMemo, useRef, useState, type CSSProperties, type MouseEvent } from "react";
import { useTranslation } from "react-i18next";

import { formatNumber } from "../../utils/format";

import {
  CHART_HEIGHT,
  INITIAL_VISIBILITY,
  buildChartModel,
  hoveredIndex,
  layoutChart,
  tooltipContent,
  type ChartPoint,
  type Measure,
} from "./chartModel";
import { drawChart } from "./drawChart";

export interface UsageChartProps {
  dataPoints: readonly ChartPoint[];
  isLoading?: boolean;
  /** The chosen range's name, for the chart's text alternative. */
  rangeLabel?: string;
}

const loadingBox: CSSProperties = {
  width: "100%",
  height: CHART_HEIGHT,
  display: "flex",
  alignItems: "center",
  justifyContent: "center",
  color: "#9ca3af",
  fontSize: 14,
};

/**
 * The line chart of the Usage page. While loading it shows only "loading..."; the chart itself
 * is mounted afresh when loading ends, so the legend's choices start over with every fetch.
 */
export function UsageChart({ dataPoints, isLoading = false, rangeLabel = "" }: UsageChartProps) {
  if (isLoading) return <div style={loadingBox}>loading...</div>;
  return <ChartCanvas dataPoints={dataPoints} rangeLabel={rangeLabel} />;
}

interface Hover {
  index: number;
  x: number;
  y: number;
}

function ChartCanvas({ dataPoints, rangeLabel }: { dataPoints: readonly ChartPoint[]; rangeLabel: string }) {
  const { t } = useTranslation();
  const summaryId = useId();
  const boxRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const [width, setWidth] = useState(0);
  const [visible, setVisible] = useState<readonly boolean[]>(INITIAL_VISIBILITY);
  const [hover, setHover] = useState<Hover | null>(null);
  const [fontFamily, setFontFamily] = useState("sans-serif");

  // The series' names come from the translation tables: the legend, its buttons, the tooltip and
  // the text alternative all read them in the interface language.
  const input = t("usage.seriesInput");
  const output = t("usage.seriesOutput");
  const cacheRead = t("usage.seriesCacheRead");
  const model = useMemo(
    () => buildChartModel(dataPoints, [input, output, cacheRead]),
    [dataPoints, input, output, cacheRead],
  );
  // The drawn points as attributes of the canvas, for the end-to-end tests and the benchmark,
  // which cannot read a picture: the x labels and the values of input, output and cache read.
  const described = useMemo(
    () => ({ labels: JSON.stringify(model.labels), values: JSON.stringify(model.series.map((s) => s.values)) }),
    [model],
  );

  // The canvas is as wide as its box, followed through resizes.
  useLayoutEffect(() => {
    const box = boxRef.current!;
    setWidth(box.clientWidth);
    setFontFamily(getComputedStyle(box).fontFamily || "sans-serif");
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setWidth(box.clientWidth));
    observer.observe(box);
    return () => observer.disconnect();
  }, []);

  // The backing store (width × height × the pixel ratio squared, four bytes a pixel) is the
  // engine's memory, which the garbage collector would release only whenever it collects the
  // element; a chart that goes (a page left, a new fetch drawn afresh) gives it back at once.
  useLayoutEffect(() => {
    const canvas = canvasRef.current!;
    return () => {
      canvas.width = 0;
      canvas.height = 0;
    };
  }, []);

  const layout = useMemo(() => {
    if (width <= 0) return null;
    const ctx = canvasRef.current?.getContext("2d");
    const measure: Measure = (text, size) => {
      if (!ctx) return text.length * size * 0.6;
      ctx.font = `${size}px ${fontFamily}`;
      return ctx.measureText(text).width;
    };
    return layoutChart(model, visible, width, measure);
  }, [model, visible, width, fontFamily]);

  useLayoutEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas || !layout) return;
    // Backing store at the device's pixel ratio, drawn in CSS pixels.
    const ratio = window.devicePixelRatio || 1;
    canvas.width = Math.round(layout.width * ratio);
    canvas.height = Math.round(layout.height * ratio);
    const context = canvas.getContext("2d");
    if (!context) return;
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    drawChart(context, model, layout, visible, hover?.index ?? null, fontFamily);
    // Counts the paintings, so that a watcher knows when the canvas shows the current points.
    canvas.dataset.drawn = String(Number(canvas.dataset.drawn ?? 0) + 1);
  }, [model, layout, visible, hover, fontFamily]);

  const pointer = (event: MouseEvent<HTMLCanvasElement>) => {
    const rect = event.currentTarget.getBoundingClientRect();
    return { x: event.clientX - rect.left, y: event.clientY - rect.top };
  };

  const onMouseMove = (event: MouseEvent<HTMLCanvasElement>) => {
    if (!layout) return;
    const { x, y } = pointer(event);
    const index = hoveredIndex(layout, visible, x, y);
    setHover(index === null ? null : { index, x, y });
  };

  const toggleSeries = (index: number) => {
    const next = visible.map((shown, i) => (i === index ? !shown : shown));
    setVisible(next);
    if (!next.some(Boolean)) setHover(null);
  };

  // What the picture shows, in words: the range and the total of every series drawn.
  const shownTotals = model.series
    .map((series, i) => (visible[i] ? `${series.name} ${formatNumber(series.values.reduce((a, b) => a + b, 0))}` : null))
    .filter((text) => text !== null);
  const summary = t("usage.chartSummary", {
    range: rangeLabel,
    totals: shownTotals.length > 0 ? shownTotals.join(", ") : t("usage.chartNoSeries"),
  });

  const tooltip = hover && layout ? tooltipContent(model, visible, hover.index) : null;

  return (
    <div ref={boxRef} style={{ position: "relative", width: "100%", height: CHART_HEIGHT }}>
      <p id={summaryId} className="visually-hidden">
        {summary}
      </p>
      {/* The legend is drawn on the canvas; a transparent button over each entry makes it a
          control of its own, reachable with the keyboard and announcing whether it is on. */}
      {layout?.legend.map((item) => (
        <button
          key={item.index}
          type="button"
          className="chart-legend-button"
          aria-pressed={item.visible}
          style={{ left: item.box.x, top: item.box.y, width: item.box.width, height: item.box.height }}
          onClick={() => toggleSeries(item.index)}
        >
          <span className="visually-hidden">{item.name}</span>
        </button>
      ))}
      <canvas
        ref={canvasRef}
        role="img"
        aria-label={t("usage.chartName")}
        aria-describedby={summaryId}
        data-labels={described.labels}
        data-values={described.values}
        style={{ display: "block", width: "100%", height: CHART_HEIGHT, cursor: "default" }}
        onMouseMove={onMouseMove}
        onMouseLeave={() => setHover(null)}
      />
      {tooltip && hover && layout && <ChartTooltip content={tooltip} hover={hover} width={layout.width} />}
    </div>
  );
}

function ChartTooltip({ content, hover, width }: { content: NonNullable<ReturnType<typeof tooltipContent>>; hover: Hover; width: number }) {
  // Beside the pointer, on the side with more room, so the box stays inside the chart. The look is
  // the stylesheet's (.chart-tooltip); only the place follows the pointer.
  const flipX = hover.x > width / 2;
  const flipY = hover.y > CHART_HEIGHT / 2;
  const place: CSSProperties = {
    left: hover.x + (flipX ? -16 : 16),
    top: hover.y + (flipY ? -16 : 16),
    transform: `translate(${flipX ? "-100%" : "0"}, ${flipY ? "-100%" : "0"})`,
  };
  return (
    <div className="chart-tooltip" style={place}>
      <div className="chart-tooltip-label">{content.label}</div>
      {content.rows.map((row) => (
        <div key={row.name} className="chart-tooltip-row">
          <span className="chart-tooltip-marker" style={{ background: row.color }} />
          <span className="chart-tooltip-name">{row.name}:</span>
          <span className="chart-tooltip-value">{row.value}</span>
        </div>
      ))}
    </div>
  );
}
