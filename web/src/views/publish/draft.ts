// The texts of a publish draft: the proposed title, the topic tags, the size
// problems the dialog reports, and the best text of an asset to start from.
import { stripMarkdown } from "../../core/markdown";
import { isBlank } from "../../core/whiteSpace";
import type { AssetDetail, AssetDocument, CreatorPlatform, PublishDraft, VersionDocument } from "../../core/types";
import { draftLimits } from "./draftLimits";

/** The creator platform a draft of this asset starts on. */
export function creatorPlatformOf(platform: string): CreatorPlatform {
  return platform === "xiaohongshu" || platform === "wechat_channels" ? platform : "douyin";
}

export function codePointLength(text: string): number {
  let n = 0;
  for (const _ of text) n += 1;
  return n;
}

function firstCodePoints(text: string, count: number): string {
  let out = "";
  let n = 0;
  for (const ch of text) {
    if (n === count) break;
    out += ch;
    n += 1;
  }
  return out;
}

const stop = "#\\s，,。！？!?;；";
// A topic tag, with Xiaohongshu's "[话题]#" closing marker when it has one.
const topicTag = new RegExp("#(?:[^" + stop + "]+?\\[话题\\]#|[^" + stop + "]+)", "gu");

function prepareForTitle(text: string): string {
  return stripMarkdown(text).replace(topicTag, " ").trim();
}

/** The title proposed for a draft: the first sentence, without topic tags, at most 30 characters. */
export function deriveDraftTitle(title: string | null | undefined, text: string | null | undefined): string {
  const preparedTitle = prepareForTitle(title ?? "");
  const chosen = preparedTitle !== "" ? preparedTitle : prepareForTitle(text ?? "");
  const sentence =
    chosen
      .split(/[\r\n。！？!?]+/u)
      .map((piece) => piece.trim())
      .find((piece) => piece !== "") ?? chosen;
  return firstCodePoints(sentence.replace(/\s+/gu, " ").trim(), 30).trim();
}

/** The tags of the dialog's tag field, without "#". */
export function splitTags(tagText: string): string[] {
  return tagText.split(/[\s,#，]+/u).filter((tag) => tag !== "");
}

export function hashtagLine(tags: readonly string[]): string {
  return tags.map((tag) => "#" + tag).join(" ");
}

/** The tag field's start: the asset's own tags, else the words tagged in the text, first appearance first. */
export function initialTagText(assetTags: readonly string[], cleanedSource: string): string {
  if (assetTags.length > 0) return assetTags.join(" ");
  const found: string[] = [];
  for (const match of cleanedSource.matchAll(/#([\p{L}\p{M}\p{Nd}_-]+)/gu)) {
    if (!found.includes(match[1])) found.push(match[1]);
  }
  return found.join(" ");
}

/** Why the core would refuse this draft, one line per reason; empty when it would take it. */
export function draftProblems(title: string, body: string, tags: readonly string[]): string[] {
  const titleLength = codePointLength(title);
  const bodyLength = codePointLength(body);
  const problems: string[] = [];
  if (isBlank(title) && isBlank(body)) {
    problems.push("标题与正文均为空（标题 " + titleLength + " 字，正文 " + bodyLength + " 字）");
  }
  if (titleLength > draftLimits.titleChars) {
    problems.push("标题过长（" + titleLength + "/" + draftLimits.titleChars + " 字）");
  }
  if (bodyLength > draftLimits.bodyChars) {
    problems.push("正文过长（" + bodyLength + "/" + draftLimits.bodyChars + " 字）");
  }
  if (tags.length > draftLimits.tags) {
    problems.push("话题过多（" + tags.length + "/" + draftLimits.tags + " 项）");
  }
  tags.forEach((tag, i) => {
    const length = codePointLength(tag);
    if (length > draftLimits.tagChars) {
      problems.push("第 " + (i + 1) + " 个话题过长（" + length + "/" + draftLimits.tagChars + " 字）");
    }
  });
  return problems;
}

/** A saved draft as one text to paste: title, body and tags, the empty ones left out. */
export function draftText(draft: Pick<PublishDraft, "title" | "body" | "tags">): string {
  const tags = draft.tags
    .filter((tag) => tag !== "")
    .map((tag) => "#" + tag)
    .join(" ");
  return [draft.title, draft.body, tags].filter((part) => part !== "").join("\n");
}

function newest(versions: readonly VersionDocument[], pick: (v: VersionDocument) => boolean): VersionDocument | undefined {
  let found: VersionDocument | undefined;
  for (const version of versions) {
    if (pick(version) && (!found || version.versionNo > found.versionNo)) found = version;
  }
  return found;
}

export function newestMachineVersion(versions: readonly VersionDocument[]): VersionDocument | undefined {
  return newest(versions, (v) => v.kind === "machine_raw");
}

export function newestEditedVersion(versions: readonly VersionDocument[]): VersionDocument | undefined {
  return newest(versions, (v) => v.kind !== "machine_raw");
}

export interface BestText {
  text: string;
  label: "人设二创稿" | "AI 精修/合规稿" | "原始逐字稿" | "作品正文";
}

/** The text a draft of this asset starts from, and where it came from. */
export function bestText(asset: Pick<AssetDocument, "title" | "descText">, detail: Partial<AssetDetail>): BestText {
  const versions = detail.versions ?? [];
  const rewrite = (detail.analyses ?? []).find((a) => a.kind === "rewrite" && a.content !== "");
  if (rewrite) return { text: stripMarkdown(rewrite.content), label: "人设二创稿" };
  const edited = newestEditedVersion(versions);
  if (edited && edited.fullText !== "") return { text: stripMarkdown(edited.fullText), label: "AI 精修/合规稿" };
  const machine = newestMachineVersion(versions);
  if (machine && machine.fullText !== "") return { text: stripMarkdown(machine.fullText), label: "原始逐字稿" };
  return { text: stripMarkdown(asset.descText || asset.title || ""), label: "作品正文" };
}
