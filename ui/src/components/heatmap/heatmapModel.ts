// The pure part of the activity heatmap: which day each square stands for, its value and level,
// the month row and the tooltip's texts. Everything works in local calendar days: a day is
// stepped with Date(year, month, day + n), never by adding milliseconds, so a daylight-saving
// night or a month end never shifts a square.

/** One day of the yearly reply, as far as the heatmap reads it. */
export interface HeatmapItem {
  date: string;
  inputTokens?: number;
  outputTokens?: number;
  cacheReadTokens?: number;
}

export interface DayCell {
  /** The local calendar day, as YYYY-MM-DD. */
  date: string;
  level: 0 | 1 | 2 | 3 | 4;
  tokens: number;
}

/** Weeks from the oldest; each holds seven days from Sunday to Saturday. */
export type Grid = DayCell[][];

export interface MonthLabel {
  label: string;
  /** Index of the week (0 to 52) above which the label stands. */
  offset: number;
}

export const WEEKS = 53;

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

function pad(n: number, width: number): string {
  return String(n).padStart(width, "0");
}

/** The local calendar day of a date, written YYYY-MM-DD with leading zeros. */
export function dayKey(day: Date): string {
  return `${pad(day.getFullYear(), 4)}-${pad(day.getMonth() + 1, 2)}-${pad(day.getDate(), 2)}`;
}

/** The Sunday 52 weeks before the Sunday of the week that holds `now`, at local midnight. */
export function firstDay(now: Date): Date {
  const back = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 364);
  return new Date(back.getFullYear(), back.getMonth(), back.getDate() - back.getDay());
}

/** Week w, row d of the grid that starts at `first`, counted in calendar days. */
export function dayAt(first: Date, week: number, row: number): Date {
  return new Date(first.getFullYear(), first.getMonth(), first.getDate() + 7 * week + row);
}

export function levelOf(tokens: number): DayCell["level"] {
  if (tokens <= 0) return 0;
  if (tokens <= 10_000) return 1;
  if (tokens <= 20_000) return 2;
  if (tokens <= 100_000) return 3;
  return 4;
}

/**
 * Day text → input + output + cache-read tokens. A later item of the same day replaces an
 * earlier one; a sum that is not a number (a counter is missing) counts as 0.
 */
export function valuesByDay(items: readonly HeatmapItem[]): Map<string, number> {
  const values = new Map<string, number>();
  for (const item of items) {
    if (item === null || typeof item !== "object") continue;
    const sum = Number(item.inputTokens) + Number(item.outputTokens) + Number(item.cacheReadTokens);
    values.set(String(item.date), Number.isFinite(sum) ? sum : 0);
  }
  return values;
}

/**
 * The 53 weeks ending with the current week. With `items` the squares take their values from
 * them; with null every square is 0 (the grid shown after a failed fetch).
 */
export function buildGrid(items: readonly HeatmapItem[] | null, now: Date = new Date()): Grid {
  const values = items ? valuesByDay(items) : new Map<string, number>();
  const first = firstDay(now);
  const grid: Grid = [];
  for (let w = 0; w < WEEKS; w++) {
    const week: DayCell[] = [];
    for (let d = 0; d < 7; d++) {
      const date = dayKey(dayAt(first, w, d));
      const tokens = values.get(date) ?? 0;
      week.push({ date, level: levelOf(tokens), tokens });
    }
    grid.push(week);
  }
  return grid;
}

/** A label over every week whose Sunday falls in another month than the last label's. */
export function monthLabels(grid: Grid): MonthLabel[] {
  const labels: MonthLabel[] = [];
  let last = -1;
  grid.forEach((week, offset) => {
    // The key is the local day itself, so its month needs no Date (and no time zone).
    const month = Number(week[0].date.slice(5, 7)) - 1;
    if (month !== last) {
      labels.push({ label: MONTHS[month], offset });
      last = month;
    }
  });
  return labels;
}

/** The room, in pixels, kept between one month's name and the next. */
export const NAME_SPACING = 4;

/**
 * Which month names, placed left to right at `left` with their `width`, would run into the next
 * name (only the first month's can, when it shows just a few weeks on a narrow window): those are
 * hidden. The last name always stays.
 */
export function crowdedNames(names: readonly { left: number; width: number }[]): boolean[] {
  return names.map((name, i) => i + 1 < names.length && name.left + name.width + NAME_SPACING > names[i + 1].left);
}

/**
 * The tooltip's count: whole thousands or millions without decimals ("2K", "3M"), else one
 * decimal place ("1.5K"). The unit is chosen before rounding, so 999,950 reads "1000.0K".
 *
 * toFixed rounds the exact binary value of the quotient to the nearest tenth and takes the
 * larger one on an exact tie, which is the rule this format needs: 1,250 / 1,000 is exactly
 * 1.25 and gives "1.3", while 1,150 / 1,000 is stored just below 1.15 and gives "1.1".
 */
export function formatHeatmapCount(value: number): string {
  const scaled = (divisor: number, unit: string): string => {
    const q = value / divisor;
    return (Number.isInteger(q) ? String(q) : q.toFixed(1)) + unit;
  };
  if (value >= 1_000_000) return scaled(1_000_000, "M");
  if (value >= 1_000) return scaled(1_000, "K");
  return String(value);
}

/** "2026-03-14 • 12.5K tokens", or the no-activity text for a day without tokens. */
export function tooltipText(date: string, tokens: number, noActivity: string): string {
  return `${date} • ${tokens > 0 ? `${formatHeatmapCount(tokens)} tokens` : noActivity}`;
}
