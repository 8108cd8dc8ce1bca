// How a new snapshot meets the previous one: which platform works are new
// (announced) or changed (handed to the background queues), and which
// selected ids survive.
import type { AssetDocument } from "../core/types";

const capturedPlatforms = new Set(["douyin", "xiaohongshu", "wechat_channels"]);

export type PlatformAssetMap = Map<string, string>;

/** Asset id to `updatedAt` of the works that came from a platform (never local imports). */
export function platformAssetMap(assets: AssetDocument[]): PlatformAssetMap {
  const map: PlatformAssetMap = new Map();
  for (const asset of assets) {
    if (capturedPlatforms.has(asset.platform)) map.set(asset.id, asset.updatedAt);
  }
  return map;
}

export interface SnapshotChanges {
  /** How many platform works the previous snapshot did not have. */
  newCount: number;
  /** New or rewritten platform works, in snapshot order. */
  changedIds: string[];
}

export function compareSnapshots(previous: PlatformAssetMap | null, current: PlatformAssetMap): SnapshotChanges {
  // The first snapshot only sets the baseline: what is already there at
  // start is neither announced nor queued.
  if (!previous) return { newCount: 0, changedIds: [] };
  let newCount = 0;
  const changedIds: string[] = [];
  for (const [id, updatedAt] of current) {
    const before = previous.get(id);
    if (before === undefined) newCount += 1;
    if (before !== updatedAt) changedIds.push(id);
  }
  return { newCount, changedIds };
}

/** The selection without ids the snapshot no longer holds; the same object when nothing goes. */
export function pruneSelection(selection: Set<string>, assets: AssetDocument[]): Set<string> {
  const present = new Set(assets.map((asset) => asset.id));
  let removed = false;
  for (const id of selection) if (!present.has(id)) removed = true;
  if (!removed) return selection;
  return new Set([...selection].filter((id) => present.has(id)));
}

export function newWorksNotice(count: number): string {
  return "已从浏览器入库 " + count + " 条素材";
}
