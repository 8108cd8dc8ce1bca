// The operation table of the `marrowlake` command, typed once: each of the 47
// operation names with its arguments and its answer. `callOp` and the fake
// core of the tests are both written against it.
import type {
  AssetDetail,
  AssetDocument,
  CreatorPlatform,
  DraftStatus,
  FeishuCliStatus,
  FeishuMode,
  FeishuSummary,
  FeishuSyncItem,
  FeishuSyncResult,
  JianyingDraftRequest,
  JobCheckpoint,
  JobDocument,
  JobStatus,
  JobType,
  OcrBlock,
  ParsedCapture,
  PersonaProfile,
  PublishDraft,
  PublishType,
  RulesManifest,
  SearchHit,
  SignedEnvelope,
  Snapshot,
  TranscriptSegment,
  UpdateInfo,
  VersionKind,
} from "./types";

/** Arguments of an operation that reads none. */
export type NoArgs = Record<string, never>;

interface Op<A, R> {
  args: A;
  result: R;
}

interface DraftFields {
  id?: string;
  assetId?: string;
  platform: CreatorPlatform;
  publishType?: PublishType;
  title: string;
  body: string;
  tags: string[];
  aiDeclared: boolean;
  status?: DraftStatus;
}

export interface Ops {
  // Library state, search and documents.
  snapshot: Op<NoArgs, Snapshot>;
  detail: Op<{ assetId: string }, AssetDetail>;
  search: Op<{ query: string }, SearchHit[]>;
  applyCapture: Op<ParsedCapture, { retry: boolean }>;
  job: Op<
    {
      id?: string;
      assetId: string;
      type: JobType;
      key: string;
      checkpoint: JobCheckpoint | null;
      status: JobStatus;
    },
    JobDocument
  >;
  saveVersion: Op<
    {
      assetId: string;
      kind: VersionKind;
      engineName: string;
      fullText: string;
      segments: TranscriptSegment[];
      parentVersionId?: string;
      ocr?: OcrBlock[];
      jobKey?: string;
    },
    AssetDetail
  >;
  acceptRules: Op<{ envelope: SignedEnvelope }, RulesManifest>;
  saveAnalysis: Op<{ assetId: string; kind: string; content: string }, null>;
  glossary: Op<{ wrong: string; right: string }, null>;
  savePersona: Op<{ id?: string; persona: PersonaProfile }, string>;
  deletePersona: Op<{ id: string }, null>;
  deleteAsset: Op<{ assetId: string }, null>;
  import: Op<NoArgs, AssetDocument | null>;

  // Files on disk, links and folders.
  saveExport: Op<{ filename: string; base64: string }, string | null>;
  saveOriginal: Op<{ assetId: string; index?: number; filename?: string }, string | null>;
  revealOriginal: Op<{ assetId: string; index?: number }, null>;
  openOriginalPage: Op<{ assetId: string }, null>;
  openCreatorProfile: Op<{ platform: string; authorId: string }, null>;
  unbindCreatorAccount: Op<{ id: string }, null>;
  openBundledExtension: Op<NoArgs, null>;
  cachePick: Op<NoArgs, string>;
  openCache: Op<NoArgs, null>;
  openHotFolder: Op<NoArgs, null>;
  autoDelete: Op<{ enabled: boolean }, null>;
  checkUpdate: Op<NoArgs, UpdateInfo>;
  openUpdateUrl: Op<{ url: string }, null>;

  // Media store, downloads, pairing and the hot folder.
  ensureOriginal: Op<{ assetId: string }, AssetDocument>;
  cacheCover: Op<{ assetId: string }, string>;
  media: Op<{ assetId: string; kind: "audio" | "frames" }, { paths: string[]; timestampsMs?: number[] }>;
  removeOriginal: Op<{ assetId: string; force?: boolean }, null>;
  pair: Op<{ extensionId: string }, string>;
  hotFolderPick: Op<NoArgs, { hotFolder: string; imported: number } | null>;
  hotFolderScan: Op<NoArgs, { imported: number }>;
  hotFolderClear: Op<NoArgs, null>;

  // Publishing, JianYing and Feishu.
  savePublishDraft: Op<DraftFields, PublishDraft>;
  prepareCreatorDraft: Op<DraftFields & { revealMedia: boolean }, { revealed: boolean }>;
  markPublishDraftStatus: Op<{ id: string; status: DraftStatus }, null>;
  deletePublishDraft: Op<{ id: string }, null>;
  openCreatorCenter: Op<{ platform: string }, null>;
  saveJianyingDraft: Op<JianyingDraftRequest, string | { path: string; hasVideo: boolean } | null>;
  syncFeishu: Op<{ items: FeishuSyncItem[] }, FeishuSyncResult>;
  saveFeishuConfig: Op<
    {
      mode: FeishuMode;
      baseToken: string;
      assetTableId: string;
      commentTableId: string;
      appId: string;
      appSecret: string;
      autoSync: boolean;
      clearSecret?: boolean;
    },
    FeishuSummary
  >;
  feishuCliStatus: Op<NoArgs, FeishuCliStatus>;
  feishuCliLoginStart: Op<NoArgs, { started: boolean; url: string; userCode: string }>;
  feishuCliLoginFinish: Op<NoArgs, { authorized: boolean; status: FeishuCliStatus }>;
  feishuCliResolveUrl: Op<
    { url: string },
    {
      baseToken: string;
      tableId: string;
      assetTableId: string;
      commentTableId: string;
      compatible: boolean;
      tableNames: string[];
    }
  >;
  feishuCliBootstrap: Op<
    { baseToken?: string },
    { summary: FeishuSummary; baseUrl: string; warning: string | null }
  >;
}

export type OpName = keyof Ops;
export type OpArgs<K extends OpName> = Ops[K]["args"];
export type OpResult<K extends OpName> = Ops[K]["result"];

/** Every operation name, in one list, for code that walks the table. */
export const opNames = [
  "snapshot", "detail", "search", "applyCapture", "job", "saveVersion", "acceptRules",
  "saveAnalysis", "glossary", "savePersona", "deletePersona", "deleteAsset", "import",
  "saveExport", "saveOriginal", "revealOriginal", "openOriginalPage", "openCreatorProfile",
  "unbindCreatorAccount", "openBundledExtension", "cachePick", "openCache", "openHotFolder",
  "autoDelete", "checkUpdate", "openUpdateUrl", "ensureOriginal", "cacheCover", "media",
  "removeOriginal", "pair", "hotFolderPick", "hotFolderScan", "hotFolderClear",
  "savePublishDraft", "prepareCreatorDraft", "markPublishDraftStatus", "deletePublishDraft",
  "openCreatorCenter", "saveJianyingDraft", "syncFeishu", "saveFeishuConfig",
  "feishuCliStatus", "feishuCliLoginStart", "feishuCliLoginFinish", "feishuCliResolveUrl",
  "feishuCliBootstrap",
] as const satisfies readonly OpName[];

// The list and the table name the same operations: a name missing from
// either side fails to compile here.
type Missing = Exclude<OpName, (typeof opNames)[number]>;
const _everyOpListed: [Missing] extends [never] ? true : Missing = true;
void _everyOpListed;
