import { makeAsset } from "../core/testing/fakeCore";
import { compareSnapshots, platformAssetMap, pruneSelection } from "./snapshotRules";

const at = (id: string, platform: "douyin" | "local" | "wechat_channels" | "xiaohongshu", updatedAt: string) =>
  makeAsset({ id, platform, updatedAt });
const hotFolder = (id: string, updatedAt: string) =>
  makeAsset({ id, platform: "wechat_channels", sourceScene: "hot_folder", captureLayer: "L3_LOCAL_IMPORT", updatedAt });

test("local imports never take part", () => {
  const map = platformAssetMap([at("a", "douyin", "1"), at("b", "local", "1"), at("c", "wechat_channels", "1")]);
  expect([...map.keys()]).toEqual(["a", "c"]);
});

test.each([
  ["the first snapshot only sets the baseline", null, [at("a", "douyin", "1")], 0, []],
  ["two new works", [at("a", "douyin", "1")], [at("n2", "xiaohongshu", "1"), at("n1", "douyin", "1"), at("a", "douyin", "1")], 2, ["n2", "n1"]],
  ["a rewritten work is queued, not announced", [at("a", "douyin", "1")], [at("a", "douyin", "2")], 0, ["a"]],
  ["an unchanged library", [at("a", "douyin", "1")], [at("a", "douyin", "1")], 0, []],
  ["a local import is neither", [at("a", "douyin", "1")], [at("l", "local", "1"), at("a", "douyin", "1")], 0, []],
  // The settings view reports what its scan brought in; the arrival notice names browser captures only.
  ["a hot-folder file is queued, not announced", [at("a", "douyin", "1")], [hotFolder("h", "1"), at("a", "douyin", "1")], 0, ["h"]],
  [
    "beside a hot-folder file, only the captured work is announced",
    [at("a", "douyin", "1")],
    [hotFolder("h", "1"), at("n", "wechat_channels", "1"), at("a", "douyin", "1")],
    1,
    ["h", "n"],
  ],
] as const)("%s", (_name, before, after, newCount, changedIds) => {
  const previous = before ? platformAssetMap([...before]) : null;
  expect(compareSnapshots(previous, platformAssetMap([...after]))).toEqual({ newCount, changedIds: [...changedIds] });
});

test("the selection loses only ids the snapshot no longer holds", () => {
  const assets = [at("a", "douyin", "1"), at("b", "local", "1")];
  const kept = new Set(["a", "b"]);
  expect(pruneSelection(kept, assets)).toBe(kept);
  expect([...pruneSelection(new Set(["a", "gone"]), assets)]).toEqual(["a"]);
});
