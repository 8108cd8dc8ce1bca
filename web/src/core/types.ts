// The documents the core hands to the interface and takes back: the JSON
// shapes of the `marrowlake` command, as the interface reads and writes them.

export type Platform = "douyin" | "xiaohongshu" | "wechat_channels" | "local";
export type CreatorPlatform = "douyin" | "xiaohongshu" | "wechat_channels";
export type ContentType = "video" | "image_note" | "audio";
export type CaptureLayer = "L1_PASSIVE_INTERCEPT" | "L2_DOM_FALLBACK" | "L3_LOCAL_IMPORT";
export type SourceScene =
  | "like"
  | "search"
  | "single"
  | "creator"
  | "collection"
  | "hot_folder"
  | "local_upload";

export type Codec = "h264" | "h265" | "av1";

/**
 * One location of one media file, as the capture parser writes it and the
 * core stores it verbatim. Candidates sharing an index are alternatives; the
 * size and codec keys are present only when the payload named them.
 */
export interface MediaCandidate {
  index: number;
  url: string;
  width?: number;
  height?: number;
  bitrate?: number;
  codec?: Codec;
}

export interface Metrics {
  likes: number | null;
  comments: number | null;
  collects: number | null;
  shares: number | null;
  authorFans: number | null;
  likeToFansRatio: number | null;
  collectToLikeRatio: number | null;
}

/** The keys an asset has alike in the form `applyCapture` takes and the stored form. */
interface AssetFields {
  id: string;
  collectionId: string;
  workId: string;
  isPublicWork: boolean;
  contentType: ContentType;
  sourceScene: SourceScene;
  captureLayer: CaptureLayer;
  url: string | null;
  authorId: string | null;
  authorName: string | null;
  title: string;
  descText: string;
  tags: string[];
  coverUrl: string | null;
  publishedAt: string | null;
  durationMs: number | null;
  metrics: Metrics;
  mediaCandidates: MediaCandidate[] | null;
}

/**
 * An asset as `applyCapture` takes it (the upsert's input keys). Its platform
 * is the capture envelope's, which may be any platform the active rules name.
 */
export interface AssetInput extends AssetFields {
  platform: string;
  collectionName?: string;
  // Sent so the document has the stored shape; the core keeps its own.
  contentHash?: string | null;
  mediaLocalPath?: string | null;
  audioLocalPath?: string | null;
  errorCode?: string | null;
  errorMessage?: string | null;
  status?: string;
  createdAt?: string;
  updatedAt?: string;
}

/** An asset as the core stores and answers it. */
export interface AssetDocument extends AssetFields {
  platform: Platform;
  originalDetached: boolean;
  contentHash: string | null;
  mediaLocalPath: string | null;
  localImages: string[];
  capturedComments: number;
  audioLocalPath: string | null;
  status: string;
  errorCode: string | null;
  errorMessage: string | null;
  createdAt: string;
  updatedAt: string;
}

export interface TranscriptSegment {
  seq: number;
  startMs: number;
  endMs: number;
  speaker: string | null;
  text: string;
}

export interface OcrBlock {
  frameIndex: number;
  timestampMs: number | null;
  imagePath: string;
  text: string;
}

export type VersionKind = "machine_raw" | "ai_polished" | "manual_edit";

export interface VersionDocument {
  id: string;
  assetId: string;
  versionNo: number;
  parentVersionId: string | null;
  kind: VersionKind;
  engineName: string;
  fullText: string;
  createdAt: string;
  segments: TranscriptSegment[];
}

export type AnalysisKind = "breakdown" | "rewrite" | "comment_cluster" | "chapters";

export interface AnalysisDocument {
  id: string;
  kind: AnalysisKind;
  content: string;
}

export interface DetailComment {
  id: string;
  authorName: string;
  content: string;
  likes: number;
  createdAt: string | null;
}

export interface AssetDetail {
  versions: VersionDocument[];
  ocr: OcrBlock[];
  analyses: AnalysisDocument[];
  comments: DetailComment[];
}

export interface CapturedComment {
  id: string;
  workId: string;
  authorName: string;
  content: string;
  likes: number;
  createdAt: string | null;
}

export interface UploadState {
  jobId: string;
  objectKey: string;
  uploaded: boolean;
}

/** A cloud job's resumable progress; each key is present once it is known. */
export interface JobCheckpoint {
  source?: string;
  glossary?: string[];
  ocrReason?: "empty_speech" | "no_audio";
  upload?: UploadState;
  frames?: string[];
  times?: number[];
}

export type JobType = "asr_cloud" | "ocr_cloud" | "ai_polish";
export type JobStatus = "queued" | "running" | "failed" | "completed";

