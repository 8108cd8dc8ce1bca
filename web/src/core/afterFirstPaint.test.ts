import { afterFirstPaint, firstPaintFallbackMs } from "./afterFirstPaint";

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

test("the job runs once, when the frame after the first begins, or after the fallback in a window that draws none", () => {
  const frames: FrameRequestCallback[] = [];
  vi.stubGlobal("requestAnimationFrame", (f: FrameRequestCallback) => frames.push(f));
  const job = vi.fn();
  afterFirstPaint(job);
  frames.shift()!(0);
  expect(job).not.toHaveBeenCalled();
  frames.shift()!(16);
  expect(job).toHaveBeenCalledTimes(1);
  vi.advanceTimersByTime(firstPaintFallbackMs);
  expect(job).toHaveBeenCalledTimes(1);

  // No frames at all: the fallback runs it.
  const hidden = vi.fn();
  afterFirstPaint(hidden);
  vi.advanceTimersByTime(firstPaintFallbackMs - 1);
  expect(hidden).not.toHaveBeenCalled();
  vi.advanceTimersByTime(1);
  expect(hidden).toHaveBeenCalledTimes(1);
  while (frames.length) frames.shift()!(32);
  expect(hidden).toHaveBeenCalledTimes(1);
});

test("a cancelled job never runs", () => {
  const frames: FrameRequestCallback[] = [];
  vi.stubGlobal("requestAnimationFrame", (f: FrameRequestCallback) => frames.push(f));
  const job = vi.fn();
  const cancel = afterFirstPaint(job);
  cancel();
  while (frames.length) frames.shift()!(0);
  vi.advanceTimersByTime(firstPaintFallbackMs);
  expect(job).not.toHaveBeenCalled();
});
