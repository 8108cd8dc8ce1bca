// Small readers for single values of platform payloads. The payloads are
// outside input of shapes we do not control, so no reader throws: a value that
// cannot be read gives null, the empty text or nothing (undefined).
import { isHostWithin } from "../core/hosts";
import type { Codec, MediaCandidate, Metrics, ResolvedFields, WorkLink } from "./types";
import { mediaHostSuffixes, xiaohongshuVideoOrigin } from "./settings";

type JsonObject = Record<string, unknown>;

export function isObject(value: unknown): value is JsonObject {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The value of an own key, never one inherited from a prototype. */
export function ownValue(value: unknown, key: string): unknown {
  if (typeof value !== "object" || value === null) return undefined;
  return Object.prototype.hasOwnProperty.call(value, key) ? (value as JsonObject)[key] : undefined;
}

/** Present and not null, false, 0, NaN or the empty text (objects and arrays always count). */
export function isSet(value: unknown): boolean {
  return value !== undefined && value !== null && value !== false && value !== "" && !(typeof value === "number" && (value === 0 || Number.isNaN(value)));
}

/** The first of the keys whose own value is present and not null. */
export function firstPresent(value: unknown, keys: readonly string[]): unknown {
  for (const key of keys) {
    const found = ownValue(value, key);
    if (found !== undefined && found !== null) return found;
  }
  return undefined;
}

const forbiddenSegments = new Set(["__proto__", "prototype", "constructor"]);
const arrayIndex = /^(?:0|[1-9][0-9]*)$/;

/** Follows a dotted path through objects and arrays; undefined when any step is missing. */
export function readPath(value: unknown, path: unknown): unknown {
  if (typeof path !== "string") return undefined;
  let current = value;
  for (const segment of path.split(".")) {
    if (segment === "" || forbiddenSegments.has(segment)) return undefined;
    if (Array.isArray(current)) {
      if (!arrayIndex.test(segment) || Number(segment) >= current.length) return undefined;
      current = current[Number(segment)];
    } else if (isObject(current)) {
      if (!Object.prototype.hasOwnProperty.call(current, segment)) return undefined;
      current = current[segment];
    } else {
      return undefined;
    }
  }
  return current;
}

/** The value of the first path that holds something; 0 and false count as found. */
export function firstValue(value: unknown, paths: unknown): unknown {
  if (!Array.isArray(paths)) return undefined;
  for (const path of paths) {
    const found = readPath(value, path);
    if (found === undefined || found === null || found === "") continue;
    if (Array.isArray(found) && found.length === 0) continue;
    return found;
  }
  return undefined;
}

export function textOf(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}

export function idTextOf(value: unknown): string {
  const text = textOf(value);
  if (text !== "") return text;
  return typeof value === "number" && Number.isSafeInteger(value) ? String(value) : "";
}

const countPattern = /^([0-9]+(?:\.[0-9]+)?)\s*([万亿wWkK]?)\+?$/;
const countUnits: Record<string, number> = { "": 1, 万: 1e4, w: 1e4, W: 1e4, 亿: 1e8, k: 1e3, K: 1e3 };

/** A platform count: a whole number, or a text such as "1.2万", "10w+" or "1,234". */
export function parseCount(value: unknown): number | null {
  if (typeof value === "number") return Number.isSafeInteger(value) && value >= 0 ? value + 0 : null;
  const match = countPattern.exec(textOf(value).replace(/,/g, ""));
  if (!match) return null;
  // Math.round rounds halves upward, which is what a count text means.
  const count = Math.round(Number(match[1]) * countUnits[match[2]]);
  return Number.isSafeInteger(count) ? count : null;
}

export function readMetrics(fields: ResolvedFields): Metrics {
  const likes = parseCount(fields.likes);
  const authorFans = parseCount(fields.authorFans);
  const collects = parseCount(fields.collects);
  return {
    likes,
    authorFans,
    collects,
    comments: parseCount(fields.comments),
    shares: parseCount(fields.shares),
    likeToFansRatio: likes !== null && authorFans !== null && authorFans !== 0 ? likes / authorFans : null,
    collectToLikeRatio: collects !== null && likes !== null && likes !== 0 ? collects / likes : null,
  };
}

const secondsBelow = 100_000_000_000;
const maxTimeMs = 8_640_000_000_000_000;

/**
 * A platform time (epoch seconds or milliseconds, or a date text) as an ISO
 * 8601 UTC text with milliseconds. Date texts without an offset are read in
 * local time, as the web platform's date parser does.
 */
export function toIsoTime(value: unknown): string | null {
  if (value === undefined || value === null || value === "") return null;
  if (typeof value !== "string" && typeof value !== "number" && typeof value !== "boolean") return null;
  const numeric = Number(value);
  let ms: number;
  if (Number.isFinite(numeric)) {
    ms = numeric < secondsBelow ? numeric * 1000 : numeric;
  } else {
    ms = Date.parse(String(value));
  }
  if (!Number.isFinite(ms) || Math.abs(ms) > maxTimeMs) return null;
  return new Date(ms).toISOString();
}

const topicMark = /#([^#[]+)\[话题\]#/g;

/** Rewrites Xiaohongshu topic marks ("#name[话题]#") to "#name" and trims. */
export function stripTopicMarks(text: unknown): string {
  return typeof text === "string" ? text.replace(topicMark, "#$1").trim() : "";
}

/**
 * An http(s) URL without credentials, relative to the base when one is given.
 * Plain http on a platform media host is upgraded to https.
 */
export function parseMediaUrl(value: unknown, base?: string | URL): URL | null {
  const text = textOf(value);
  if (text === "") return null;
  let url: URL;
  try {
    url = base === undefined ? new URL(text) : new URL(text, base);
  } catch {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  if (url.username !== "" || url.password !== "") return null;
  if (url.protocol === "http:" && url.port === "" && isHostWithin(url.hostname, mediaHostSuffixes)) url.protocol = "https:";
  return url;
}

export function codecOf(value: unknown): Codec | undefined {
  const text = textOf(value).toLowerCase();
  if (text.includes("av1") || text.includes("av01")) return "av1";
  if (["265", "hevc", "hvc1", "hev1"].some((mark) => text.includes(mark))) return "h265";
  if (text.includes("264") || text.includes("avc")) return "h264";
  return undefined;
}

const candidateUrlKeys = [
  "url", "url_list", "master_url", "masterUrl", "backup_urls", "backupUrls", "play_addr", "stream_url",
  "streamUrl", "url_default", "urlDefault", "url_pre", "info_list", "infoList", "urlPre", "h264", "h265", "av1",
] as const;
const sizeKeys = [
  ["width", "width"], ["height", "height"], ["bit_rate", "bitrate"], ["video_bitrate", "bitrate"], ["avg_bitrate", "bitrate"],
] as const;
const codecKeys = ["video_codec", "vcodec", "codec"] as const;
const maxWalkDepth = 8;

type Inherited = Omit<MediaCandidate, "index" | "url">;

/**
 * Walks a payload value for media URLs. Only the known URL keys are followed
 * and the walk stops below depth 8, so a deep payload cannot make it run long.
 * Sizes and codecs found on the way are inherited by the URLs below them; the
 * outermost value wins.
 */
export function collectMediaCandidates(value: unknown, indexPerElement: boolean, codec?: Codec): MediaCandidate[] {
  const found: MediaCandidate[] = [];
  const seen = new Set<string>();
  const visit = (node: unknown, index: number, inherited: Inherited, depth: number): void => {
    if (depth > maxWalkDepth) return;
    const url = parseMediaUrl(node);
    if (url) {
      const key = index + " " + url.href;
      if (!seen.has(key)) {
        seen.add(key);
        found.push({ index, url: url.href, ...inherited });
      }
    } else if (Array.isArray(node)) {
      for (const element of node) visit(element, index, inherited, depth + 1);
    } else if (isObject(node)) {
      const record: Inherited = { ...inherited };
      for (const [key, field] of sizeKeys) {
        const count = parseCount(ownValue(node, key));
        if (count === null) continue;
        if (field === "bitrate") {
          if (count > 0 && record.bitrate === undefined) record.bitrate = count;
        } else if (record[field] === undefined) {
          record[field] = count;
        }
      }
      const h265Flag = ownValue(node, "is_h265");
      const nodeCodec = h265Flag === 1 || h265Flag === true ? "h265" : codecOf(firstPresent(node, codecKeys));
      if (nodeCodec) record.codec = nodeCodec;
      for (const key of candidateUrlKeys) {
        if (Object.prototype.hasOwnProperty.call(node, key)) visit(node[key], index, record, depth + 1);
      }
    }
  };
  const top = Array.isArray(value) ? value : [value];
  const start: Inherited = codec ? { codec } : {};
  top.forEach((element, position) => visit(element, indexPerElement ? position : 0, start, 0));
  return found;
}

const originVideoKeyPaths = [
  "note.video.consumer.originVideoKey",
  "video.consumer.originVideoKey",
  "note_card.video.consumer.originVideoKey",
  "note.video.consumer.origin_video_key",
  "video.consumer.origin_video_key",
  "note_card.video.consumer.origin_video_key",
];
const originVideoKeyPattern = /^[A-Za-z0-9][A-Za-z0-9/._-]{3,255}$/;

function pathCodec(path: string): Codec | undefined {
  for (const codec of ["h264", "h265", "av1"] as const) if (path.endsWith("." + codec)) return codec;
  if (path.includes("play_addr_h264")) return "h264";
  if (path.includes("play_addr_265")) return "h265";
  return undefined;
}

/**
 * Every video location of an intercepted item over the rules' paths; when
 * there is none, the stream named by the item's origin video key.
 */
export function collectVideoCandidates(item: unknown, paths: unknown): MediaCandidate[] {
  const found: MediaCandidate[] = [];
  const seenUrls = new Set<string>();
  for (const path of Array.isArray(paths) ? paths : []) {
    if (typeof path !== "string") continue;
    const walked = collectMediaCandidates(readPath(item, path), false, pathCodec(path));
    for (const candidate of walked) if (!seenUrls.has(candidate.url)) found.push(candidate);
    for (const candidate of walked) seenUrls.add(candidate.url);
  }
  if (found.length > 0) return found;
  const key = textOf(firstValue(item, originVideoKeyPaths)).replace(/^\/+/, "");
  if (!originVideoKeyPattern.test(key) || key.includes("..")) return [];
  const url = parseMediaUrl(xiaohongshuVideoOrigin + "/" + key);
  return url ? [{ index: 0, url: url.href }] : [];
}

export interface SplitMedia {
  isImageNote: boolean;
  images: MediaCandidate[];
  videos: MediaCandidate[];
  /** The images for an image note, else the videos. */
  mediaCandidates: MediaCandidate[];
}

const imageNoteTypes = new Set(["image_note", "normal", "image"]);

/** Decides between image note and video; the images also serve as cover candidates. */
export function splitMedia(fields: ResolvedFields, videoCandidates?: MediaCandidate[]): SplitMedia {
  const images = collectMediaCandidates(fields.imageCandidates, true);
  const videos = videoCandidates ?? collectMediaCandidates(fields.videoCandidates, false);
  const type = textOf(fields.contentType);
  const isImageNote = imageNoteTypes.has(type) || (type !== "video" && images.length > 0 && videos.length === 0);
  return { isImageNote, images, videos, mediaCandidates: isImageNote ? images : videos };
}

const douyinWorkPath = /^\/(?:video|note)\/([A-Za-z0-9_-]+)\/?$/;
const xiaohongshuWorkPath = /^\/(?:explore|discovery\/item|search_result)\/([A-Za-z0-9_-]+)\/?$/;

/** The work id a page link names, and the work's canonical link when the path names it. */
export function workIdFromUrl(url: URL | null | undefined, platform: unknown): WorkLink {
  if (!(url instanceof URL)) return {};
  let pathId: string | undefined;
  let workId: string | undefined;
  if (platform === "douyin") {
    pathId = douyinWorkPath.exec(url.pathname)?.[1];
    const modalId = url.searchParams.get("modal_id");
    workId = modalId !== null && /^[0-9]+$/.test(modalId) ? modalId : pathId;
  } else if (platform === "xiaohongshu") {
    pathId = xiaohongshuWorkPath.exec(url.pathname)?.[1];
    workId = pathId;
  } else {
    return {};
  }
  const link: WorkLink = {};
  if (workId !== undefined) link.workId = workId;
  if (pathId !== undefined && pathId === workId) {
    let canonical = url.origin + url.pathname;
    if (platform === "xiaohongshu") {
      const token = checkXsecToken(url.searchParams.get("xsec_token"));
      if (token !== "") canonical = withXsecParams(canonical, token, checkXsecSource(url.searchParams.get("xsec_source"))) ?? canonical;
    }
    link.canonicalUrl = canonical;
  }
  return link;
}

/**
 * Sets Xiaohongshu's access parameters on a work link. Null when the link is
 * not an absolute URL.
 */
export function withXsecParams(url: string, token: string, source: string): string | null {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  parsed.searchParams.set("xsec_token", token);
  if (source !== "") parsed.searchParams.set("xsec_source", source);
  return parsed.href;
}

const xsecTokenPattern = /^[A-Za-z0-9_+/=-]{8,256}$/;
const xsecSourcePattern = /^[A-Za-z0-9_-]{1,64}$/;

export function checkXsecToken(value: unknown): string {
  const text = textOf(value);
  return xsecTokenPattern.test(text) ? text : "";
}

export function checkXsecSource(value: unknown): string {
  const text = textOf(value);
  return xsecSourcePattern.test(text) ? text : "";
}
