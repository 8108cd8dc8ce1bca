// Turns one pending capture into the asset documents and comments that op
// `applyCapture` stores, with the health figures by which the core judges the
// active rules. Everything platform-specific that changes comes from the
// rules; the envelope, the payload and the markup are outside input.
import { labelOf, platformLabels } from "../core/labels";
import type {
  AssetInput,
  CaptureEnvelope,
  CaptureParseResult,
  CapturedComment,
  CommentParseResult,
  CaptureScene,
  DomCard,
  ManifestInput,
  ParsedCapture,
  ParsedLayer,
  PlatformRulesInput,
  ResolvedFields,
} from "./types";
import {
  checkXsecSource,
  checkXsecToken,
  collectMediaCandidates,
  collectVideoCandidates,
  firstPresent,
  firstValue,
  idTextOf,
  isObject,
  isSet,
  ownValue,
  parseCount,
  parseMediaUrl,
  readMetrics,
  readPath,
  splitMedia,
  stripTopicMarks,
  textOf,
  toIsoTime,
  withXsecParams,
  workIdFromUrl,
} from "./readers";
import { douyinWebOrigin, xiaohongshuWebOrigin } from "./settings";

export const invalidSourceMessage = "无效采集来源";
const anonymousAuthor = "匿名用户";
const maxDomComments = 50;

const L1 = "L1_PASSIVE_INTERCEPT";
const L2 = "L2_DOM_FALLBACK";
const acceptedScenes: ReadonlySet<string> = new Set<CaptureScene>(["creator", "search", "single", "like", "collection"]);

const sceneLabels: Record<string, string> = {
  creator: "作者主页",
  search: "搜索",
  single: "单篇作品",
  like: "喜欢",
  collection: "收藏",
};

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

/** A lone surrogate cannot be percent-encoded or stored as UTF-8: such an id is no id. */
function wellFormed(value: string): string {
  for (let i = 0; i < value.length; i += 1) {
    const unit = value.charCodeAt(i);
    if (unit < 0xd800 || unit > 0xdfff) continue;
    const next = value.charCodeAt(i + 1);
    if (unit > 0xdbff || !(next >= 0xdc00 && next <= 0xdfff)) return "";
    i += 1;
  }
  return value;
}

function workIdOf(item: unknown, rules: PlatformRulesInput): string {
  return wellFormed(idTextOf(firstValue(item, ownValue(rules.fieldPaths, "workId"))));
}

function requireList(value: unknown, name: string): string[] {
  if (!Array.isArray(value) || !value.every((entry) => typeof entry === "string")) {
    throw new Error("Rules lack " + name);
  }
  return value;
}

/**
 * The list of works in an intercepted answer: the first list at the rules'
 * paths in which some item has a work id, else the first non-empty list
 * found, else one missing item (which counts as empty).
 */
export function findItemList(payload: unknown, rules: PlatformRulesInput): unknown[] {
  let fallback: unknown[] | undefined;
  const listPaths = Array.isArray(rules.listPaths) ? rules.listPaths : [];
  for (const path of listPaths) {
    const value = readPath(payload, path);
    let candidates: unknown[];
    if (Array.isArray(value)) {
      candidates = value;
    } else if (isObject(value)) {
      // One work, or a map of works keyed by id.
      candidates = firstValue(value, ownValue(rules.fieldPaths, "workId")) !== undefined ? [value] : Object.values(value);
    } else {
      continue;
    }
    if (candidates.some((item) => workIdOf(item, rules) !== "")) return candidates;
    if (fallback === undefined || fallback.length === 0) fallback = candidates;
  }
  return fallback ?? [undefined];
}

function firstMatch(card: Element, selectors: string[]): Element | null {
  for (const selector of selectors) {
    const match = card.querySelector(selector);
    if (match) return match;
  }
  return null;
}

/**
 * Reads the work cards of parsed page markup. A selector the engine rejects
 * throws, which fails the capture as a rules fault.
 */
