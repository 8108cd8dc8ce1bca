// What the board decides about its assets, apart from drawing them: which
// lack something, which pass the filters, their order, and the badges on a
// card's cover.
import { candidateIndexes, hasLocalOriginal, needsOriginal } from "../../core/assets";
import { formatDuration } from "../../core/format";
import { contentTypeLabels, labelOf } from "../../core/labels";
import type { AssetDocument } from "../../core/types";

export type PlatformFilter = "all" | "douyin" | "xiaohongshu" | "wechat_channels" | "local";
export type StateFilter = "all" | "no_media" | "no_comments";
export type TypeFilter = "all" | "video" | "audio" | "image_note";
export type ViralFilter = "" | "fans" | "collects";
export type SortKey = "recent" | "likes" | "collects";

export interface BoardFilters {
  platform: PlatformFilter;
  state: StateFilter;
  type: TypeFilter;
  viral: ViralFilter;
}

export const defaultFilters: BoardFilters = { platform: "all", state: "all", type: "all", viral: "" };

/** Only works of the two platforms whose comments the extension captures can miss them. */
export function missingComments(asset: Pick<AssetDocument, "platform" | "capturedComments">): boolean {
  return (asset.platform === "douyin" || asset.platform === "xiaohongshu") && !asset.capturedComments;
}

export interface CaptureCounts {
  all: number;
  no_media: number;
  no_comments: number;
}

/** The capture-state pills' counts, over the whole library whatever the other filters. */
export function captureCounts(assets: readonly AssetDocument[]): CaptureCounts {
  const counts = { all: assets.length, no_media: 0, no_comments: 0 };
  for (const asset of assets) {
    if (needsOriginal(asset)) counts.no_media += 1;
    if (missingComments(asset)) counts.no_comments += 1;
  }
  return counts;
}

const fansThreshold = 3;
const collectsThreshold = 0.5;

function passes(asset: AssetDocument, filters: BoardFilters): boolean {
  if (filters.platform !== "all" && asset.platform !== filters.platform) return false;
  if (filters.type !== "all" && asset.contentType !== filters.type) return false;
  if (filters.state === "no_media" && !needsOriginal(asset)) return false;
  if (filters.state === "no_comments" && !missingComments(asset)) return false;
  if (filters.viral === "fans" && (asset.metrics?.likeToFansRatio ?? 0) < fansThreshold) return false;
  if (filters.viral === "collects" && (asset.metrics?.collectToLikeRatio ?? 0) < collectsThreshold) return false;
  return true;
}

export function filterAssets(assets: readonly AssetDocument[], filters: BoardFilters): AssetDocument[] {
  return assets.filter((asset) => passes(asset, filters));
}

/** A new list in the chosen order; equal keys keep the given order. */
export function sortAssets(assets: readonly AssetDocument[], key: SortKey): AssetDocument[] {
  const sorted = [...assets];
  if (key === "likes") {
    sorted.sort((a, b) => (b.metrics?.likes ?? -1) - (a.metrics?.likes ?? -1));
  } else if (key === "collects") {
    sorted.sort((a, b) => (b.metrics?.collectToLikeRatio ?? -1) - (a.metrics?.collectToLikeRatio ?? -1));
  } else {
    sorted.sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0));
  }
  return sorted;
}

/** The cover's note on a missing original; null when the original is here. */
export function mediaBadge(asset: AssetDocument, downloadingId: string): string | null {
  if (hasLocalOriginal(asset)) return null;
  if (asset.id === downloadingId) return "下载原片中…";
  return (asset.mediaCandidates?.length ?? 0) > 0 ? "待下载原片" : "需补采";
}

/** The cover's corner label: image count, duration, or the content type. */
export function mediaTypeLabel(asset: AssetDocument): string {
  if (asset.contentType === "image_note") {
    const count = asset.localImages?.length || candidateIndexes(asset) || 1;
    return count + " 张";
  }
  if (asset.durationMs) return formatDuration(asset.durationMs);
  return labelOf(contentTypeLabels, asset.contentType);
}

/** The recapture button's text, or null when the card offers none. */
export function recaptureLabel(asset: AssetDocument): string | null {
  if (asset.platform !== "douyin" && asset.platform !== "xiaohongshu") return null;
  if (!asset.workId) return null;
  if (needsOriginal(asset)) return "去补采原片";
  return missingComments(asset) ? "去补采评论" : null;
}
