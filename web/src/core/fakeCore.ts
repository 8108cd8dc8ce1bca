// A stand-in for the desktop core, for tests: it answers the `marrowlake`
// command through the same bridge object the shell puts on the page, keeps a
// small library in memory and records every call. It imports types only, so
// the browser tests can load this file on its own.
import type { OpArgs, OpName, OpResult } from "./ops";
import type { ShellBridge } from "./transport";
import type { AssetDetail, AssetDocument, Metrics, SearchHit, Snapshot } from "./types";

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
      jobs: [],
      settings: { cache: "/media", autoDelete: false, hotFolder: null },
      port: 17865,
      rules: { schemaVersion: 1, ruleVersion: "2024.1", publishedAt: "2024-01-01T00:00:00+00:00", platforms: {} },
      captures: [],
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
    const opArgs = (args.args ?? {}) as Record<string, unknown>;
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
}
