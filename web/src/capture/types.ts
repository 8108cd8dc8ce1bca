// Shapes the capture parser reads and writes. The envelope and the rules come
// from outside (the browser extension and the rules feed, through the core's
// snapshot), so the parser checks every value it reads at run time; these
// types describe the documented shapes, not a guarantee.

export type CaptureLayer = "L1_PASSIVE_INTERCEPT" | "L2_DOM_FALLBACK" | "L3_LOCAL_IMPORT";
/** The scenes and layers a capture may carry; anything else is refused. */
export type CaptureScene = "creator" | "search" | "single" | "like" | "collection";
export type ParsedLayer = "L1_PASSIVE_INTERCEPT" | "L2_DOM_FALLBACK";
export type ContentType = "video" | "image_note" | "audio";
export type Codec = "h264" | "h265" | "av1";

/** What the browser extension posted, as the snapshot lists it. */
export interface CaptureEnvelope {
  protocolVersion: number;
  platform: string;
  scene: string;
  captureLayer: string;
  pageUrl: string;
  ruleVersion: string;
  capturedAt: string;
  rawPayload: unknown;
}

/** One pending capture of the snapshot. */
export interface PendingCapture {
  id: string;
  envelope: CaptureEnvelope;
}

export interface L2DomFallback {
  cardSelectors: string[];
  linkSelectors: string[];
  titleSelectors: string[];
  imageSelectors: string[];
}

export interface SafetyLimits {
  scrollDelayMsMin: number;
  scrollDelayMsMax: number;
  maxConsecutiveErrors: number;
  captchaKeywords: string[];
}

/** The rules of one platform inside a manifest. */
export interface PlatformRules {
  enabled: boolean;
  minDesktopVersion: string;
  hosts: string[];
  mediaHosts: string[];
  l1InterceptUrlPatterns: string[];
  listPaths: string[];
  fieldPaths: Record<string, string[]>;
  l2DomFallback: L2DomFallback;
  safetyLimits: SafetyLimits;
}

export interface RulesManifest {
  schemaVersion: number;
  ruleVersion: string;
  publishedAt: string;
  platforms: Record<string, PlatformRules>;
}

/**
 * What the parser accepts as rules: any manifest-like value. The rules come
 * from a signed feed whose newer versions may differ in shape, so every key
 * is checked where it is read.
 */
export interface ManifestInput {
  ruleVersion?: unknown;
  platforms?: unknown;
}

/** One platform's rules as the parser accepts them; checked where read. */
export type PlatformRulesInput = Partial<PlatformRules>;

/** One location of one media file; candidates sharing an index are alternatives. */
export interface MediaCandidate {
  index: number;
  url: string;
  width?: number;
  height?: number;
  bitrate?: number;
  codec?: Codec;
}

export interface AssetMetrics {
  likes: number | null;
  authorFans: number | null;
  collects: number | null;
  comments: number | null;
  shares: number | null;
  likeToFansRatio: number | null;
  collectToLikeRatio: number | null;
}

/** A comment read from a capture, as `applyCapture` stores it. */
export interface CapturedComment {
  id: string;
  workId: string;
  authorName: string;
  content: string;
  likes: number;
  createdAt: string | null;
}

/**
 * The input form of an asset document that `applyCapture` upserts. The core
 * keeps its own status and times; they are sent so the document has the
 * stored shape.
 */
export interface AssetDocumentInput {
  id: string;
  collectionId: string;
  collectionName?: string;
  platform: string;
  workId: string;
  isPublicWork: boolean;
  contentType: ContentType;
  sourceScene: CaptureScene;
  captureLayer: ParsedLayer;
  url: string;
  authorId: string | null;
  authorName: string | null;
  title: string;
  descText: string;
  tags: string[];
  coverUrl: string | null;
  publishedAt: string | null;
  durationMs: number | null;
  metrics: AssetMetrics;
  mediaCandidates: MediaCandidate[];
  contentHash: null;
  mediaLocalPath: null;
  audioLocalPath: null;
  errorCode: null;
  errorMessage: null;
  status: "queued";
  createdAt: string;
  updatedAt: string;
}

/** One card of a list page, read from markup or sent ready-made by the extension. */
export interface DomCard {
  href: string;
  title: string;
  image: string;
  text: string;
  likes?: unknown;
  collects?: unknown;
  comments?: unknown;
  shares?: unknown;
  authorName?: unknown;
}

/** The flat record of one item: field name to the value found for it. */
export type ResolvedFields = Record<string, unknown>;

export interface CaptureParseResult {
  assets: AssetDocumentInput[];
  total: number;
  emptyRate: number;
}

export interface CommentParseResult {
  recognized: boolean;
  comments: CapturedComment[];
}

/** The arguments of op `applyCapture`. */
export interface ParsedCapture {
  id: string;
  assets: AssetDocumentInput[];
  comments: CapturedComment[];
  emptyRate: number;
  total: number;
  ruleVersion: string;
}

export interface WorkLink {
  workId?: string;
  canonicalUrl?: string;
}
