// How a new snapshot meets the previous one: which works captured in the
// browser are new (announced), which platform works are new or changed
// (handed to the background queues), and which selected ids survive.
import { fromLocalFile } from "../core/assets";
import type { AssetDocument } from "../core/types";

const capturedPlatforms = new Set(["douyin", "xiaohongshu", "wechat_channels"]);

interface PlatformWork {
  updatedAt: string;
  /** Captured in the browser; a hot-folder file is a platform work too, but not one. */
  captured: boolean;
}

export type PlatformAssetMap = Map<string, PlatformWork>;

/** Asset id to the works that came from a platform (never local imports). */
export function platformAssetMap(assets: AssetDocument[]): PlatformAssetMap {
  const map: PlatformAssetMap = new Map();
  for (const asset of assets) {
    if (capturedPlatforms.has(asset.platform))
      map.set(asset.id, { updatedAt: asset.updatedAt, captured: !fromLocalFile(asset) });
  }
  return map;
}

export interface SnapshotChanges {
  /** How many works captured in the browser the previous snapshot did not have. */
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
  for (const [id, work] of current) {
    const before = previous.get(id);
    if (before === undefined && work.captured) newCount += 1;
    if (before?.updatedAt !== work.updatedAt) changedIds.push(id);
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
