// Questions about an asset's local files, and their asset-protocol URLs.
import type { AssetDocument } from "./types";
import { assetUrl } from "./transport";

type LocalFiles = Pick<AssetDocument, "mediaLocalPath" | "localImages">;

/** Made from a file on this computer (imported, or dropped into the hot folder), not captured in the browser. */
export function fromLocalFile(asset: Pick<AssetDocument, "platform" | "captureLayer">): boolean {
  return asset.platform === "local" || asset.captureLayer === "L3_LOCAL_IMPORT";
}

export function hasLocalOriginal(asset: LocalFiles): boolean {
  return Boolean(asset.mediaLocalPath) || (asset.localImages?.length ?? 0) > 0;
}

/** The number of distinct media files the candidates name. */
export function candidateIndexes(asset: Pick<AssetDocument, "mediaCandidates">): number {
  return new Set((asset.mediaCandidates ?? []).map((candidate) => candidate.index)).size;
}

/** True when the original is missing, or an image note lacks some of its images. */
export function needsOriginal(
  asset: LocalFiles & Pick<AssetDocument, "contentType" | "mediaCandidates">,
): boolean {
  if (!hasLocalOriginal(asset)) return true;
  return asset.contentType === "image_note" && candidateIndexes(asset) > (asset.localImages?.length ?? 0);
}

export function localMediaUrls(asset: Pick<AssetDocument, "mediaLocalPath" | "audioLocalPath">): string[] {
  const paths: string[] = [];
  for (const path of [asset.mediaLocalPath, asset.audioLocalPath]) {
    if (path && !paths.includes(path)) paths.push(path);
  }
  return paths.map(assetUrl);
}

export function localImageUrls(asset: LocalFiles): string[] {
  if (asset.localImages?.length) return asset.localImages.map(assetUrl);
  return asset.mediaLocalPath ? [assetUrl(asset.mediaLocalPath)] : [];
}
