// @vitest-environment jsdom
import { act, renderHook } from "@testing-library/react";
import { useQueueRoom } from "./queueRoom";

// A window 600 px high; `main` ends in 136 px of room, its bottom edge where
// each case puts it, the page scrolled as each case says.
let scrollY = 0;
let mainBottom = 0;
const main = document.createElement("main");
main.style.paddingBottom = "136px";
main.getBoundingClientRect = () => ({ top: mainBottom - 3_000, bottom: mainBottom, height: 3_000 }) as DOMRect;

beforeEach(() => {
  vi.spyOn(window, "innerHeight", "get").mockReturnValue(600);
  vi.spyOn(window, "scrollY", "get").mockImplementation(() => scrollY);
});
afterEach(() => vi.restoreAllMocks());

/** The bar up, the page placed, the bar gone: whether the room is still kept. */
function barGoesWith(placed: { scrolled: number; bottom: number }) {
  const room = renderHook(({ stands }) => useQueueRoom(stands, { current: main }), { initialProps: { stands: true } });
  expect(room.result.current).toBe(true);
  scrollY = placed.scrolled;
  mainBottom = placed.bottom;
  room.rerender({ stands: false });
  return room;
}

const scrolledTo = (placed: { scrolled: number; bottom: number }) =>
  act(() => {
    scrollY = placed.scrolled;
    mainBottom = placed.bottom;
    window.dispatchEvent(new Event("scroll"));
  });

describe("the queue's room at the page's end", () => {
  test.each([
    ["at the page's top it goes with the bar", { scrolled: 0, bottom: 640 }, false],
    ["on a page too short to scroll it goes with the bar", { scrolled: 0, bottom: 560 }, false],
    ["with none of it in view it goes with the bar", { scrolled: 1_200, bottom: 736 }, false],
    ["scrolled to the page's end it stays", { scrolled: 2_400, bottom: 600 }, true],
    ["with a little of it in view it stays", { scrolled: 2_300, bottom: 700 }, true],
  ])("%s", (_, placed, kept) => {
    expect(barGoesWith(placed).result.current).toBe(kept);
  });

  test("kept at the end, it goes once the page is scrolled clear of it, and not before", () => {
    const room = barGoesWith({ scrolled: 2_400, bottom: 600 });
    scrolledTo({ scrolled: 2_300, bottom: 700 });
    expect(room.result.current).toBe(true);
    scrolledTo({ scrolled: 2_260, bottom: 740 });
    expect(room.result.current).toBe(false);
    // Gone, it does not come back with a scroll: only with the bar.
    scrolledTo({ scrolled: 2_400, bottom: 600 });
    expect(room.result.current).toBe(false);
    room.rerender({ stands: true });
    expect(room.result.current).toBe(true);
  });

  test("a bar that comes back while the room is kept keeps it, and a view opened at its top gives it back", () => {
    const room = barGoesWith({ scrolled: 2_400, bottom: 600 });
    room.rerender({ stands: true });
    room.rerender({ stands: false });
    expect(room.result.current).toBe(true);
    scrolledTo({ scrolled: 0, bottom: 500 });
    expect(room.result.current).toBe(false);
  });
});
