// Gathering what the writers and the Feishu builder need: one asset's
// transcript as an export document, a whole selection exported at once, a
// selection sent to Feishu, and the diagnostics package. The file formats
// belong to the writers, the records to the Feishu builder; this module only
// collects the data and hands it on.
import shared from "@config/marrowlake.json";
import { FeishuRecordBuilder } from "../integrations/feishu";
import { writeExportFile, writeStoredZip, writeSummaryTable } from "../writers";
import type { ExportDocument, ExportFormat, ZipEntry } from "../writers/types";
import { callOp } from "./client";
import { loadDetail } from "./detail";
import { saveExportBytes } from "./exportBytes";
import { labelOf, platformLabels } from "./labels";
import type { AssetDetail, AssetDocument, FeishuSyncItem, FeishuSyncResult, Snapshot, VersionDocument } from "./types";

export const untitledAsset = "未命名素材";
export const batchArchiveName = "批量文稿.zip";

type DetailParts = Pick<AssetDetail, "ocr">;

/** The transcript of one asset as the writers take it; without a version the text is empty. */
export function buildExportDocument(
  asset: AssetDocument,
  detail: DetailParts,
  version: VersionDocument | null | undefined,
): ExportDocument {
  const document: ExportDocument = {
    title: asset.title || untitledAsset,
    segments: version ? version.segments : [],
    ocr: detail.ocr,
    meta: {
      ...asset.metrics,
      platform: labelOf(platformLabels, asset.platform),
      author: asset.authorName || asset.authorId,
      url: asset.url,
      publishedAt: asset.publishedAt,
    },
  };
  if (version) document.fullText = version.fullText;
  return document;
}

/** The saved path, or null when the user cancelled the save dialog. */
export function exportAsset(
  asset: AssetDocument,
  detail: DetailParts,
  version: VersionDocument | null | undefined,
  format: ExportFormat,
): Promise<string | null> {
  const file = writeExportFile(format, buildExportDocument(asset, detail, version));
  return saveExportBytes(file.name, file.bytes);
}

function latestVersion(versions: readonly VersionDocument[]): VersionDocument | undefined {
  let best: VersionDocument | undefined;
  for (const version of versions) if (!best || version.versionNo > best.versionNo) best = version;
  return best;
}

/**
 * Exports a selection: a ZIP of one Word file per asset, or one summary
 * table. A ZIP needs every asset's transcript and fails before saving
 * anything when one has none.
 */
export async function exportAssets(assets: readonly AssetDocument[], format: ExportFormat): Promise<string | null> {
  const documents: ExportDocument[] = [];
  for (const asset of assets) {
    const detail = await loadDetail(asset.id);
    const version = latestVersion(detail.versions);
    if (!version && format === "zip") throw new Error("「" + (asset.title || untitledAsset) + "」还没有可导出的文稿");
    documents.push(buildExportDocument(asset, detail, version));
  }
  if (format === "zip") {
    const entries: ZipEntry[] = documents.map((document, i) => {
      const file = writeExportFile("docx", document);
      return { name: i + 1 + "-" + file.name, bytes: file.bytes };
    });
    return saveExportBytes(batchArchiveName, writeStoredZip(entries));
  }
  const file = writeSummaryTable(format, documents);
  return saveExportBytes(file.name, file.bytes);
}

/** The core's refusal while another Feishu synchronisation runs, here or in another process. */
export const feishuSyncBusyMessage: string = shared.feishu.syncBusyMessage;
/** How long a synchronisation that met another one waits before asking again. */
export const feishuBusyPauseMs = 1_500;
/** How long a synchronisation waits for another one in all before the refusal stands. */
export const feishuBusyWaitMs = 10 * 60_000;
/** How long a try after a wait must last before the caller hears that it goes on. */
export const feishuResumeShownMs = 400;
/** What a manual synchronisation shows while it waits for a running one. */
export const feishuWaitLabel = "等待进行中的飞书同步完成…";

export function isFeishuSyncBusy(failure: unknown): boolean {
  const text = failure instanceof Error ? failure.message : String(failure);
  return text.includes(feishuSyncBusyMessage);
}

