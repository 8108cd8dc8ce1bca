// A stand-in for the desktop core, for tests: it answers the `marrowlake`
// command through the same bridge object the shell puts on the page, keeps a
// small library in memory and records every call. It imports types only, so
// the browser tests can load this file on its own.
import type { OpArgs, OpName, OpResult } from "../ops";
import type { ShellBridge } from "../transport";
import type {
  AssetDetail,
  AssetDocument,
  JobDocument,
  Metrics,
  ParsedCapture,
  PendingCapture,
  SearchHit,
  Snapshot,
  SnapshotSettings,
  VersionDocument,
} from "../types";

export type FakeHandler<K extends OpName> = (args: OpArgs<K>) => OpResult<K> | Promise<OpResult<K>>;
export type FakeHandlers = { [K in OpName]?: FakeHandler<K> };

export interface FakeCall {
  op: string;
  args: Record<string, unknown>;
}

let serial = 0;

/** An asset's figures, each unknown unless given. */
export function makeMetrics(fields: Partial<Metrics> = {}): Metrics {
  return {
    likes: null,
    comments: null,
    collects: null,
    shares: null,
    authorFans: null,
    likeToFansRatio: null,
    collectToLikeRatio: null,
    ...fields,
  };
}

/** A stored asset with every key set; `fields` overrides the defaults. */
export function makeAsset(fields: Partial<AssetDocument> = {}): AssetDocument {
  serial += 1;
  const id = fields.id ?? "asset-" + serial;
  return {
    id,
    collectionId: "collection-1",
    platform: "douyin",
    workId: "7" + String(serial).padStart(18, "0"),
    isPublicWork: true,
    contentType: "video",
    sourceScene: "like",
    captureLayer: "L1_PASSIVE_INTERCEPT",
    url: null,
    authorId: null,
    authorName: "作者",
    title: "作品 " + serial,
    descText: "",
    tags: [],
    coverUrl: null,
    publishedAt: null,
    durationMs: null,
    metrics: makeMetrics(),
    mediaCandidates: null,
    originalDetached: false,
    contentHash: null,
    mediaLocalPath: null,
    localImages: [],
    capturedComments: 0,
    audioLocalPath: null,
    status: "queued",
    errorCode: null,
    errorMessage: null,
    createdAt: "2024-01-01T00:00:00+00:00",
    updatedAt: "2024-01-01T00:00:00+00:00",
    ...fields,
  };
}

export class FakeCore {
  assets: AssetDocument[] = [];
  pairings: string[] = [];
  details = new Map<string, AssetDetail>();
  media = new Map<string, Uint8Array>();
  calls: FakeCall[] = [];
  private handlers: FakeHandlers = {};
  private gates = new Map<string, Promise<void>>();
  private clock = 0;

  constructor(assets: AssetDocument[] = []) {
    for (const asset of assets) this.put(asset);
    this.useDefaults();
    this.useJobDefaults();
  }

  /** Replaces the answer of one operation. */
  on<K extends OpName>(op: K, handler: FakeHandler<K>): void {
    (this.handlers as Record<string, unknown>)[op] = handler;
  }

  /** Makes every call of `op` wait until the returned function is called. */
  hold(op: OpName): () => void {
    let release = () => {};
    this.gates.set(
      op,
      new Promise<void>((resolve) => {
        release = () => {
          this.gates.delete(op);
          resolve();
        };
      }),
    );
    return release;
  }

  /** Stores an asset as the core would: a fresh `updatedAt`, newest first. */
  put(asset: AssetDocument): AssetDocument {
    this.clock += 1;
    const stamp = "2024-01-01T00:00:" + String(this.clock % 60).padStart(2, "0") + "." + this.clock + "+00:00";
    const stored = { ...asset, updatedAt: stamp };
    this.assets = [stored, ...this.assets.filter((a) => a.id !== asset.id)];
    return stored;
  }

  callsOf(op: OpName): FakeCall[] {
    return this.calls.filter((call) => call.op === op);
  }

  snapshot(): Snapshot {
    return {
      assets: this.assets.map((a) => ({ ...a })),
      collections: [],
      glossary: [],
      publishDrafts: [],
      pairings: [...this.pairings],
      jobs: this.jobs.map((job) => ({ ...job, checkpoint: structuredClone(job.checkpoint) })),
      settings: { ...this.settings },
      port: 17865,
      rules: { schemaVersion: 1, ruleVersion: "2024.1", publishedAt: "2024-01-01T00:00:00+00:00", platforms: {} },
      captures: this.captures.map((capture) => ({ ...capture })),
      personas: [],
      creatorAccounts: [],
      appVersion: "1.5.3",
    };
  }

  bridge(): ShellBridge {
    return { invoke: (command, args) => this.invoke(command, args) };
  }

