// @vitest-environment jsdom
import { act, render, screen } from "@testing-library/react";
import { AssetCover } from "./AssetCover";
import { AssetThumbnail } from "./AssetThumbnail";
import { FakeCore, makeAsset } from "./fakeCore";

// Stands in for the browser's observer: the test decides when a placeholder
// comes into view.
const watched: { target: Element; fire: () => void; options?: IntersectionObserverInit }[] = [];
class TestObserver {
  constructor(
    private callback: IntersectionObserverCallback,
    private options?: IntersectionObserverInit,
  ) {}
  observe(target: Element) {
    watched.push({
      target,
      options: this.options,
      fire: () => this.callback([{ isIntersecting: true, target } as IntersectionObserverEntry], this as never),
    });
  }
  disconnect() {}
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
