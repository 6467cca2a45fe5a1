// Paints a laid-out usage chart on a 2D canvas context whose unit is one CSS pixel.
import {
  FONT_SIZE,
  LEGEND_FONT_SIZE,
  TEXT_GREY,
  smoothSegments,
  type ChartLayout,
  type ChartModel,
  type Point,
} from "./chartModel";

const AXIS_LINE = "#e5e7eb";
const GRID_LINE = "#f3f4f6";
const POINTER_LINE = "#9ca3af";
// A hidden series' legend entry: a translucent grey that reads as switched off on a light and
// on a dark page alike.
const HIDDEN = "rgba(156, 163, 175, 0.45)";

function tracePath(ctx: CanvasRenderingContext2D, points: readonly Point[]): void {
  ctx.moveTo(points[0].x, points[0].y);
  for (const s of smoothSegments(points)) ctx.bezierCurveTo(s.c1.x, s.c1.y, s.c2.x, s.c2.y, s.to.x, s.to.y);
}

function dot(ctx: CanvasRenderingContext2D, p: Point, radius: number, color: string, glow?: string): void {
  ctx.save();
  if (glow) {
    ctx.shadowBlur = 10;
    ctx.shadowColor = glow;
  }
  ctx.beginPath();
  ctx.arc(p.x, p.y, radius, 0, 2 * Math.PI);
  ctx.fillStyle = color;
  ctx.fill();
  ctx.shadowBlur = 0;
  ctx.lineWidth = 2;
  ctx.strokeStyle = "#fff";
  ctx.stroke();
  ctx.restore();
}

export function drawChart(
  ctx: CanvasRenderingContext2D,
  model: ChartModel,
  layout: ChartLayout,
  visible: readonly boolean[],
  hover: number | null,
  fontFamily: string,
): void {
  const { plot } = layout;
  // Whole pixels plus a half keep one-pixel lines sharp.
  const crisp = (v: number): number => Math.round(v) + 0.5;
  ctx.clearRect(0, 0, layout.width, layout.height);
  ctx.textBaseline = "middle";

  // Legend: a line with a ring for each series, greyed out while the series is hidden.
  ctx.font = `${LEGEND_FONT_SIZE}px ${fontFamily}`;
  ctx.textAlign = "left";
  for (const item of layout.legend) {
    const colour = item.visible ? item.color : HIDDEN;
    const mid = item.box.y + item.box.height / 2;
    ctx.beginPath();
    ctx.moveTo(item.iconX, mid);
    ctx.lineTo(item.iconX + 25, mid);
    ctx.lineWidth = 3;
    ctx.strokeStyle = colour;
    ctx.stroke();
    ctx.beginPath();
    ctx.arc(item.iconX + 12.5, mid, 4, 0, 2 * Math.PI);
    ctx.fillStyle = "#fff";
    ctx.fill();
    ctx.lineWidth = 2;
    ctx.stroke();
    ctx.fillStyle = item.visible ? TEXT_GREY : HIDDEN;
    ctx.fillText(item.name, item.textX, mid);
  }

  // Grid lines, y labels, the x axis and its labels.
  ctx.font = `${FONT_SIZE}px ${fontFamily}`;
  ctx.lineWidth = 1;
  ctx.strokeStyle = GRID_LINE;
  ctx.fillStyle = TEXT_GREY;
  ctx.textAlign = "right";
  for (const label of layout.yLabels) {
    ctx.beginPath();
    ctx.moveTo(plot.left, crisp(label.y));
    ctx.lineTo(plot.right, crisp(label.y));
    ctx.stroke();
    ctx.fillText(label.text, label.x, label.y);
  }
  ctx.beginPath();
  ctx.moveTo(plot.left, crisp(plot.bottom));
  ctx.lineTo(plot.right, crisp(plot.bottom));
  ctx.strokeStyle = AXIS_LINE;
  ctx.stroke();
  ctx.textAlign = "center";
  ctx.textBaseline = "top";
  for (const label of layout.xLabels) ctx.fillText(label.text, label.x, label.y);

  // The dashed pointer line of the hovered category, under the curves.
  if (hover !== null) {
    ctx.save();
    ctx.setLineDash([4, 4]);
    ctx.strokeStyle = POINTER_LINE;
    ctx.beginPath();
    ctx.moveTo(crisp(layout.xs[hover]), plot.top);
    ctx.lineTo(crisp(layout.xs[hover]), plot.bottom);
    ctx.stroke();
    ctx.restore();
  }

  // Each shown series: the area under its curve in a fading gradient, then the curve itself.
  model.series.forEach((series, i) => {
    if (!visible[i] || series.values.length === 0) return;
    const points = series.values.map((v, k) => ({ x: layout.xs[k], y: layout.yOf(v) }));
    if (points.length === 1) {
      dot(ctx, points[0], 3, series.color);
      return;
    }
    const highest = Math.min(...points.map((p) => p.y));
    const gradient = ctx.createLinearGradient(0, highest, 0, plot.bottom);
    gradient.addColorStop(0, series.areaTop);
    gradient.addColorStop(1, series.areaBottom);
    ctx.beginPath();
    tracePath(ctx, points);
    ctx.lineTo(points[points.length - 1].x, plot.bottom);
    ctx.lineTo(points[0].x, plot.bottom);
    ctx.closePath();
    ctx.fillStyle = gradient;
    ctx.fill();

    ctx.beginPath();
    tracePath(ctx, points);
    ctx.lineWidth = 3;
    ctx.lineJoin = "round";
    ctx.lineCap = "round";
    ctx.strokeStyle = series.color;
    ctx.stroke();
  });

  // The hovered points, grown and glowing, on top of every curve.
  if (hover !== null) {
    model.series.forEach((series, i) => {
      if (visible[i]) dot(ctx, { x: layout.xs[hover], y: layout.yOf(series.values[hover]) }, 4.5, series.color, series.glow);
    });
  }
}