  async invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    if (command === "read_media") {
      const bytes = this.media.get(String(args.path));
      if (!bytes) throw "Invalid managed file";
      return bytes.slice().buffer;
    }
    if (command !== "marrowlake") throw "Command " + command + " not found";
    const op = String(args.op);
    // The shell hands the core a serialised copy: later changes by the caller never reach it.
    const opArgs = structuredClone(args.args ?? {}) as Record<string, unknown>;
    this.calls.push({ op, args: opArgs });
    const gate = this.gates.get(op);
    if (gate) await gate;
    const handler = (this.handlers as Record<string, ((a: unknown) => unknown) | undefined>)[op];
    if (!handler) throw "Unknown desktop command";
    const answer = await handler(opArgs);
    return answer === undefined ? null : answer;
  }

  private useDefaults(): void {
    this.on("snapshot", () => this.snapshot());
    this.on("detail", ({ assetId }) => {
      if (!this.assets.some((a) => a.id === assetId)) throw "Query returned no rows";
      return this.details.get(assetId) ?? { versions: [], ocr: [], analyses: [], comments: [] };
    });
    this.on("search", ({ query }) => this.search(query));
    this.on("import", () =>
      this.put(
        makeAsset({
          platform: "local",
          collectionId: "local",
          sourceScene: "local_upload",
          captureLayer: "L3_LOCAL_IMPORT",
          isPublicWork: false,
          title: "本地导入",
          mediaLocalPath: "/media/imported.mp4",
        }),
      ),
    );
    this.on("deleteAsset", ({ assetId }) => {
      this.assets = this.assets.filter((a) => a.id !== assetId);
      return null;
    });
    this.on("cacheCover", ({ assetId }) => "/media/cover-" + assetId + ".jpg");
    this.on("saveExport", ({ filename }) => "/exports/" + filename);
  }

  private search(query: string): SearchHit[] {
    const needle = query.toLowerCase();
    const hits: SearchHit[] = [];
    for (const asset of this.assets) {
      const texts = [asset.title, asset.descText, ...(this.details.get(asset.id)?.versions ?? []).map((v) => v.fullText)];
      const text = texts.find((t) => t.toLowerCase().includes(needle));
      if (text !== undefined) hits.push({ assetId: asset.id, title: asset.title, text: text.slice(0, 120), startMs: 0 });
    }
    return hits.slice(0, 100);
  }

  // Cloud jobs, versions and captures, kept as the core keeps them: a job is
  // stored whole under its key and completed by the version that names it;
  // an applied capture leaves the pending list.
  jobs: JobDocument[] = [];
  captures: PendingCapture[] = [];
  applied: ParsedCapture[] = [];
  settings: SnapshotSettings = { cache: "/media", autoDelete: false, hotFolder: null };
  /** Answers of op `media` by asset id and kind; an Error text fails the call. */
  mediaAnswers = new Map<string, { paths: string[]; timestampsMs?: number[] } | string>();

  /** The stored job with this key, if any. */
  job(key: string): JobDocument | undefined {
    return this.jobs.find((job) => job.key === key);
  }

  private useJobDefaults(): void {
    this.on("job", (args) => {
      const existing = this.job(args.key);
      if (existing?.status === "completed") return existing;
      const stored: JobDocument = {
        id: existing?.id ?? "job-" + (this.jobs.length + 1),
        assetId: args.assetId,
        type: args.type,
        key: args.key,
        status: args.status,
        checkpoint: structuredClone(args.checkpoint ?? {}),
      };
      this.jobs = existing ? this.jobs.map((job) => (job === existing ? stored : job)) : [...this.jobs, stored];
      return stored;
    });
    this.on("saveVersion", (args) => {
      const detail = this.details.get(args.assetId) ?? { versions: [], ocr: [], analyses: [], comments: [] };
      const version: VersionDocument = {
        id: "version-" + (detail.versions.length + 1) + "-" + args.assetId,
        assetId: args.assetId,
        versionNo: detail.versions.length + 1,
        parentVersionId: args.parentVersionId ?? null,
        kind: args.kind,
        engineName: args.engineName,
        fullText: args.fullText,
        createdAt: "2024-01-02T00:00:00+00:00",
        segments: args.segments,
      };
      const next = { ...detail, versions: [...detail.versions, version], ocr: args.ocr ?? detail.ocr };
      this.details.set(args.assetId, next);
      for (const job of this.jobs) if (args.jobKey && job.key === args.jobKey) job.status = "completed";
      return next;
    });
    this.on("media", ({ assetId, kind }) => {
      const answer = this.mediaAnswers.get(assetId + ":" + kind);
      if (answer === undefined) throw "No media";
      if (typeof answer === "string") throw answer;
      return answer;
    });
    this.on("applyCapture", (parsed) => {
      this.applied.push(parsed);
      this.captures = this.captures.filter((capture) => capture.id !== parsed.id);
      return { retry: false };
    });
    this.on("removeOriginal", () => null);
    this.on("acceptRules", () => this.snapshot().rules);
  }
}
