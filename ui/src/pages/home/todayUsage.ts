// Today's totals for the Home page, asked for as early as the page can. The entry module's first
// import sends the request, so the native side works on it while the page's other modules run,
// and the first render waits a little for the answer, so that Home's first frame carries the
// figures; Home's first fetch takes that request over instead of sending one of its own from its
// effect, which runs only after its first frame.
import { getUsageStats, type DataPoint, type UsageReport } from "../../commands";

/** How old an early request may be and still stand for Home's first fetch: its refresh period. */
export const EARLY_FRESH_MS = 10_000;

/**
 * How long the first render waits for the early answer. The answer usually arrives within a few
 * milliseconds of the page's modules having run; one that takes longer (a day of very large
 * transcripts) is shown when it comes, and the page is not held up for it.
 */
export const EARLY_WAIT_MS = 30;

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

/**
 * Settles once the early request has been answered or has failed, or after `waitMs`, whichever
 * comes first; at once when there is no early request.
 */
export function earlyTodayAnswered(waitMs: number = EARLY_WAIT_MS): Promise<void> {
  const entry = early;
  if (!entry) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, waitMs);
    const done = () => {
      clearTimeout(timer);
      resolve();
    };
    entry.request.then(done, done);
  });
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
