/**
 * Runs `job` once, after the frame being drawn now has reached the screen:
 * when the frame after it begins (two animation frames), or after
 * `fallbackMs` in a window that draws no frames (hidden or minimised),
 * whichever comes first. Returns a function that cancels it.
 */
export const firstPaintFallbackMs = 250;

export function afterFirstPaint(job: () => void, fallbackMs = firstPaintFallbackMs): () => void {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    clearTimeout(fallback);
    job();
  };
  const fallback = setTimeout(run, fallbackMs);
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => requestAnimationFrame(run));
  return () => {
    done = true;
    clearTimeout(fallback);
  };
}