export function readDomCards(root: ParentNode, rules: PlatformRulesInput): DomCard[] {
  const fallback = rules.l2DomFallback;
  if (!isObject(fallback)) throw new Error("Rules lack l2DomFallback");
  const cardSelectors = requireList(fallback.cardSelectors, "cardSelectors");
  const linkSelectors = requireList(fallback.linkSelectors, "linkSelectors");
  const titleSelectors = requireList(fallback.titleSelectors, "titleSelectors");
  const imageSelectors = requireList(fallback.imageSelectors, "imageSelectors");
  return Array.from(root.querySelectorAll(cardSelectors.join(",")), (card) => {
    const titleElement = firstMatch(card, titleSelectors);
    const titleText = titleElement?.textContent?.trim() ?? "";
    return {
      href: firstMatch(card, linkSelectors)?.getAttribute("href") ?? "",
      title: titleText || titleElement?.getAttribute("alt") || titleElement?.getAttribute("title") || "",
      image: firstMatch(card, imageSelectors)?.getAttribute("src") ?? "",
      text: card.textContent?.trim() ?? "",
    };
  });
}

/** The record of one card; empty unless its link is a work page on the platform's hosts. */
export function readDomCard(card: unknown, envelope: CaptureEnvelope, rules: PlatformRulesInput): ResolvedFields {
  if (!isObject(card)) return {};
  const pageUrl = text(envelope.pageUrl);
  const link = parseMediaUrl(card.href, pageUrl);
  const hosts: unknown[] = Array.isArray(rules.hosts) ? rules.hosts : [];
  if (!link || !hosts.includes(link.hostname)) return {};
  const { workId, canonicalUrl } = workIdFromUrl(link, envelope.platform);
  const record: ResolvedFields = {};
  for (const key of ["likes", "collects", "comments", "shares"]) {
    if (Object.prototype.hasOwnProperty.call(card, key)) record[key] = card[key];
  }
  record.workId = workId;
  record.title = card.title;
  record.authorName = textOf(card.authorName);
  record.descText = card.text;
  record.coverUrl = parseMediaUrl(card.image, pageUrl)?.href;
  if (link.pathname.startsWith("/note/")) record.contentType = "image_note";
  record.url = canonicalUrl;
  return record;
}

function resolveFields(item: unknown, fieldPaths: Record<string, unknown>): ResolvedFields {
  // No prototype: a rules key such as "__proto__" stays an ordinary key.
  const fields: ResolvedFields = Object.create(null);
  for (const key of Object.keys(fieldPaths)) fields[key] = firstValue(item, fieldPaths[key]);
  return fields;
}

const nonWorkKeys = ["cell_room", "room_data", "room_id", "banner_info", "card_unique_name", "sub_cards", "user_list"];

/** Douyin feeds mix live rooms, banners and user lists in with the works. */
function isDouyinNonWorkCell(item: unknown): boolean {
  if (!isObject(item)) return false;
  if (isSet(ownValue(item, "aweme_info")) || isSet(ownValue(item, "aweme")) || isSet(ownValue(item, "aweme_id"))) return false;
  const type = ownValue(item, "type");
  return (typeof type === "number" && type !== 1) || nonWorkKeys.some((key) => isSet(ownValue(item, key)));
}

function tagsOf(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return value.map((tag) => textOf(isObject(tag) ? ownValue(tag, "name") : tag)).filter((tag) => tag !== "");
}

/** A work link from the payload, kept only when it is an https page of the platform. */
function platformPageUrl(value: unknown, hosts: unknown[]): string {
  const url = parseMediaUrl(value);
  return url && url.protocol === "https:" && hosts.includes(url.hostname) ? url.href : "";
}

function canonicalWorkUrl(platform: string, workId: string, imageNote: boolean): string {
  const id = encodeURIComponent(workId);
  if (platform === "douyin") return douyinWebOrigin + (imageNote ? "/note/" : "/video/") + id;
  if (platform === "xiaohongshu") return xiaohongshuWebOrigin + "/explore/" + id;
  return "";
}

