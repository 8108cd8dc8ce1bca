// The arithmetic of the creation panel: which text is worked on, how much of
// it one AI request may carry, the comments that fit beside it, the persona
// sent with a rewrite, and the merged compliance list. All lengths here are
// UTF-16 code units, the unit the cloud service limits its requests by.
import { LEVEL_RANK, type ComplianceField, type ComplianceHit } from "../../compliance";
import { formatDuration } from "../../core/format";
import { stripMarkdown } from "../../core/markdown";
import type {
  AnalysisKind,
  AssetDetail,
  AssetDocument,
  DetailComment,
  PersonaProfile,
  VersionDocument,
} from "../../core/types";
import { newestEditedVersion, newestMachineVersion } from "../publish/draft";

export type CreationMode = AnalysisKind;

/** The creation modes in display order; the keys are also the stored analysis kinds. */
export const creationModes: readonly { key: CreationMode; label: string }[] = [
  { key: "breakdown", label: "爆款拆解" },
  { key: "rewrite", label: "人设二创" },
  { key: "comment_cluster", label: "评论聚类" },
  { key: "chapters", label: "长稿分章" },
];

export const targetPlatformLabels = {
  douyin: "抖音",
  xiaohongshu: "小红书",
  wechat_channels: "微信视频号",
} as const;

export const hitLocationLabels: Record<ComplianceField, string> = {
  title: "标题",
  descText: "正文",
  transcriptText: "口播",
  ocrText: "画面文字",
  polishedText: "精修稿",
};
export const latestRewriteLocation = "最新二创稿";

/** The whole request carries at most this much text. */
export const requestBudget = 16_000;
const sentTextCap = 15_500;
const clusterSentLimit = 500;
const commentCap = 120;
const commentUnits = 300;
export const personaFieldUnits = 300;
export const personaTotalUnits = 1_200;

/** The first `limit` units of the text, never ending on the first half of a surrogate pair. */
export function cutUtf16(text: string, limit: number): string {
  if (limit <= 0) return "";
  if (text.length <= limit) return text;
  const code = text.charCodeAt(limit - 1);
  const end = code >= 0xd800 && code <= 0xdbff ? limit - 1 : limit;
  return text.slice(0, end);
}

/** How many units of the source text one request may carry. */
export function sentLimit(mode: CreationMode | "audit", platform: string, persona: PersonaProfile | null): number {
  if (mode === "comment_cluster") return clusterSentLimit;
  const personaUnits = mode === "rewrite" && persona ? JSON.stringify(persona).length : 0;
  return Math.min(sentTextCap, requestBudget - platform.length - personaUnits);
}

/** The comment texts sent beside the text, most liked first, in what remains of the budget. */
export function commentTexts(comments: readonly DetailComment[], platform: string, sentLength: number): string[] {
  let budget = requestBudget - platform.length - sentLength;
  const taken: string[] = [];
  for (const comment of comments) {
    if (taken.length >= commentCap || budget <= 0) break;
    const content = (comment.content ?? "").trim();
    if (content === "") continue;
    const cut = cutUtf16(content, Math.min(commentUnits, budget));
    if (cut === "") continue;
    taken.push(cut);
    budget -= cut.length + 1;
  }
  return taken;
}

const personaKeys = ["name", "product", "audience", "tone", "taboo"] as const;

export function personaUnits(persona: PersonaProfile): number {
  return personaKeys.reduce((sum, key) => sum + (persona[key]?.length ?? 0), 0);
}

export function personaValid(persona: PersonaProfile): boolean {
  return persona.name.trim() !== "" && personaUnits(persona) <= personaTotalUnits;
}

function sameProfile(a: PersonaProfile, b: PersonaProfile): boolean {
  return personaKeys.every((key) => a[key] === b[key]);
}

/** The form is to be saved before use: it is valid and differs from the selected saved profile (or none is selected). */
export function personaFormInUse(form: PersonaProfile, saved: PersonaProfile | undefined): boolean {
  return personaValid(form) && (!saved || !sameProfile(form, saved));
}

/** The persona a rewrite uses: the form when it is valid and changed, else the saved one. */
export function personaInUse(form: PersonaProfile, saved: PersonaProfile | undefined): PersonaProfile | null {
  return personaFormInUse(form, saved) ? form : (saved ?? null);
}

/** The newest analysis of a kind as plain text; empty when there is none. */
export function latestAnalysis(detail: Pick<AssetDetail, "analyses">, kind: CreationMode): string {
  const found = (detail.analyses ?? []).find((analysis) => analysis.kind === kind);
  return stripMarkdown(found?.content);
}

type AssetTexts = Pick<AssetDocument, "title" | "descText">;

function firstNonEmpty(...texts: (string | null | undefined)[]): string {
  return texts.find((text): text is string => typeof text === "string" && text !== "") ?? "";
}

/** The text the panel works on: in audit mode the latest rewrite, else the best transcript or the work's own text. */
export function workingText(
  audit: boolean,
  latestRewrite: string,
  versions: readonly VersionDocument[],
  asset: AssetTexts,
): string {
  if (audit && latestRewrite !== "") return latestRewrite;
  return firstNonEmpty(
    newestEditedVersion(versions)?.fullText,
    newestMachineVersion(versions)?.fullText,
    asset.descText,
    asset.title,
  );
}

/** The machine transcript as "[mm:ss] text" lines, for dividing into chapters. */
export function timedTranscript(versions: readonly VersionDocument[], asset: AssetTexts): string {
  const machine = newestMachineVersion(versions);
  if (machine && machine.segments.length > 0) {
    return machine.segments.map((s) => "[" + formatDuration(s.startMs) + "] " + s.text).join("\n");
  }
  return firstNonEmpty(machine?.fullText, newestEditedVersion(versions)?.fullText, asset.descText, asset.title);
}

/**
 * The version a compliance rewrite descends from: the newest one holding
 * exactly the working text (an AI-polished one when the text is a rewrite),
 * or none, when the working text must be saved first.
 */
export function pickBaseVersion(
  versions: readonly VersionDocument[],
  latestRewrite: string,
  working: string,
): VersionDocument | undefined {
  let found: VersionDocument | undefined;
  for (const version of versions) {
    if (version.fullText !== working) continue;
    if (latestRewrite !== "" && version.kind !== "ai_polished") continue;
    if (!found || version.versionNo > found.versionNo) found = version;
  }
  return found;
}

export interface AuditEntry {
  location: string;
  hit: ComplianceHit;
}

/** The asset's hits and the latest rewrite's, most severe first, found order kept within a level. */
export function auditList(assetHits: readonly ComplianceHit[], rewriteHits: readonly ComplianceHit[]): AuditEntry[] {
  const entries = [
    ...assetHits.map((hit) => ({ location: hitLocationLabels[hit.field], hit })),
    ...rewriteHits.map((hit) => ({ location: latestRewriteLocation, hit })),
  ];
  return entries.sort((a, b) => LEVEL_RANK[a.hit.level] - LEVEL_RANK[b.hit.level]);
}

/** The text the publish dialog starts from. */
export function prefillText(
  audit: boolean,
  edited: VersionDocument | undefined,
  latestRewrite: string,
  working: string,
): string {
  if (audit && edited?.engineName === "AI 合规改写") return stripMarkdown(edited.fullText);
  return stripMarkdown(latestRewrite !== "" ? latestRewrite : working);
}
