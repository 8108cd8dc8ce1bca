import { formatCount, formatDuration } from "./format";

test.each([
  [3_723_000, "1:02:03"],
  [59_999, "00:59"],
  [65_000, "01:05"],
  [36_000_000, "10:00:00"],
  [0, "00:00"],
  [-5_000, "00:00"],
  [undefined, "00:00"],
  [Number.NaN, "00:00"],
  ["12" as unknown, "00:00"],
])("formatDuration(%s) = %s", (ms, expected) => {
  expect(formatDuration(ms)).toBe(expected);
});

test.each([
  [null, "—"],
  [undefined, "—"],
  [0, "0"],
  [999, "999"],
  [9_999, "9999"],
  [12_345, "1.2万"],
  [100_000, "10万"],
  [250_000_000, "2.5亿"],
])("formatCount(%s) = %s", (value, expected) => {
  expect(formatCount(value)).toBe(expected);
});
