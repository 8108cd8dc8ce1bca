// @vitest-environment jsdom
import { stubViewportObserver, watched } from "./testing/viewportObserver";
import { nearViewport, watchViewport } from "./viewport";

beforeEach(stubViewportObserver);
afterEach(() => {
  vi.unstubAllGlobals();
  document.body.replaceChildren();
});

describe("the look-ahead is measured on the element that scrolls the target", () => {
  // Builds the boxes from the outside in; the last holds the target. The
  // one marked "root" is the one the observer must watch from.
  test.each([
    ["a view's scrolling column", ["overflow-y: auto; height: 300px", "root", "overflow: hidden"]],
    ["the nearest of two scrollers", ["overflow-y: auto", "overflow-y: scroll", "root", "overflow: clip"]],
    ["a box that scrolls sideways", ["overflow-y: auto", "overflow-x: auto", "root"]],
    ["nothing that scrolls: the window", ["overflow: hidden", "overflow: clip"]],
    ["a fixed dialog inside a scroller: the window", ["overflow-y: auto", "position: fixed"]],
  ])("%s", (_, styles) => {
    let parent: HTMLElement = document.body;
    let root: Element | null = null;
    for (const style of styles) {
      if (style === "root") {
        root = parent;
        continue;
      }
      const box = document.createElement("div");
      box.setAttribute("style", style);
      parent.appendChild(box);
      parent = box;
    }
    const target = parent.appendChild(document.createElement("div"));
    let near = 0;
    nearViewport(target, () => near++, "800px");
    expect(watched).toHaveLength(1);
    expect(watched[0].options?.root ?? null).toBe(root);
    expect(watched[0].options?.rootMargin).toBe("800px");
    watched[0].fire();
    expect(near).toBe(1);
  });
});

test("each change is told, the latest of those delivered together counting, until the watch stops", () => {
  const target = document.body.appendChild(document.createElement("div"));
  const told: boolean[] = [];
  const stop = watchViewport(target, (near) => told.push(near));
  expect(watched[0].options?.rootMargin).toBe("100px");
  const watch = watched[0];
  watch.deliver([false]);
  watch.deliver([false, true]);
  watch.deliver([true, false]);
  expect(told).toEqual([false, true, false]);
  stop();
  watch.fire();
  expect(told).toEqual([false, true, false]);
});

test("nearViewport tells once, at the first sight, and then stops watching", () => {
  const target = document.body.appendChild(document.createElement("div"));
  let near = 0;
  nearViewport(target, () => near++);
  watched[0].leave();
  expect(near).toBe(0);
  watched[0].deliver([false, true]);
  watched[0].fire();
  expect(near).toBe(1);
  expect(watched[0].observer.connected).toBe(false);
});

test("without an observer nothing is ever near", () => {
  vi.stubGlobal("IntersectionObserver", undefined);
  const target = document.body.appendChild(document.createElement("div"));
  const told: boolean[] = [];
  watchViewport(target, (near) => told.push(near))();
  nearViewport(target, () => told.push(true))();
  expect(told).toEqual([]);
});
