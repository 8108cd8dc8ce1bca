// @vitest-environment jsdom
import { act, render, screen } from "@testing-library/react";
import { AssetCover, nearViewport } from "./AssetCover";
import { AssetThumbnail, stillLimitMs } from "./AssetThumbnail";
import { FakeCore, makeAsset } from "./testing/fakeCore";

// Stands in for the browser's observer: the test decides when a placeholder
// comes into view and when it leaves it. A disconnected observer reports
// nothing more.
interface Watch {
  target: Element;
  fire: () => void;
  leave: () => void;
  options?: IntersectionObserverInit;
  observer: TestObserver;
}
const watched: Watch[] = [];
class TestObserver {
  connected = true;
  constructor(
    private callback: IntersectionObserverCallback,
    private options?: IntersectionObserverInit,
  ) {}
  observe(target: Element) {
    const report = (isIntersecting: boolean) => {
      if (this.connected) this.callback([{ isIntersecting, target } as IntersectionObserverEntry], this as never);
    };
    watched.push({
      target,
      options: this.options,
      fire: () => report(true),
      leave: () => report(false),
      observer: this,
    });
  }
  disconnect() {
    this.connected = false;
  }
}

let fake: FakeCore;
beforeEach(() => {
  watched.length = 0;
  vi.stubGlobal("IntersectionObserver", TestObserver);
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
    document.body.replaceChildren();
  });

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
    function board() {
      const view = render(
        <div>
          {ids.map((id) => (
            <div key={id} data-card={id}>
              <AssetThumbnail asset={makeAsset({ id, mediaLocalPath: "/m/" + id + ".mp4" })} />
            </div>
          ))}
        </div>,
      );
      const card = (id: string) => view.container.querySelector("[data-card=" + id + "]")!;
      /** The card's observer, the latest one that watches it. */
      const watch = (id: string) => watched.filter((w) => card(id).contains(w.target)).at(-1)!;
      const loading = () => ids.filter((id) => card(id).querySelector("video") !== null);
      const draw = (id: string) => {
        const element = card(id).querySelector("video")!;
        mediaState(element, { readyState: 4, currentTime: 0.1, duration: 2 });
        act(() => {
          element.dispatchEvent(new Event("loadeddata"));
        });
      };
      return { ...view, watch, loading, draw };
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
