import { makeAsset } from "./testing/fakeCore";
import { hasLocalOriginal, localImageUrls, localMediaUrls, needsOriginal } from "./assets";

const candidates = (...indexes: number[]) => indexes.map((index) => ({ index, url: "https://x.example/" + index }));

test.each([
  ["a video with its file", { mediaLocalPath: "/m/a.mp4" }, false],
  ["a video without files", {}, true],
  ["an image note with all its images", { contentType: "image_note", mediaCandidates: candidates(0, 0, 1), localImages: ["/m/1.jpg", "/m/2.jpg"] }, false],
  ["an image note missing one image", { contentType: "image_note", mediaCandidates: candidates(0, 0, 1), localImages: ["/m/1.jpg"] }, true],
  ["an image note without candidates", { contentType: "image_note", localImages: ["/m/1.jpg"] }, false],
] as const)("needsOriginal: %s", (_name, fields, expected) => {
  const asset = makeAsset(fields as never);
  expect(needsOriginal(asset)).toBe(expected);
  expect(hasLocalOriginal(asset)).toBe(Boolean(asset.mediaLocalPath) || asset.localImages.length > 0);
});

test("local files become asset-protocol addresses", () => {
  const asset = makeAsset({ mediaLocalPath: "/媒体/a b.mp4", audioLocalPath: "/媒体/a b.mp4" });
  expect(localMediaUrls(asset)).toEqual(["http://asset.localhost/%2F%E5%AA%92%E4%BD%93%2Fa%20b.mp4"]);
  expect(localImageUrls(asset)).toEqual(localMediaUrls(asset));
  const note = makeAsset({ contentType: "image_note", localImages: ["/m/1.jpg", "/m/2.jpg"], mediaLocalPath: "/m/1.jpg" });
  expect(localImageUrls(note)).toEqual(["http://asset.localhost/%2Fm%2F1.jpg", "http://asset.localhost/%2Fm%2F2.jpg"]);
  expect(localImageUrls(makeAsset())).toEqual([]);
  expect(localMediaUrls(makeAsset({ audioLocalPath: "/m/a.mp3" }))).toEqual(["http://asset.localhost/%2Fm%2Fa.mp3"]);
});
