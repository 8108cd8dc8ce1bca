// @vitest-environment jsdom
import { act, render, screen } from "@testing-library/react";
import fc from "fast-check";
import { AssetCover } from "./AssetCover";
import { AssetThumbnail, stillLimitMs } from "./AssetThumbnail";
import { FakeCore, makeAsset } from "./testing/fakeCore";
import { stubViewportObserver, watched } from "./testing/viewportObserver";

let fake: FakeCore;
beforeEach(() => {
  stubViewportObserver();
  fake = new FakeCore();
  globalThis.__MARROWLAKE_IPC__ = fake.bridge();
});
afterEach(() => {
  vi.unstubAllGlobals();
  delete globalThis.__MARROWLAKE_IPC__;
});

test("without a remote cover nothing is requested", () => {
  render(<AssetCover asset={makeAsset({ contentType: "image_note" })} />);
  const placeholder = screen.getByRole("img", { name: "暂无封面" });
  expect(placeholder.className).toBe("cover-fallback");
  expect(watched).toHaveLength(0);
  expect(fake.calls).toHaveLength(0);
});

test("the cover is cached when its placeholder comes into view, then shown from the local copy", async () => {
  const asset = makeAsset({ id: "c1", coverUrl: "https://p3.douyinpic.com/c.jpg" });
  const { container } = render(<AssetCover asset={asset} />);
  screen.getByRole("img", { name: "正在载入封面" });
  expect(watched[0].options?.rootMargin).toBe("100px");
  expect(fake.calls).toHaveLength(0);
  await act(async () => watched[0].fire());
  expect(fake.callsOf("cacheCover").map((c) => c.args)).toEqual([{ assetId: "c1" }]);
  expect(container.querySelector("img")?.getAttribute("src")).toBe(
    "http://asset.localhost/%2Fmedia%2Fcover-c1.jpg",
  );
});

describe("the look-ahead is measured on the element that scrolls the target", () => {
  test.each([
    ["a cover", <AssetCover asset={makeAsset({ coverUrl: "https://p3.douyinpic.com/c.jpg" })} />],
    ["a local video's still", <AssetThumbnail asset={makeAsset({ mediaLocalPath: "/m/v.mp4" })} />],
  ])("%s in a scrolling column watches from the column", (_, card) => {
    const column = document.body.appendChild(document.createElement("div"));
    column.style.overflowY = "auto";
    render(card, { container: column });
    expect(watched[0].options?.root).toBe(column);
    expect(watched[0].options?.rootMargin).toBe("100px");
    document.body.replaceChildren();
  });
});

test("a failed cache marks the cover, and a media candidate serves as remote address", async () => {
  fake.on("cacheCover", () => {
    throw "封面缓存失败";
  });
  const asset = makeAsset({ mediaCandidates: [{ index: 0, url: "https://v.douyinvod.com/v.mp4" }] });
  render(<AssetCover asset={asset} />);
  await act(async () => watched[0].fire());
  screen.getByRole("img", { name: "封面未能加载" });
});

test("a thumbnail prefers the local file and falls back to the cover when it fails", async () => {
  const video = makeAsset({ mediaLocalPath: "/m/v.mp4" });
  const { container, rerender } = render(<AssetThumbnail asset={video} />);
  // Off screen a card mounts no media element at all.
  expect(container.querySelector("video")).toBeNull();
  expect(watched[0].options?.rootMargin).toBe("100px");
  await act(async () => watched[0].fire());
  const element = container.querySelector("video")!;
  expect(element.getAttribute("src")).toBe("http://asset.localhost/%2Fm%2Fv.mp4#t=0.1");
  expect(element.getAttribute("preload")).toBe("metadata");
  expect(element.muted).toBe(true);
  act(() => {
    element.dispatchEvent(new Event("error"));
  });
  screen.getByRole("img", { name: "暂无封面" });

  const note = makeAsset({ contentType: "image_note", localImages: ["/m/1.jpg"] });
  rerender(<AssetThumbnail asset={note} />);
  const image = container.querySelector("img")!;
  expect(image.getAttribute("src")).toBe("http://asset.localhost/%2Fm%2F1.jpg");
  expect(image.getAttribute("referrerpolicy")).toBe("no-referrer");
});