function parseHtml(html: string): Document {
  // An inert document: no script runs, nothing is fetched, nothing reaches the live page.
  return new DOMParser().parseFromString(html, "text/html");
}

function randomId(): string {
  return globalThis.crypto.randomUUID();
}

/**
 * Parses the works of one capture. Fails with "无效采集来源" when the
 * envelope does not fit the rules, and with another error when the rules or
 * the markup cannot be read.
 */
export function parseCapture(envelope: CaptureEnvelope, manifest: ManifestInput, collectionId: string): CaptureParseResult {
  const platform = text(envelope.platform);
  const scene = text(envelope.scene);
  const layer = text(envelope.captureLayer);
  const platforms = isObject(manifest) ? ownValue(manifest, "platforms") : undefined;
  const rules = ownValue(platforms, platform);
  const page = parseMediaUrl(envelope.pageUrl);
  const invalid = () => new Error(invalidSourceMessage);
  if (envelope.protocolVersion !== 1 || !isObject(rules) || rules.enabled !== true || !page) throw invalid();
  const platformRules: PlatformRulesInput = rules;
  const hosts: unknown[] = requireList(platformRules.hosts, "hosts");
  if (!hosts.includes(page.hostname) || !acceptedScenes.has(scene) || (layer !== L1 && layer !== L2)) throw invalid();
  const sourceScene = scene as CaptureScene;
  const captureLayer: ParsedLayer = layer;

  const raw = envelope.rawPayload;
  let items: unknown[];
  let fieldPaths: Record<string, unknown> = {};
  if (layer === L1) {
    if (!isObject(platformRules.fieldPaths)) throw new Error("Rules lack fieldPaths");
    fieldPaths = platformRules.fieldPaths;
    items = findItemList(raw, platformRules);
    const pageId = workIdFromUrl(page, platform).workId;
    if (scene === "single" && pageId && items.some((item) => workIdOf(item, platformRules) !== "")) {
      items = items.filter((item) => workIdOf(item, platformRules) === pageId);
    }
  } else if (isObject(raw) && typeof raw.html === "string") {
    items = readDomCards(parseHtml(raw.html), platformRules);
  } else if (Array.isArray(raw)) {
    items = raw;
  } else if (isObject(raw) && Array.isArray(raw.cards)) {
    items = raw.cards;
  } else {
    items = [undefined];
  }

  const pageWorkId = workIdFromUrl(page, platform).workId ?? "";
  const skipNonWorkCells = layer === L1 && platform === "douyin";
  let pageToken = "";
  let pageSource = "";
  if (platform === "xiaohongshu" && scene === "single") {
    pageToken = checkXsecToken(page.searchParams.get("xsec_token"));
    if (pageToken !== "") pageSource = checkXsecSource(page.searchParams.get("xsec_source"));
  }
  const capturedAt = text(envelope.capturedAt);
  const seen = new Set<string>();
  const assets: AssetInput[] = [];
  let empty = 0;
  let skipped = 0;

  for (const item of items) {
    if (skipNonWorkCells && isDouyinNonWorkCell(item)) {
      skipped += 1;
      continue;
    }
    const fields = layer === L2 ? readDomCard(item, envelope, platformRules) : resolveFields(item, fieldPaths);
    const workId = wellFormed(idTextOf(fields.workId));
    const descText = stripTopicMarks(textOf(fields.descText));
    const title = stripTopicMarks(textOf(fields.title)) || descText;
    if (workId === "" || title === "") empty += 1;
    if (workId === "" || seen.has(workId)) continue;
    seen.add(workId);

    const media = splitMedia(fields, layer === L1 ? collectVideoCandidates(item, fieldPaths.videoCandidates) : []);
    let url = platformPageUrl(fields.url, hosts) || canonicalWorkUrl(platform, workId, media.isImageNote);
    if (platform === "xiaohongshu" && !url.includes("xsec_token=")) {
      const ownPage = workId === pageWorkId;
      const token = checkXsecToken(fields.xsecToken) || (ownPage ? pageToken : "");
      if (token !== "") {
        const withToken = withXsecParams(url, token, ownPage ? pageSource : "");
        if (withToken === null) throw new Error("Work URL is not absolute");
        url = withToken;
      }
    }

    const covers =
      layer === L2
        ? collectMediaCandidates(fields.coverUrl, false)
        : (Array.isArray(fieldPaths.coverUrl) ? fieldPaths.coverUrl : []).flatMap((path) =>
            collectMediaCandidates(readPath(item, path), false),
          );
    covers.push(...media.images);
    const authorId = idTextOf(fields.authorId);
    const authorName = textOf(fields.authorName);

    assets.push({
      id: randomId(),
      collectionId,
      platform,
      workId,
      isPublicWork: true,
      contentType: media.isImageNote ? "image_note" : "video",
      sourceScene,
      captureLayer,
      url,
      authorId: authorId || null,
      authorName: authorName || null,
      title,
      descText,
      tags: tagsOf(fields.tags),
      coverUrl: covers.find((candidate) => candidate.url.startsWith("https://"))?.url ?? null,
      publishedAt: toIsoTime(fields.publishedAt),
      durationMs: parseCount(fields.durationMs),
      metrics: readMetrics(fields),
      mediaCandidates: media.mediaCandidates,
      contentHash: null,
      mediaLocalPath: null,
      audioLocalPath: null,
      errorCode: null,
      errorMessage: null,
      status: "queued",
      createdAt: capturedAt,
      updatedAt: capturedAt,
    });
  }

  const total = items.length - skipped;
  return { assets, total, emptyRate: total > 0 ? empty / total : 0 };
}

