// Today's totals for the Home page, asked for as early as the page can. The entry module sends
// the request before the first render, so the native side works on it while the page renders and
// Home's first frames can carry the figures; Home's first fetch takes that request over instead of
// sending one of its own from its effect, which runs only after its first frame.
import { getUsageStats, type DataPoint, type UsageReport } from "../../commands";

/** How old an early request may be and still stand for Home's first fetch: its refresh period. */
export const EARLY_FRESH_MS = 10_000;

export interface EarlyToday {
  sent: number;
  request: Promise<UsageReport>;
  /** The totals, once the answer has arrived. */
  totals?: DataPoint;
}

let early: EarlyToday | undefined;

/** Sends today's request now; Home's first fetch uses it (takeEarlyToday). */
export function requestTodayEarly(now: number = performance.now()): void {
  const entry: EarlyToday = { sent: now, request: getUsageStats("today") };
  // A failure is reported by the Home page that takes the request, not here.
  entry.request.then(
    (report) => {
      entry.totals = report.totals;
    },
    () => {},
  );
  early = entry;
}

function fresh(now: number): EarlyToday | undefined {
  if (early && now - early.sent > EARLY_FRESH_MS) early = undefined;
  return early;
}

/** The totals of a recent early request that has been answered, without taking it. */
export function earlyTodayTotals(now: number = performance.now()): DataPoint | undefined {
  return fresh(now)?.totals;
}

/** Takes the recent early request, if there is one: the next call gets none. */
export function takeEarlyToday(now: number = performance.now()): EarlyToday | undefined {
  const entry = fresh(now);
  early = undefined;
  return entry;
}