export const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** A pause that an abort ends at once. */
function pauseUnlessAborted(ms: number, signal: AbortSignal | undefined): Promise<void> {
  return new Promise<void>((resolve) => {
    if (signal?.aborted) {
      resolve();
      return;
    }
    const done = () => {
      clearTimeout(timer);
      signal?.removeEventListener("abort", done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    signal?.addEventListener("abort", done);
  });
}

/** What a synchronisation does when the core says that another one runs. */
export interface FeishuWait {
  /** Shows that the call waits; false gives up, and the refusal is thrown. */
  wait(): boolean;
  /** The items, built again after a wait, are being synchronised. */
  resume?(): void;
  /** Ends a wait at once (a batch's stop); the refusal is thrown. */
  signal?: AbortSignal;
  /** The state as it is now: after a wait the assets are taken from it again. */
  latest?(): Pick<Snapshot, "assets" | "collections" | "feishu">;
}

async function buildFeishuItems(
  snapshot: Pick<Snapshot, "collections">,
  assets: readonly AssetDocument[],
): Promise<FeishuSyncItem[]> {
  const collectionNames = new Map(snapshot.collections.map((c) => [c.id, c.name]));
  const items = [];
  for (const asset of assets) {
    const detail = await loadDetail(asset.id);
    items.push(
      FeishuRecordBuilder({
        asset,
        collectionName: collectionNames.get(asset.collectionId),
        versions: detail.versions,
        ocr: detail.ocr,
        analyses: detail.analyses,
        comments: detail.comments,
      }),
    );
  }
  return items;
}

/**
 * Sends the assets to the Feishu tables in one call; the caller sizes the
 * call. The core runs one synchronisation at a time; with `waiting`, a call
 * that meets another one waits for it, up to `feishuBusyWaitMs`, and then
 * builds the items again, so that what changed meanwhile is what is sent;
 * when every work was deleted meanwhile it ends without a call, with nothing
 * created or updated.
 */
export async function syncAssetsToFeishu(
  snapshot: Pick<Snapshot, "collections">,
  assets: readonly AssetDocument[],
  waiting?: FeishuWait,
): Promise<FeishuSyncResult> {
  let state: Pick<Snapshot, "collections"> = snapshot;
  let current = assets;
  let waitEnds: number | null = null;
  let items = await buildFeishuItems(state, current);
  for (;;) {
    // After a wait, the caller hears that the sync goes on only once the
    // core has taken the call (a refusal answers at once), so that its label
    // does not flicker with every try.
    const resumed = waitEnds !== null ? setTimeout(() => waiting?.resume?.(), feishuResumeShownMs) : undefined;
    let refusal: unknown;
    try {
      return await callOp("syncFeishu", { items });
    } catch (failure) {
      if (!waiting || !isFeishuSyncBusy(failure)) throw failure;
      refusal = failure;
    } finally {
      clearTimeout(resumed);
    }
    waitEnds ??= Date.now() + feishuBusyWaitMs;
    if (waiting.signal?.aborted || Date.now() >= waitEnds || !waiting.wait()) throw refusal;
    await pauseUnlessAborted(Math.min(feishuBusyPauseMs, waitEnds - Date.now()), waiting.signal);
    if (waiting.signal?.aborted) throw refusal;
    if (waiting.latest) {
      // A work deleted meanwhile is left out.
      const latest = waiting.latest();
      state = latest;
      const byId = new Map(latest.assets.map((asset) => [asset.id, asset]));
      current = current.flatMap((asset) => byId.get(asset.id) ?? []);
      // With every work deleted there is nothing to send: the core would
      // refuse an empty call, and nothing was written, which is no failure.
      // The mode is the configured one, as the core would have answered.
      if (current.length === 0) return { created: 0, updated: 0, comments: 0, mode: latest.feishu?.mode ?? "cli" };
    }
    items = await buildFeishuItems(state, current);
    // Building the items again takes a while; a stop pressed meanwhile ends
    // the sync as it does during the wait, before anything more is sent.
    if (waiting.signal?.aborted) throw refusal;
  }
}

/** The local bridge's port; 0 while the state carries none (absent, null or 0). */
export function bridgePort(snapshot: Pick<Snapshot, "port">): number {
  const port: unknown = snapshot.port;
  return typeof port === "number" && port > 0 ? port : 0;
}

const jobStatuses = ["queued", "running", "completed", "failed", "cancelled"] as const;

/**
 * A ZIP holding "diagnostics.json": counts and flags that describe the
 * library without any of its content (no paths, texts, identifiers or keys).
 */
export function buildDiagnosticsZip(
  snapshot: Pick<Snapshot, "assets" | "collections" | "pairings" | "port" | "settings" | "jobs">,
  now: Date = new Date(),
): Uint8Array {
  const jobs: Record<string, number> = {};
  for (const status of jobStatuses) jobs[status] = snapshot.jobs.filter((job) => job.status === status).length;
  const diagnostics = {
    format: 1,
    createdAt: now.toISOString(),
    assets: snapshot.assets.length,
    collections: snapshot.collections.length,
    pairedBrowsers: snapshot.pairings.length,
    bridgeOnline: bridgePort(snapshot) !== 0,
    autoDelete: snapshot.settings.autoDelete,
    jobs,
  };
  const bytes = new TextEncoder().encode(JSON.stringify(diagnostics, null, 2));
  return writeStoredZip([{ name: "diagnostics.json", bytes }]);
}
