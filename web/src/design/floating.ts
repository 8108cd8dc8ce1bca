// What floats over the bottom of the window: the notice, the selection's
// batch bar and the queue's bar. They stand over the page, so anything the
// page brings into view on its own has to stop above them.

/** Every element that floats over the window's bottom band. */
export const floatingBars = ".toast, .batch-bar, .queue-control";

/** Room kept between something brought into view and a bar above which it stops. */
const clearance = 8;

/**
 * The line something brought into view stays above: a little over the
 * highest floating element that stands, the window's bottom when none does.
 */
export function clearOfFloating(): number {
  let line = window.innerHeight;
  for (const bar of document.querySelectorAll<HTMLElement>(floatingBars)) {
    const box = bar.getBoundingClientRect();
    if (box.height > 0) line = Math.min(line, box.top - clearance);
  }
  return line;
}
