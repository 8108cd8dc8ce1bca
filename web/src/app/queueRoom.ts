// The room the queue's bar needs at the end of the page. The bar stands
// higher than the notice and the selection's bar, so while it stands the
// page ends in more room (styles.css, `.queue-room`). Taking that room away
// shortens the page; scrolled to its end, the page would then be pulled down
// under the pointer. So the room comes with the bar (a longer page moves
// nothing) and is given back only once the page shows none of it.
import { useLayoutEffect, useState, type RefObject } from "react";

/**
 * Whether the room at the end of `main` can go without moving anything in
 * view: the page is at its top, or the end of what `main` holds (its
 * padding is the room) lies at or below the window's bottom.
 */
export function roomOutOfView(main: HTMLElement | null): boolean {
  if (!main || window.scrollY <= 0) return true;
  const end = main.getBoundingClientRect().bottom - (parseFloat(getComputedStyle(main).paddingBottom) || 0);
  return end >= window.innerHeight;
}

/** Whether the page keeps the queue's room: while the bar stands, and after it until the room is out of view. */
export function useQueueRoom(barStands: boolean, main: RefObject<HTMLElement | null>): boolean {
  const [kept, setKept] = useState(barStands);
  useLayoutEffect(() => {
    if (barStands) {
      setKept(true);
      return;
    }
    if (!kept) return;
    const giveBack = () => {
      if (roomOutOfView(main.current)) setKept(false);
    };
    giveBack();
    window.addEventListener("scroll", giveBack, { passive: true });
    window.addEventListener("resize", giveBack);
    return () => {
      window.removeEventListener("scroll", giveBack);
      window.removeEventListener("resize", giveBack);
    };
  }, [barStands, kept]);
  return barStands || kept;
}
