// Rows for the two Feishu Base tables (作品素材库 and 笔记评论库), the labels of
// their select columns, the reader of pasted Feishu links, what the core's
// Feishu summary says of the binding, and the grouping of the library's works
// by author for the benchmark library.
import shared from "@config/marrowlake.json";
import { checkCompliance } from "../compliance/checkCompliance";
import { isHostWithin } from "../core/hosts";
import { labelOf } from "../core/labels";
import type {
  AnalysisDocument,
  AssetDocument,
  DetailComment,
  FeishuAssetRecord,
  FeishuCommentItem,
  FeishuSummary,
  FeishuSyncItem,
  OcrBlock,
  VersionDocument,
} from "./types";

// ---------------------------------------------------------------- labels

export const feishuPlatformLabels: Readonly<Record<string, string>> = {
  douyin: "抖音",
  xiaohongshu: "小红书",
  wechat_channels: "视频号",
  bilibili: "哔哩哔哩",
  local: "本地",
};

export const feishuContentTypeLabels: Readonly<Record<string, string>> = {
  video: "视频",
  image_note: "图文",
  audio: "音频",
};

export const feishuSourceSceneLabels: Readonly<Record<string, string>> = {
  single: "单篇",
  search: "列表",
  creator: "列表",
  like: "列表",
  collection: "列表",
  hot_folder: "热目录",
  local_upload: "导入",
};

export const complianceLevelLabels: Readonly<Record<string, string>> = {
  red: "红",
  orange: "橙",
  yellow: "黄",
  info: "绿",
};

// ---------------------------------------------------------------- records

export interface FeishuRecordInput {
  asset: AssetDocument;
  collectionName?: string | null;
  versions: readonly VersionDocument[];
  ocr: readonly OcrBlock[];
  analyses?: readonly AnalysisDocument[];
  comments?: readonly DetailComment[];
}

const TEXT_CUT = 5000;
const MAX_COMMENTS = 100;
const COMPLIANCE_REWRITE_ENGINE = "AI 合规改写";
const UNTITLED = "未命名素材";
const NO_HITS = "未命中内置官方规则";

/**
 * The first `units` UTF-16 code units of a text. A cut that would fall
 * between the two halves of one character drops that half, so the columns
 * never receive a broken character.
 */
export function cutUtf16(text: string, units: number): string {
  if (text.length <= units) return text;
  let end = Math.max(0, units);
  const unit = text.charCodeAt(end - 1);
  if (end > 0 && unit >= 0xd800 && unit <= 0xdbff) end -= 1;
  return text.slice(0, end);
}

function str(value: string | null | undefined): string {
  return typeof value === "string" ? value : "";
}

function count(value: number | null | undefined): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

function joinParts(parts: readonly string[]): string {
  return parts.filter((p) => p !== "").join("\n\n");
}

function section(marker: string, body: string): string {
  return body === "" ? "" : marker + "\n" + body;
}

function percent(ratio: number | null | undefined): string {
  if (typeof ratio !== "number" || !Number.isFinite(ratio)) return "";
  return Math.round(ratio * 100) + "%";
}

