// The compact form of a token count on the totals cards.

// One decimal place, an exact half rounded upwards. The quotient of a whole count by 100 or by
// 100,000 is exact whenever it ends in .5, so Math.round sees the true half.
function tenths(value: number, unit: number): string {
  return (Math.round(value / (unit / 10)) / 10).toFixed(1);
}

/**
 * 0 or a missing value: "0"; from 1,000,000: millions with one decimal and "M"; from 1,000:
 * thousands with one decimal and "K"; below 1,000 the number itself. The thresholds are compared
 * before rounding, so 999,950 gives "1000.0K".
 */
export function formatNumber(value?: number | null): string {
  if (!value) return "0";
  if (value >= 1_000_000) return `${tenths(value, 1_000_000)}M`;
  if (value >= 1_000) return `${tenths(value, 1_000)}K`;
  return String(value);
}
