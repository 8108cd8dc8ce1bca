// What the script panel shows of an asset's detail, worked out from the
// detail alone so that the screen and its tests read the same rules.
import { versionLine } from "../../core/detail";
import { stripMarkdown } from "../../core/markdown";
import type {
  AssetDetail,
  AssetDocument,
  DetailComment,
  OcrBlock,
  TranscriptSegment,
  VersionDocument,
} from "../../core/types";
import { safeFileStem } from "../../writers/fileStem";

export type ScriptTab = "note" | "raw" | "ai" | "diff" | "create" | "audit" | "comments";

export const emptyDetail: AssetDetail = { versions: [], ocr: [], analyses: [], comments: [] };

export function isImageNote(asset: Pick<AssetDocument, "contentType">): boolean {
  return asset.contentType === "image_note";
}

export function hasNoteTab(asset: Pick<AssetDocument, "contentType" | "descText" | "tags">): boolean {
  return isImageNote(asset) || Boolean(asset.descText) || (asset.tags?.length ?? 0) > 0;
}

export function firstTab(asset: Pick<AssetDocument, "contentType" | "descText" | "tags">): ScriptTab {
  const worded = Boolean(asset.descText) || (asset.tags?.length ?? 0) > 0;
  return isImageNote(asset) && worded ? "note" : "raw";
}

/** A Douyin or Xiaohongshu work whose page can be opened again to capture more. */
export function canRevisit(asset: Pick<AssetDocument, "platform" | "workId">): boolean {
  return (asset.platform === "douyin" || asset.platform === "xiaohongshu") && Boolean(asset.workId);
}

/** The tags each preceded by "#", joined by the ideographic space. */
export function tagLine(asset: Pick<AssetDocument, "tags">): string {
  return (asset.tags ?? []).map((t) => "#" + t).join("\u3000");
}

/** A version's readable text: its full text, else its lines, cleaned. */
export function versionText(version: VersionDocument | null | undefined): string {
  if (!version) return "";
  const text = version.fullText !== "" ? version.fullText : version.segments.map((s) => s.text).join("\n");
  return stripMarkdown(text);
}

/** The versions a tab offers, newest first. */
export function tabVersions(versions: VersionDocument[], tab: ScriptTab): VersionDocument[] {
  const byNumber = [...versions].sort((a, b) => b.versionNo - a.versionNo);
  if (tab === "raw" || tab === "ai") return byNumber.filter((v) => versionLine(versions, v) === tab);
  return byNumber.filter((v) => v.parentVersionId);
}

export function newestRaw(versions: VersionDocument[]): VersionDocument | null {
  return tabVersions(versions, "raw")[0] ?? null;
}

export function shownVersion(list: readonly VersionDocument[], selectedId: string): VersionDocument | null {
  return list.find((v) => v.id === selectedId) ?? list[0] ?? null;
}

/** The lines shown for a version: its segments, or its whole text as one untimed line. */
export function shownSegments(version: VersionDocument | null): TranscriptSegment[] {
  if (!version) return [];
  if (version.segments.length > 0) return version.segments;
  return [{ seq: 0, startMs: 0, endMs: 0, speaker: null, text: version.fullText }];
}

export function isTimed(segment: Pick<TranscriptSegment, "startMs" | "endMs">): boolean {
  return segment.endMs > segment.startMs;
}

export function hasTimeCodes(version: VersionDocument | null): boolean {
  return Boolean(version?.segments.some((s) => s.text.trim() !== "" && isTimed(s)));
}

export function ocrWithText(ocr: readonly OcrBlock[]): OcrBlock[] {
  return ocr.filter((block) => block.text.trim() !== "");
}