function hashtagLine(tags: readonly string[] | null | undefined): string {
  return (tags ?? []).map((t) => "#" + String(t).replace(/^#+/, "")).join(" ");
}

function workflowStatus(versions: readonly VersionDocument[], analyses: readonly AnalysisDocument[]): string {
  const hasContent = (kinds: readonly string[]) => analyses.some((a) => kinds.includes(a.kind) && str(a.content) !== "");
  if (versions.some((v) => v.engineName === COMPLIANCE_REWRITE_ENGINE)) return "已合规";
  if (hasContent(["rewrite"])) return "已二创";
  if (hasContent(["breakdown", "chapters"])) return "已拆解";
  return "待精修";
}

export function assetSyncKey(asset: AssetDocument): string {
  return asset.platform + ":" + asset.workId;
}

export function FeishuRecordBuilder(input: FeishuRecordInput): FeishuSyncItem {
  const { asset } = input;
  const analyses = input.analyses ?? [];
  const key = assetSyncKey(asset);

  const newestFirst = [...(input.versions ?? [])].sort((a, b) => b.versionNo - a.versionNo);
  const transcript = newestFirst.find((v) => v.kind === "machine_raw");
  const edited = newestFirst.find((v) => v.kind !== "machine_raw");
  const analysisText = (kind: string) => str(analyses.find((a) => a.kind === kind)?.content);
  const breakdown = analysisText("breakdown");
  const rewrite = analysisText("rewrite");
  const chapters = analysisText("chapters");
  const screenText = (input.ocr ?? [])
    .map((b) => str(b.text))
    .filter((t) => t !== "")
    .join("\n");
  const transcriptText = str(transcript?.fullText);
  const creationText = rewrite !== "" ? rewrite : str(edited?.fullText);

  const platform = asset.platform === "xiaohongshu" || asset.platform === "wechat_channels" ? asset.platform : "douyin";
  const { hits } = checkCompliance(
    {
      title: asset.title,
      descText: asset.descText,
      transcriptText,
      polishedText: creationText,
      ocrText: screenText,
    },
    platform,
  );
  const conclusion =
    hits.length > 0
      ? hits
          .slice(0, 6)
          .map((h) => "[" + labelOf(complianceLevelLabels, h.level) + "] " + h.term + "（" + h.source + "）")
          .join("\n")
      : NO_HITS;

  const transcriptPart = joinParts([transcriptText, section("【画面文字】", screenText)]);
  const creationPart = joinParts([creationText, section("【章节】", chapters)]);
  const analysisPart = joinParts([section("【爆款拆解】", breakdown), "【合规结论】\n" + conclusion]);

  const metrics = asset.metrics ?? {};
  const title = str(asset.title) !== "" ? str(asset.title) : UNTITLED;
  const collectionName = str(input.collectionName);
  const assetFields: FeishuAssetRecord = {
    唯一键: key,
    来源平台: labelOf(feishuPlatformLabels, asset.platform),
    内容形态: labelOf(feishuContentTypeLabels, asset.contentType),
    采集来源: labelOf(feishuSourceSceneLabels, asset.sourceScene, "单篇"),
    工作流状态: workflowStatus(newestFirst, analyses),
    合规等级: hits.length > 0 ? labelOf(complianceLevelLabels, hits[0].level, "绿") : "绿",
    项目集: collectionName !== "" ? collectionName : str(asset.collectionId),
    作品标题: cutUtf16(title, 500),
    博主昵称: cutUtf16(str(asset.authorName), 120),
    作品链接: str(asset.url),
    点赞数: count(metrics.likes),
    收藏数: count(metrics.collects),
    评论数: count(metrics.comments),
    分享数: count(metrics.shares),
    藏赞比: percent(metrics.collectToLikeRatio),
    作品正文: cutUtf16(str(asset.descText), TEXT_CUT),
    原话题标签: hashtagLine(asset.tags),
    "原始逐字稿/OCR": cutUtf16(transcriptPart, TEXT_CUT),
    AI精修与二创稿: cutUtf16(creationPart, TEXT_CUT),
    爆款拆解与合规结论: cutUtf16(analysisPart, TEXT_CUT),
    采集时间: str(asset.createdAt),
  };

  const commentTitle = cutUtf16(title, 300);
  const comments = (input.comments ?? []).slice(0, MAX_COMMENTS).map(
    (c): FeishuCommentItem => ({
      syncKey: "comment:" + key + ":" + c.id,
      fields: {
        作品唯一键: key,
        作品标题: commentTitle,
        评论级别: "一级评论",
        评论人昵称: cutUtf16(str(c.authorName) !== "" ? str(c.authorName) : "匿名用户", 120),
        评论内容: cutUtf16(str(c.content), 2000),
        点赞数: Math.max(0, count(c.likes)),
        回复数: 0,
        采集时间: str(c.createdAt) !== "" ? str(c.createdAt) : str(asset.updatedAt),
      },
    }),
  );
  return { syncKey: key, assetFields, comments };
}

// ---------------------------------------------------------------- links

export interface FeishuLinkTarget {
  baseToken: string;
  tableId?: string;
}

const BARE_TOKEN = /^[A-Za-z0-9]{10,64}$/;
const TOKEN_IN_PATH = /\/(?:base|wiki)\/([A-Za-z0-9]{10,})/;
const TABLE_ID = /^tbl[A-Za-z0-9]{6,64}$/;

/** The Base token, and the table id when there is one, of a pasted Feishu link or bare token. */
export function parseFeishuLink(
  pasted: string,
  domains: readonly string[] = shared.feishu.webDomains,
): FeishuLinkTarget | null {
  const text = String(pasted ?? "").trim();
  if (text === "") return null;
  if (BARE_TOKEN.test(text)) return { baseToken: text };
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  // The parser already drops the scheme's default port.
  if (url.protocol !== "https:" || url.username !== "" || url.password !== "" || url.port !== "") return null;
  if (!isHostWithin(url.hostname, domains)) return null;
  const m = TOKEN_IN_PATH.exec(url.pathname);
  if (!m) return null;
  const baseToken = m[1].slice(0, 64);
  const table = url.searchParams.get("table");
  return table !== null && TABLE_ID.test(table) ? { baseToken, tableId: table } : { baseToken };
}

// ---------------------------------------------------------------- summary

/** A Base and its asset table are bound. */
export function isBound(summary: FeishuSummary | undefined): boolean {
  return Boolean(summary?.baseToken && summary.assetTableId);
}

/** Auto-sync as stored: the core keeps it off until a table is bound. */
export function autoSyncStored(summary: FeishuSummary | undefined): boolean {
  return isBound(summary) && summary?.autoSync === true;
}

// ---------------------------------------------------------------- authors

export interface BenchmarkAuthor {
  key: string;
  platform: string;
  authorId: string | null;
  authorName: string;
  totalWorks: number;
  recent7dWorks: number;
  avgLikes: number | null;
  viralRate: number;
  latestAt: string;
  profileUrl: string | null;
  assetIds: string[];
}

const WEEK_MS = 604_800_000;
const PROFILE_AUTHOR_ID = /^[A-Za-z0-9_-]{3,128}$/;

/** The public profile page of an author, for the platforms that have one. */
export function authorProfileUrl(platform: string, authorId: string | null): string | null {
  if (authorId === null || !PROFILE_AUTHOR_ID.test(authorId)) return null;
  if (platform === "douyin") return shared.platforms.douyin.webOrigin + "/user/" + authorId;
  if (platform === "xiaohongshu") return shared.platforms.xiaohongshu.webOrigin + "/user/profile/" + authorId;
  return null;
}

function trimmed(value: string | null | undefined): string {
  return str(value).trim();
}

function buildAuthor(key: string, group: readonly AssetDocument[], referenceMs: number): BenchmarkAuthor {
  // Latest first, comparing the stored time stamps as texts.
  const works = [...group].sort((a, b) => {
    const x = str(a.updatedAt);
    const y = str(b.updatedAt);
    return x < y ? 1 : x > y ? -1 : 0;
  });
  const authorId = works.map((w) => trimmed(w.authorId)).find((id) => id !== "") ?? null;
  const authorName = works.map((w) => trimmed(w.authorName)).find((n) => n !== "") ?? authorId ?? "未知博主";
  const since = referenceMs - WEEK_MS;
  const recent7dWorks = works.filter((w) => {
    const at = Date.parse(str(w.createdAt) !== "" ? str(w.createdAt) : str(w.updatedAt));
    return Number.isFinite(at) && at >= since;
  }).length;
  const likes = works
    .map((w) => w.metrics?.likes)
    .filter((n): n is number => typeof n === "number" && Number.isFinite(n));
  const avgLikes = likes.length > 0 ? Math.round(likes.reduce((a, b) => a + b, 0) / likes.length) : null;
  const viral = works.filter(
    (w) => (w.metrics?.likeToFansRatio ?? 0) >= 3 || (w.metrics?.collectToLikeRatio ?? 0) >= 0.5,
  ).length;
  const platform = works[0].platform;
  return {
    key,
    platform,
    authorId,
    authorName,
    totalWorks: works.length,
    recent7dWorks,
    avgLikes,
    viralRate: viral / works.length,
    latestAt: str(works[0].updatedAt),
    profileUrl: authorProfileUrl(platform, authorId),
    assetIds: works.map((w) => w.id),
  };
}

/** The library's works grouped by author, most active authors first. */
export function aggregateBenchmarkAuthors(
  assets: readonly AssetDocument[],
  referenceMs: number = Date.now(),
): BenchmarkAuthor[] {
  const groups = new Map<string, AssetDocument[]>();
  for (const asset of assets) {
    if (asset.platform === "local") continue;
    const id = trimmed(asset.authorId);
    const name = trimmed(asset.authorName);
    if (id === "" && name === "") continue;
    const key = asset.platform + ":" + (id !== "" ? id : name);
    const group = groups.get(key);
    if (group) group.push(asset);
    else groups.set(key, [asset]);
  }
  const authors = [...groups].map(([key, group]) => buildAuthor(key, group, referenceMs));
  return authors.sort(
    (a, b) =>
      b.recent7dWorks - a.recent7dWorks ||
      b.totalWorks - a.totalWorks ||
      (a.latestAt < b.latestAt ? 1 : a.latestAt > b.latestAt ? -1 : 0),
  );
}