export interface JobDocument {
  id: string;
  assetId: string;
  type: JobType;
  key: string;
  status: JobStatus;
  checkpoint: JobCheckpoint;
}

export interface SearchHit {
  assetId: string;
  title: string;
  text: string;
  startMs: number;
}

export interface GlossaryEntry {
  wrong: string;
  right: string;
}

export interface PersonaProfile {
  name: string;
  product?: string;
  audience?: string;
  tone?: string;
  taboo?: string;
}

export interface DomFallbackRules {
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

/**
 * The rules of one platform inside a manifest. The core checks only the
 * manifest's frame, so code that acts on these keys checks them where it
 * reads them; this is the documented shape, not a guarantee.
 */
export interface PlatformRules {
  enabled: boolean;
  minDesktopVersion: string;
  hosts: string[];
  mediaHosts: string[];
  l1InterceptUrlPatterns: string[];
  listPaths: string[];
  fieldPaths: Record<string, string[]>;
  l2DomFallback: DomFallbackRules;
  safetyLimits: SafetyLimits;
}

export interface RulesManifest {
  schemaVersion: number;
  ruleVersion: string;
  publishedAt: string;
  platforms: Record<string, PlatformRules>;
}

export interface SignedEnvelope {
  keyId: string;
  payloadBase64: string;
  signatureEd25519: string;
}

/** What the browser extension posted, as the snapshot lists it; the payload is outside input. */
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

export interface PendingCapture {
  id: string;
  envelope: CaptureEnvelope;
}

/** The arguments of `applyCapture`. */
export interface ParsedCapture {
  id: string;
  assets: AssetInput[];
  comments: CapturedComment[];
  emptyRate: number;
  total: number;
  ruleVersion: string;
}

export type PublishType = "video" | "image";
export type DraftStatus = "ready" | "published";

export interface PublishDraft {
  id: string;
  assetId: string | null;
  platform: CreatorPlatform;
  publishType: PublishType;
  title: string;
  body: string;
  tags: string[];
  aiDeclared: boolean;
  status: DraftStatus;
  createdAt: string;
  updatedAt: string;
}

export interface CreatorAccount {
  id: string;
  platform: CreatorPlatform;
  nickname: string;
  handle: string;
  avatarUrl: string;
  updatedAt: string;
}

export type FeishuMode = "cli" | "https";

export interface FeishuSummary {
  mode: FeishuMode;
  baseToken: string;
  assetTableId: string;
  commentTableId: string;
  appId: string;
  hasSecret: boolean;
  autoSync: boolean;
  cliAvailable: boolean;
}

/** One cell of a Feishu record: the number columns take numbers, the others texts. */
export type FeishuFieldValue = string | number;
/** A row of 作品素材库, keyed by column name. */
export type FeishuAssetRecord = Record<string, FeishuFieldValue>;
/** A row of 笔记评论库, keyed by column name. */
export type FeishuCommentRecord = Record<string, FeishuFieldValue>;

export interface FeishuCommentItem {
  syncKey: string;
  fields: FeishuCommentRecord;
}

/** One asset's rows for `syncFeishu`. */
export interface FeishuSyncItem {
  syncKey: string;
  assetFields: FeishuAssetRecord;
  comments: FeishuCommentItem[];
}

export interface FeishuSyncResult {
  created: number;
  updated: number;
  comments: number;
  mode: FeishuMode;
}

export interface FeishuCliStatus {
  installed: boolean;
  brand: string;
  userReady: boolean;
  botReady: boolean;
  userName: string;
}

export interface JianyingDraftRequest {
  folderName: string;
  contentJson: string;
  metaJson: string;
  assetId?: string;
  reportMedia: boolean;
}

export interface UpdateInfo {
  currentVersion: string;
  latestVersion: string;
  hasUpdate: boolean;
  notes: string;
  downloadUrl: string | null;
}

export interface SnapshotSettings {
  cache: string;
  autoDelete: boolean;
  hotFolder?: string | null;
}

/**
 * The library state of the `snapshot` operation. The keys marked optional are
 * missing from the placeholder shown before the first answer; views read
 * them with defaults.
 */
export interface Snapshot {
  assets: AssetDocument[];
  collections: { id: string; name: string }[];
  glossary: GlossaryEntry[];
  publishDrafts: PublishDraft[];
  pairings: string[];
  jobs: JobDocument[];
  settings: SnapshotSettings;
  port: number;
  rules: RulesManifest;
  feishu?: FeishuSummary;
  captures?: PendingCapture[];
  personas?: { id: string; profile: PersonaProfile }[];
  creatorAccounts?: CreatorAccount[];
  appVersion?: string;
}
