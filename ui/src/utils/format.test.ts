import { describe, expect, it } from "vitest";

import { formatNumber } from "./format";

describe("formatNumber", () => {
  it.each<[number | undefined | null, string]>([
    [0, "0"],
    [undefined, "0"],
    [null, "0"],
    [7, "7"],
    [999, "999"],
    [1_000, "1.0K"],
    [1_234, "1.2K"],
    [1_250, "1.3K"], // an exact half goes up
    [999_949, "999.9K"],
    [999_950, "1000.0K"], // compared before rounding: still thousands
    [999_999, "1000.0K"],
    [1_000_000, "1.0M"],
    [1_050_000, "1.1M"],
    [2_000_000, "2.0M"],
    [123_456_789, "123.5M"],
  ])("%s gives %s", (value, text) => {
    expect(formatNumber(value)).toBe(text);
  });
});