/** Comments of a comment capture; never fails. */
export function parseComments(envelope: CaptureEnvelope): CommentParseResult {
  const notRecognized: CommentParseResult = { recognized: false, comments: [] };
  const raw: unknown = isObject(envelope) ? envelope.rawPayload : undefined;
  if (!isObject(raw)) return notRecognized;
  const pageWorkId = workIdFromUrl(parseMediaUrl(envelope.pageUrl), envelope.platform).workId ?? "";
  const seen = new Set<string>();
  const comments: CapturedComment[] = [];

  if (envelope.captureLayer === L2) {
    const domComments = ownValue(raw, "domComments");
    if (!Array.isArray(domComments)) return notRecognized;
    for (const entry of domComments.slice(0, maxDomComments)) {
      if (!isObject(entry)) continue;
      const id = idTextOf(ownValue(entry, "id"));
      const content = stripTopicMarks(textOf(ownValue(entry, "content")));
      const workId = idTextOf(ownValue(entry, "workId")) || pageWorkId;
      if (id === "" || content === "" || workId === "" || seen.has(id)) continue;
      seen.add(id);
      comments.push({
        id,
        workId,
        authorName: textOf(ownValue(entry, "authorName")) || anonymousAuthor,
        content,
        likes: parseCount(ownValue(entry, "likes")) ?? 0,
        createdAt: toIsoTime(ownValue(entry, "createdAt")),
      });
    }
    return { recognized: true, comments };
  }
  if (envelope.captureLayer !== L1) return notRecognized;

  // Depth-first, each comment before its replies; an explicit stack keeps a
  // deeply nested reply chain from exhausting the call stack.
  const addAll = (nodes: unknown[], parentWorkId: string) => {
    const stack = nodes.map((node) => ({ node, parentWorkId })).reverse();
    for (let next = stack.pop(); next !== undefined; next = stack.pop()) {
      const { node } = next;
      if (!isObject(node)) continue;
      const id = idTextOf(firstPresent(node, ["id", "cid"]));
      const content = stripTopicMarks(textOf(firstPresent(node, ["content", "text"])));
      const workId = idTextOf(firstPresent(node, ["note_id", "noteId", "aweme_id", "awemeId"])) || next.parentWorkId || pageWorkId;
      if (id === "" || content === "" || workId === "" || seen.has(id)) continue;
      seen.add(id);
      const userKey = ["user_info", "userInfo", "user"].find((key) => isObject(ownValue(node, key)));
      const user = userKey === undefined ? {} : ownValue(node, userKey);
      comments.push({
        id,
        workId,
        authorName: textOf(firstPresent(user, ["nickname", "nick_name"])) || anonymousAuthor,
        content,
        likes: parseCount(firstPresent(node, ["like_count", "likeCount", "digg_count"])) ?? 0,
        createdAt: toIsoTime(firstPresent(node, ["create_time", "createTime"])),
      });
      const replies = firstPresent(node, ["sub_comments", "subComments", "reply_comment"]);
      if (Array.isArray(replies)) {
        for (let i = replies.length - 1; i >= 0; i -= 1) stack.push({ node: replies[i], parentWorkId: workId });
      }
    }
  };

  const ownComments = (value: unknown) =>
    isObject(value) && Object.prototype.hasOwnProperty.call(value, "comments") && (value.comments === null || Array.isArray(value.comments));

  if (ownComments(raw)) {
    addAll((raw.comments as unknown[] | null) ?? [], "");
    return { recognized: true, comments };
  }
  const data = ownValue(raw, "data");
  if (isObject(data) && ownComments(data)) {
    addAll((data.comments as unknown[] | null) ?? [], idTextOf(firstPresent(data, ["note_id", "noteId"])));
    return { recognized: true, comments };
  }
  const detailMap = ownValue(ownValue(raw, "note"), "noteDetailMap");
  if (isObject(ownValue(raw, "note")) && isObject(detailMap)) {
    // A note page carries its works and their comments together: the works
    // are parsed as well, so the capture is not reported as recognized.
    for (const [key, value] of Object.entries(detailMap)) {
      const list = ownValue(ownValue(value, "comments"), "list");
      if (isObject(value) && isObject(ownValue(value, "comments")) && Array.isArray(list)) addAll(list, key);
    }
    return { recognized: false, comments };
  }
  return notRecognized;
}

