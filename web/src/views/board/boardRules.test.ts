import { makeAsset, makeMetrics } from "../../core/testing/fakeCore";
import type { AssetDocument, MediaCandidate } from "../../core/types";
import {
  captureCounts,
  defaultFilters,
  filterAssets,
  mediaBadge,
  mediaTypeLabel,
  missingComments,
  recaptureLabel,
  sortAssets,
  type BoardFilters,
} from "./boardRules";

const candidates = (...indexes: number[]): MediaCandidate[] => indexes.map((index) => ({ index, url: "https://cdn/" + index }));

// One small library that the cases share: ids say what each asset is.
const library: AssetDocument[] = [
  makeAsset({ id: "dy-local", platform: "douyin", mediaLocalPath: "/m/1.mp4", capturedComments: 4, metrics: makeMetrics({ likes: 0, likeToFansRatio: 3, collectToLikeRatio: 0.49 }) }),
  makeAsset({ id: "dy-bare", platform: "douyin", mediaCandidates: candidates(0), metrics: makeMetrics({ likes: null, likeToFansRatio: 2.99, collectToLikeRatio: 0.5 }) }),
  makeAsset({ id: "xhs-note", platform: "xiaohongshu", contentType: "image_note", localImages: ["/m/a.jpg", "/m/b.jpg", "/m/c.jpg", "/m/d.jpg"], mediaCandidates: candidates(0, 1, 2, 3, 4, 5), metrics: makeMetrics({ likes: 7 }) }),
  makeAsset({ id: "wx-bare", platform: "wechat_channels", metrics: makeMetrics({ likes: 7 }) }),
  makeAsset({ id: "local-audio", platform: "local", contentType: "audio", mediaLocalPath: "/m/a.mp3", metrics: makeMetrics({ likes: 7 }) }),
];
const ids = (assets: AssetDocument[]) => assets.map((asset) => asset.id);

test("missing comments: only Douyin and Xiaohongshu works without captured comments", () => {
  expect(library.filter(missingComments).map((a) => a.id)).toEqual(["dy-bare", "xhs-note"]);
});

test("capture counts cover the whole library", () => {
  expect(captureCounts(library)).toEqual({ all: 5, no_media: 3, no_comments: 2 });
  expect(captureCounts([])).toEqual({ all: 0, no_media: 0, no_comments: 0 });
});

test.each<[Partial<BoardFilters>, string[]]>([
  [{}, ["dy-local", "dy-bare", "xhs-note", "wx-bare", "local-audio"]],
  [{ platform: "douyin" }, ["dy-local", "dy-bare"]],
  [{ type: "image_note" }, ["xhs-note"]],
  // Four of six images is still missing some of the original.
  [{ state: "no_media" }, ["dy-bare", "xhs-note", "wx-bare"]],
  [{ state: "no_comments" }, ["dy-bare", "xhs-note"]],
  // Thresholds are inclusive; a null ratio counts as 0.
  [{ viral: "fans" }, ["dy-local"]],
  [{ viral: "collects" }, ["dy-bare"]],
  [{ platform: "douyin", state: "no_media", viral: "collects" }, ["dy-bare"]],
  [{ platform: "local", state: "no_comments" }, []],
])("filter %j", (filters, expected) => {
  expect(ids(filterAssets(library, { ...defaultFilters, ...filters }))).toEqual(expected);
});

test.each<["recent" | "likes" | "collects", string[]]>([
  // 0 likes before an unknown count; equal counts keep the library order.
  ["likes", ["xhs-note", "wx-bare", "local-audio", "dy-local", "dy-bare"]],
  ["collects", ["dy-bare", "dy-local", "xhs-note", "wx-bare", "local-audio"]],
])("sort by %s", (key, expected) => {
  expect(ids(sortAssets(library, key))).toEqual(expected);
});

test("sort by recent compares the update stamps as text, newest first, ties in place", () => {
  const at = (id: string, updatedAt: string) => makeAsset({ id, updatedAt });
  const assets = [at("a", "2024-01-01T00:00:00Z"), at("b", "2025-01-01T00:00:00Z"), at("c", "2024-01-01T00:00:00Z")];
  expect(ids(sortAssets(assets, "recent"))).toEqual(["b", "a", "c"]);
  expect(ids(assets)).toEqual(["a", "b", "c"]);
});

test.each<[string, Partial<AssetDocument>, string, string | null, string, string | null]>([
  // name, asset, downloading id, badge, type label, recapture
  ["local video with duration", { mediaLocalPath: "/m/v.mp4", durationMs: 65_000, capturedComments: 1 }, "", null, "01:05", null],
  ["video with candidates", { mediaCandidates: candidates(0), durationMs: 3_723_000 }, "", "待下载原片", "1:02:03", "去补采原片"],
  ["video being downloaded", { id: "dl", mediaCandidates: candidates(0) }, "dl", "下载原片中…", "视频", "去补采原片"],
  ["douyin with neither file nor candidate", { capturedComments: 2 }, "", "需补采", "视频", "去补采原片"],
  ["douyin with original, no comments", { mediaLocalPath: "/m/v.mp4" }, "", null, "视频", "去补采评论"],
  ["douyin without work id", { workId: "" }, "", "需补采", "视频", null],
  ["note with four of six images", { platform: "xiaohongshu", contentType: "image_note", localImages: ["1", "2", "3", "4"], mediaCandidates: candidates(0, 1, 2, 3, 4, 5) }, "", null, "4 张", "去补采原片"],
  ["note with candidates only", { platform: "xiaohongshu", contentType: "image_note", mediaCandidates: candidates(0, 0, 1) }, "", "待下载原片", "2 张", "去补采原片"],
  ["note with nothing", { platform: "xiaohongshu", contentType: "image_note" }, "", "需补采", "1 张", "去补采原片"],
  ["channels work without original", { platform: "wechat_channels" }, "", "需补采", "视频", null],
  ["local audio", { platform: "local", contentType: "audio", mediaLocalPath: "/m/a.mp3" }, "", null, "音频", null],
])("card of a %s", (_name, fields, downloadingId, badge, typeLabel, recapture) => {
  const asset = makeAsset(fields);
  expect(mediaBadge(asset, downloadingId)).toBe(badge);
  expect(mediaTypeLabel(asset)).toBe(typeLabel);
  expect(recaptureLabel(asset)).toBe(recapture);
});
