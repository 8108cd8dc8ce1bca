// Watching whether an element is near the visible area: covers, stills and
// the board's growth all start their work only when their element comes near.

/**
 * The element whose scrolling brings `target` into view: its nearest ancestor
 * that scrolls, or null for the window. A fixed box (a modal dialog) has the
 * window for its scroller whatever it sits in.
 */
export function scrollerOf(target: Element): Element | null {
  for (let box = target.parentElement; box; box = box.parentElement) {
    const style = getComputedStyle(box);
    if (/auto|scroll|overlay/.test(style.overflowY + " " + style.overflowX)) return box;
    if (style.position === "fixed") return null;
  }
  return null;
}

/**
 * Tells `seen` whether `target` is within `margin` of the visible area each
 * time that changes, from the first look on, until the answer stops
 * watching. Without an observer nothing is ever near.
 */
export function watchViewport(target: Element, seen: (near: boolean) => void, margin = "100px"): () => void {
  if (typeof IntersectionObserver === "undefined") return () => {};
  const observer = new IntersectionObserver(
    (entries) => {
      // Only the latest of the changes delivered together counts.
      if (entries.length) seen(entries[entries.length - 1].isIntersecting);
    },
    // The margin widens the root's own clip only: the root is the element
    // that scrolls the target (the window, or a panel that scrolls a list),
    // whose edges are what cut the target off.
    { root: scrollerOf(target), rootMargin: margin },
  );
  observer.observe(target);
  return () => observer.disconnect();
}

/**
 * Calls `near` once when `target` comes within `margin` of the visible area;
 * the answer stops watching. Without an observer nothing is ever near.
 */
export function nearViewport(target: Element, near: () => void, margin = "100px"): () => void {
  // Observers report asynchronously, so `stop` is set before the first report.
  const stop = watchViewport(
    target,
    (seen) => {
      if (!seen) return;
      stop();
      near();
    },
    margin,
  );
  return stop;
}