describe("a local video's still", () => {
  // The page's media element, in the states the browser moves it through.
  function mediaState(
    element: HTMLVideoElement,
    state: { readyState: number; currentTime: number; duration: number; videoWidth?: number; videoHeight?: number },
  ) {
    const all = { videoWidth: 320, videoHeight: 568, ...state };
    for (const [name, value] of Object.entries(all)) Object.defineProperty(element, name, { configurable: true, writable: true, value });
  }
  /** The card's placeholder, when it is there and not hidden. */
  const shownPlaceholder = (container: HTMLElement) => {
    const placeholder = container.querySelector<HTMLElement>(".cover-fallback");
    return placeholder !== null && !placeholder.hidden && placeholder.style.display !== "none";
  };
  let drawn: unknown[];
  let released: number;
  beforeEach(() => {
    drawn = [];
    released = 0;
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(
      () => ({ drawImage: (source: unknown) => drawn.push(source) }) as never,
    );
    vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
    vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {
      released++;
    });
  });
  afterEach(() => vi.restoreAllMocks());

  // The ways the frame at 0.1 s arrives: with its data, or after a seek from the start.
  const arrivals = [
    ["its data", [{ event: "loadeddata", currentTime: 0.1 }]],
    [
      "its data at the start and the seek to 0.1 s",
      [
        { event: "loadeddata", currentTime: 0 },
        { event: "seeked", currentTime: 0.1 },
      ],
    ],
  ] as const;

  test.each(arrivals)("after %s: drawn once, then the element is released and gone", async (_name, steps) => {
    const { container } = render(<AssetThumbnail asset={makeAsset({ mediaLocalPath: "/m/v.mp4" })} />);
    await act(async () => watched[0].fire());
    const element = container.querySelector("video")!;
    for (const [i, step] of steps.entries()) {
      mediaState(element, { readyState: 4, currentTime: step.currentTime, duration: 2 });
      act(() => {
        element.dispatchEvent(new Event(step.event));
      });
      if (i < steps.length - 1) {
        expect(element.currentTime).toBe(0.1);
        expect(drawn).toEqual([]);
      }
    }
    expect(drawn).toEqual([element]);
    expect(element.hasAttribute("src")).toBe(false);
    expect(released).toBe(1);
    expect(container.querySelector("video")).toBeNull();
    const still = container.querySelector("canvas")!;
    expect([still.width, still.height, still.style.objectFit]).toEqual([320, 568, "cover"]);
  });

  // The browser may announce the frame's data, even the seek to it, before
  // it knows the frame's size; a canvas sized then would stay blank.
  test.each(arrivals)("a frame whose size is not known after %s is not drawn; its size draws it", async (_name, steps) => {
    const { container } = render(<AssetThumbnail asset={makeAsset({ mediaLocalPath: "/m/v.mp4" })} />);
    await act(async () => watched[0].fire());
    const element = container.querySelector("video")!;
    for (const step of steps) {
      mediaState(element, { readyState: 4, currentTime: step.currentTime, duration: 2, videoWidth: 0, videoHeight: 0 });
      act(() => {
        element.dispatchEvent(new Event(step.event));
      });
    }
    expect(drawn).toEqual([]);
    expect(container.querySelector("video")).toBe(element);
    expect(shownPlaceholder(container)).toBe(true);

    mediaState(element, { readyState: 4, currentTime: 0.1, duration: 2 });
    act(() => {
      element.dispatchEvent(new Event("resize"));
    });
    expect(drawn).toEqual([element]);
    const still = container.querySelector("canvas")!;
    expect([still.width, still.height, still.style.display]).toEqual([320, 568, "block"]);
    expect(shownPlaceholder(container)).toBe(false);
    expect(container.querySelector("video")).toBeNull();
  });

  test("while its video loads the card shows the placeholder, and the video and the unset canvas stay out of sight", async () => {
    const { container } = render(<AssetThumbnail asset={makeAsset({ mediaLocalPath: "/m/v.mp4" })} />);
    expect(shownPlaceholder(container)).toBe(true);
    await act(async () => watched[0].fire());
    const element = container.querySelector("video")!;
    expect(element).not.toBeNull();
    expect(shownPlaceholder(container)).toBe(true);
    expect(element.hidden || element.style.display === "none").toBe(true);
    expect(container.querySelector("canvas")?.style.display ?? "none").toBe("none");
  });

  test("an update of the asset keeps its still; a new original shows the placeholder until its own still is drawn", async () => {
    const asset = makeAsset({ mediaLocalPath: "/m/v.mp4" });
    const { container, rerender } = render(<AssetThumbnail asset={asset} />);
    await act(async () => watched[0].fire());
    const first = container.querySelector("video")!;
    mediaState(first, { readyState: 4, currentTime: 0.1, duration: 2 });
    act(() => {
      first.dispatchEvent(new Event("loadeddata"));
    });
    const still = container.querySelector("canvas")!;

    rerender(<AssetThumbnail asset={{ ...asset, title: "改过的标题", updatedAt: "2027-01-01T00:00:00Z" }} />);
    expect(container.querySelector("canvas")).toBe(still);
    expect(still.style.display).toBe("block");
    expect(shownPlaceholder(container)).toBe(false);

    rerender(<AssetThumbnail asset={{ ...asset, mediaLocalPath: "/m/v2.mp4" }} />);
    expect(shownPlaceholder(container)).toBe(true);
    await act(async () => watched.at(-1)!.fire());
    const second = container.querySelector("video")!;
    expect(second.getAttribute("src")).toBe("http://asset.localhost/%2Fm%2Fv2.mp4#t=0.1");
    expect(shownPlaceholder(container)).toBe(true);
    mediaState(second, { readyState: 4, currentTime: 0.1, duration: 2 });
    act(() => {
      second.dispatchEvent(new Event("loadeddata"));
    });
    expect(drawn).toEqual([first, second]);
    expect(shownPlaceholder(container)).toBe(false);
  });

  test("stills are taken two at a time; a drawn still lets the next card load", async () => {
    const { container } = render(
      <div>
        {["v1", "v2", "v3"].map((id) => (
          <AssetThumbnail key={id} asset={makeAsset({ id, mediaLocalPath: "/m/" + id + ".mp4" })} />
        ))}
      </div>,
    );
    await act(async () => watched.forEach((w) => w.fire()));
    const sources = () => [...container.querySelectorAll("video")].map((v) => v.getAttribute("src"));
    expect(sources()).toEqual(["http://asset.localhost/%2Fm%2Fv1.mp4#t=0.1", "http://asset.localhost/%2Fm%2Fv2.mp4#t=0.1"]);
    const first = container.querySelector("video")!;
    mediaState(first, { readyState: 4, currentTime: 0.1, duration: 2 });
    act(() => {
      first.dispatchEvent(new Event("loadeddata"));
    });
    expect(sources()).toEqual(["http://asset.localhost/%2Fm%2Fv2.mp4#t=0.1", "http://asset.localhost/%2Fm%2Fv3.mp4#t=0.1"]);
  });

  describe("the cards in view go first", () => {
    const ids = ["v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8"];
    function board(cards = ids) {
      const view = render(
        <div>
          {cards.map((id) => (
            <div key={id} data-card={id}>
              <AssetThumbnail asset={makeAsset({ id, mediaLocalPath: "/m/" + id + ".mp4" })} />
            </div>
          ))}
        </div>,
      );
      const card = (id: string) => view.container.querySelector("[data-card=" + id + "]")!;
      /** The card's observer, the latest one that watches it (none once the card shows its cover). */
      const watch = (id: string) => watched.filter((w) => card(id).contains(w.target)).at(-1)!;
      /** The cards with a video element: a card mounts one only to load it. */
      const loading = () => cards.filter((id) => card(id).querySelector("video") !== null);
      /** The card's loading video gets its frame (outside `act`, to batch it with other events). */
      const finish = (id: string) => {
        const element = card(id).querySelector<HTMLVideoElement>("video[src]");
        if (!element) return;
        mediaState(element, { readyState: 4, currentTime: 0.1, duration: 2 });
        element.dispatchEvent(new Event("loadeddata"));
      };
      const draw = (id: string) => act(() => finish(id));
      /** The card shows its still or has fallen back to its cover: it needs no turn any more. */
      const settled = (id: string) =>
        card(id).querySelector("canvas")?.style.display === "block" || card(id).querySelector("[role=img]") !== null;
      return { ...view, card, watch, loading, finish, draw, settled };
    }

    test("a queued card scrolled away gives its place up to those in view, and back it queues again", async () => {
      const { watch, loading, draw } = board();
      await act(async () => ids.forEach((id) => watch(id).fire()));
      expect(loading()).toEqual(["v1", "v2"]);

      // A loading still keeps its turn when its card leaves; queued ones give theirs up.
      await act(async () => ["v1", "v3", "v4", "v5", "v6"].forEach((id) => watch(id).leave()));
      expect(loading()).toEqual(["v1", "v2"]);
      draw("v1");
      draw("v2");
      expect(loading()).toEqual(["v7", "v8"]);

      // Back in view, a card queues again behind those that waited in view.
      await act(async () => watch("v3").fire());
      draw("v7");
      expect(loading()).toEqual(["v3", "v8"]);
      draw("v8");
      expect(loading()).toEqual(["v3"]);
    });

    test("a still drawn in the render in which queued cards leave and come back hands its turn to a card in view", () => {
      const { watch, loading, finish, draw, unmount } = board();
      act(() => ids.forEach((id) => watch(id).fire()));
      expect(loading()).toEqual(["v1", "v2"]);

      // v1's still is drawn together with v3 and v4 scrolled away: the turn
      // passes over them to v5, the next card in view.
      act(() => {
        finish("v1");
        watch("v3").leave();
        watch("v4").leave();
      });
      expect(loading()).toEqual(["v2", "v5"]);

      // v3 comes back, v6 goes and v2's still is drawn, all at once: v7 goes
      // next, and v3 queues behind v8.
      act(() => {
        watch("v3").fire();
        finish("v2");
        watch("v6").leave();
      });
      expect(loading()).toEqual(["v5", "v7"]);
      draw("v5");
      expect(loading()).toEqual(["v7", "v8"]);
      draw("v7");
      expect(loading()).toEqual(["v3", "v8"]);

      // The cards that left never loaded; back in view they take their turns.
      act(() => ["v4", "v6"].forEach((id) => watch(id).fire()));
      draw("v3");
      draw("v8");
      expect(loading()).toEqual(["v4", "v6"]);
      unmount();

      // Nothing was lost or counted twice: a new board starts two at once.
      const next = board(["w1", "w2", "w3"]);
      act(() => ["w1", "w2", "w3"].forEach((id) => next.watch(id).fire()));
      expect(next.loading()).toEqual(["w1", "w2"]);
    });

    // In the page the effects of a render run in a task of their own after
    // the render is drawn, so a card can be scrolled back between the render
    // in which it left and the effects that hand it a turn.
    test("a card back in view before its old turn reaches it queues anew", async () => {
      const { watch, loading, finish, container } = board(["v1", "v2", "v3", "v4"]);
      act(() => ["v1", "v2", "v3", "v4"].forEach((id) => watch(id).fire()));
      expect(loading()).toEqual(["v1", "v2"]);
      const actEnvironment = (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT;
      (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
      try {
        // Right after the render that drew v1's still and let v3 go, v3 comes back.
        const back = new MutationObserver(() => {
          back.disconnect();
          watch("v3").fire();
        });
        back.observe(container, { subtree: true, childList: true, attributes: true });
        finish("v1");
        watch("v3").leave();
        // React's tasks are done within a few turns of the event loop.
        for (let turn = 0; turn < 20; turn++) await new Promise((resolve) => setTimeout(resolve));
        expect(loading()).toEqual(["v2", "v4"]);
      } finally {
        (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = actEnvironment;
      }
    });

    test("a video that takes long to load keeps its turn, and the next card loads only once it is given up", () => {
      vi.useFakeTimers();
      try {
        const { watch, loading, settled } = board(["v1", "v2", "v3"]);
        act(() => ["v1", "v2", "v3"].forEach((id) => watch(id).fire()));
        act(() => {
          vi.advanceTimersByTime(stillLimitMs - 1);
        });
        expect(loading()).toEqual(["v1", "v2"]);
        act(() => {
          vi.advanceTimersByTime(1);
        });
        expect(["v1", "v2"].map(settled)).toEqual([true, true]);
        expect(loading()).toEqual(["v3"]);
      } finally {
        vi.useRealTimers();
      }
    });

    // Cards coming near the window and leaving it, stills drawn, videos
    // failing and time passing, in any order and grouped into renders in any
    // way: after every render at most two videos load, a card that starts
    // loading is near the window, and no turn stays free while a card near
    // the window waits. (A hundred boards: more than the default time on a
    // busy machine.)
    test("whatever happens at once, at most two videos load and no turn is lost", { timeout: 60_000 }, () => {
      const cards = ["v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8"];
      // Each event picks its card among those it can happen to. Scrolling
      // is the commonest, so that cards queue up.
      const kind = (name: string, weight: number) => ({ arbitrary: fc.constant(name), weight });
      const event = fc.record({
        kind: fc.oneof(kind("enter", 4), kind("leave", 3), kind("draw", 2), kind("fail", 1), kind("wait", 1)),
        pick: fc.nat(),
        ms: fc.constantFrom(1_000, 8_000, stillLimitMs),
      });
      vi.useFakeTimers();
      try {
        fc.assert(
          fc.property(fc.array(fc.array(event, { minLength: 1, maxLength: 4 }), { maxLength: 10 }), (renders) => {
            watched.length = 0;
            const b = board(cards);
            const near = new Set<string>();
            const pick = (among: string[], n: number) => (among.length ? among[n % among.length] : undefined);
            try {
              for (const [step, happening] of renders.entries()) {
                const before = b.loading();
                act(() => {
                  for (const { kind, pick: n, ms } of happening) {
                    if (kind === "enter") {
                      const card = pick(cards.filter((id) => !near.has(id)), n);
                      if (card) near.add(card);
                      if (card) b.watch(card)?.fire();
                    } else if (kind === "leave") {
                      const card = pick([...near], n);
                      if (card) near.delete(card);
                      if (card) b.watch(card)?.leave();
                    } else if (kind === "draw") {
                      const card = pick(b.loading(), n);
                      if (card) b.finish(card);
                    } else if (kind === "fail") {
                      const card = pick(b.loading(), n);
                      if (card) b.card(card).querySelector("video[src]")?.dispatchEvent(new Event("error"));
                    } else {
                      vi.advanceTimersByTime(ms);
                    }
                  }
                });
                const now = b.loading();
                const where = `after render ${step}: ${JSON.stringify(now)} load`;
                expect(now.length, where).toBeLessThanOrEqual(2);
                for (const id of now) if (!before.includes(id)) expect(near.has(id), where + ", " + id + " away").toBe(true);
                const waiting = cards.filter((id) => near.has(id) && !now.includes(id) && !b.settled(id));
                if (now.length < 2) expect(waiting, where + " with a turn free").toEqual([]);
              }
            } finally {
              b.unmount();
            }
            // Every turn came back: a new board starts two at once.
            const next = board(["w1", "w2", "w3"]);
            act(() => ["w1", "w2", "w3"].forEach((id) => next.watch(id).fire()));
            const fresh = next.loading();
            next.unmount();
            expect(fresh).toEqual(["w1", "w2"]);
          }),
        );
      } finally {
        vi.useRealTimers();
      }
    });

    test("a queued card stays watched until its still loads or the card goes away", async () => {
      const { watch, loading, unmount } = board();
      await act(async () => ids.forEach((id) => watch(id).fire()));
      await act(async () => watch("v8").leave());
      const observers = ids.map((id) => watch(id).observer);
      expect(observers.map((o) => o.connected)).toEqual([false, false, true, true, true, true, true, true]);
      expect(loading()).toEqual(["v1", "v2"]);
      unmount();
      expect(observers.some((o) => o.connected)).toBe(false);
    });
  });

  // A still that cannot be drawn must not keep its element, and with it a
  // media pipeline, for as long as the card shows.
  const noStill: [string, (element: HTMLVideoElement) => void][] = [
    ["the video fails", (element) => element.dispatchEvent(new Event("error"))],
    [
      "the file holds sound and no picture",
      (element) => {
        mediaState(element, { readyState: 4, currentTime: 0.1, duration: 2, videoWidth: 0, videoHeight: 0 });
        Object.defineProperty(element, "videoTracks", { configurable: true, value: { length: 0 } });
        Object.defineProperty(element, "audioTracks", { configurable: true, value: { length: 1 } });
        element.dispatchEvent(new Event("loadeddata"));
      },
    ],
    [
      "no size comes within the bound",
      (element) => {
        mediaState(element, { readyState: 4, currentTime: 0.1, duration: 2, videoWidth: 0, videoHeight: 0 });
        element.dispatchEvent(new Event("loadeddata"));
        vi.advanceTimersByTime(stillLimitMs - 1);
        expect(element.isConnected).toBe(true);
        vi.advanceTimersByTime(1);
      },
    ],
  ];

  test.each(noStill)("when %s the element is released and the card keeps its placeholder", async (_name, happen) => {
    vi.useFakeTimers();
    try {
      const { container } = render(<AssetThumbnail asset={makeAsset({ mediaLocalPath: "/m/v.mp4" })} />);
      await act(async () => watched[0].fire());
      const element = container.querySelector("video")!;
      act(() => happen(element));
      expect(drawn).toEqual([]);
      expect(element.hasAttribute("src")).toBe(false);
      expect(released).toBe(1);
      expect(container.querySelector("video")).toBeNull();
      screen.getByRole("img", { name: "暂无封面" });
      act(() => {
        vi.advanceTimersByTime(stillLimitMs * 2);
      });
      expect(container.querySelector("video")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  test("a card drawn again keeps its loading video; removed, it releases it", async () => {
    const asset = makeAsset({ mediaLocalPath: "/m/v.mp4" });
    const { container, rerender, unmount } = render(<AssetThumbnail asset={asset} />);
    await act(async () => watched[0].fire());
    const element = container.querySelector("video")!;
    rerender(<AssetThumbnail asset={{ ...asset }} />);
    expect(container.querySelector("video")).toBe(element);
    expect(released).toBe(0);
    unmount();
    expect(element.hasAttribute("src")).toBe(false);
    expect(released).toBe(1);
  });
});