/** The line under the playhead, or for an image note the line of the image shown. */
export function currentSegment(
  imageNote: boolean,
  segments: readonly TranscriptSegment[],
  ocr: readonly OcrBlock[],
  imageIndex: number,
  currentMs: number,
): TranscriptSegment | null {
  if (imageNote) {
    const position = ocrWithText(ocr).findIndex((block) => block.frameIndex === imageIndex);
    return position >= 0 ? (segments[position] ?? null) : null;
  }
  return segments.find((s) => s.startMs <= currentMs && currentMs < s.endMs) ?? null;
}

/** The timed OCR blocks that fall within line i, which runs until the next line starts. */
export function ocrUnderSegment(
  ocr: readonly OcrBlock[],
  segments: readonly TranscriptSegment[],
  i: number,
): OcrBlock[] {
  const next = segments[i + 1];
  return ocr.filter(
    (block) =>
      block.timestampMs !== null &&
      (i === 0 || block.timestampMs >= segments[i].startMs) &&
      (next === undefined || block.timestampMs < next.startMs),
  );
}

/** The text a line of the comparison is measured against. */
export function previousText(
  shown: VersionDocument,
  parent: VersionDocument | null,
  segment: TranscriptSegment,
  i: number,
): string {
  if (!parent) return "";
  if (shown.segments.length === 0) return versionText(parent);
  const same = parent.segments.find((s) => s.seq === segment.seq);
  if (same) return same.text;
  return i === 0 ? versionText(parent) : "";
}

/** Every occurrence of a word replaced, literally and case-sensitively. */
export function replaceAllLiteral(text: string, wrong: string, right: string): string {
  return text.split(wrong).join(right);
}

export function commentLines(comments: readonly DetailComment[]): string {
  return comments.map((c) => c.authorName + "（" + c.likes + "赞）：" + c.content).join("\n");
}

/** The local file that "另存为原片" saves: the shown image of a note, else the original. */
export function localFilePath(
  asset: Pick<AssetDocument, "contentType" | "localImages" | "mediaLocalPath">,
  imageIndex: number,
): string {
  if (isImageNote(asset)) return asset.localImages?.[imageIndex] || asset.mediaLocalPath || "";
  return asset.mediaLocalPath ?? "";
}

/** The file name proposed when saving the local original elsewhere. */
export function saveAsName(
  asset: Pick<AssetDocument, "contentType" | "localImages" | "mediaLocalPath" | "title">,
  imageIndex: number,
  imageCount: number,
): string {
  const path = localFilePath(asset, imageIndex);
  const note = isImageNote(asset);
  const match = /\.([A-Za-z0-9]+)$/.exec(path);
  const extension = match ? match[1].toLowerCase() : note ? "jpg" : "mp4";
  const stem = safeFileStem(asset.title || "作品原片", 48);
  const number = note && imageCount > 1 ? "-" + (imageIndex + 1) : "";
  return stem + number + "." + extension;
}

/** The folder of a path: everything before its last separator. */
export function folderOf(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut > 0 ? path.slice(0, cut) : cut === 0 ? path.slice(0, 1) : "";
}

/** Everything the panel and the player read of the shown version. */
export interface ScriptView {
  list: VersionDocument[];
  shown: VersionDocument | null;
  parent: VersionDocument | null;
  segments: TranscriptSegment[];
  current: TranscriptSegment | null;
  timed: boolean;
  newestRaw: VersionDocument | null;
}

export function scriptView(
  asset: Pick<AssetDocument, "contentType">,
  detail: AssetDetail,
  tab: ScriptTab,
  selectedVersionId: string,
  imageIndex: number,
  currentMs: number,
): ScriptView {
  const list = tabVersions(detail.versions, tab);
  const shown = shownVersion(list, selectedVersionId);
  const segments = shownSegments(shown);
  return {
    list,
    shown,
    parent: shown?.parentVersionId ? (detail.versions.find((v) => v.id === shown.parentVersionId) ?? null) : null,
    segments,
    current: currentSegment(isImageNote(asset), segments, detail.ocr, imageIndex, currentMs),
    timed: hasTimeCodes(shown),
    newestRaw: newestRaw(detail.versions),
  };
}