/**
 * The arguments of `applyCapture` for one pending capture. Never fails: an
 * envelope that does not fit the rules counts as an empty capture (it says
 * nothing about the rules), any other failure as a wholly empty one.
 */
export function buildParsedCapture(captureId: string, envelope: CaptureEnvelope, manifest: ManifestInput): ParsedCapture {
  const ruleVersion = isObject(manifest) && typeof manifest.ruleVersion === "string" ? manifest.ruleVersion : "";
  const env = (isObject(envelope) ? envelope : {}) as CaptureEnvelope;
  const commentResult = parseComments(env);
  const platform = text(env.platform);
  const scene = text(env.scene);
  const base = platform + "-" + scene;
  let result: CaptureParseResult = { assets: [], total: 0, emptyRate: 0 };
  if (!commentResult.recognized) {
    try {
      result = parseCapture(env, manifest, base);
    } catch (error) {
      const invalidSource = error instanceof Error && error.message === invalidSourceMessage;
      result = { assets: [], total: 0, emptyRate: invalidSource ? 0 : 1 };
    }
  }
  const platformLabel = labelOf(platformLabels, platform);
  const assets = result.assets.map((asset) => {
    const creator = scene === "creator";
    return {
      ...asset,
      collectionId: creator ? base + "-" + (asset.authorId || asset.authorName || base) : base,
      collectionName: platformLabel + " · " + (creator && asset.authorName ? asset.authorName : labelOf(sceneLabels, scene)),
    };
  });
  return {
    id: captureId,
    assets,
    comments: commentResult.comments,
    emptyRate: result.emptyRate,
    total: result.total,
    ruleVersion,
  };
}
