// The long-running work that combines the core with the cloud service:
// transcription (speech, else text in frames or images), polishing, one-shot
// text creation and the capture synchronisation. Every cloud job is a record
// in the core with a checkpoint of what it has achieved, so a failure, a
// reload or a restart resumes it instead of paying for it again.
import { buildParsedCapture } from "../capture/parser";
import { fromLocalFile, hasLocalOriginal, needsOriginal } from "../core/assets";
import { callOp, failureText } from "../core/client";
import { looksLikeCoordinateList } from "../core/detail";
import { expiredOriginalMessage } from "../core/labels";
import type {
  AssetDocument,
  JobCheckpoint,
  JobType,
  OcrBlock,
  Snapshot,
  TranscriptSegment,
  VersionDocument,
} from "../core/types";
import type { CloudWorkflowsApi, JobRecord, PolishRequest } from "./api";
import { ControlPlaneError, type AsrRequest, type ControlPlaneClient } from "./client";

/** A failure after which the job is not worth retrying: it is recorded "failed". */
export class FinalJobError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "FinalJobError";
  }
}

export type CloudClient = Pick<ControlPlaneClient, "rules" | "asr" | "ocr" | "polish">;
type SaveCheckpoint = () => Promise<void>;
type Progress = (text: string) => void;

export interface CloudWorkflowsOptions {
  now?: () => number;
  uuid?: () => string;
}

const maxAudioBytes = 52_428_800;
const ocrBatch = 8;
const ocrSegmentMs = 5_000;
const rulesRetryMs = 60_000;
const rulesRefreshMs = 480_000;
const finalStatuses = [400, 413, 422];

const releasedMessage = "云端转写未能完成，可重新发起转写";
const noSpeechMessage = "音频中未识别出口播内容";

function isFinal(failure: unknown): boolean {
  return (
    failure instanceof FinalJobError ||
    (failure instanceof ControlPlaneError && finalStatuses.includes(failure.status))
  );
}

async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes as BufferSource));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}

/** The duration the service is told: from the asset when known, else from the audio's size. */
export function estimatedDurationSec(durationMs: number | null | undefined, byteLength: number): number {
  const seconds = durationMs ? Math.ceil(durationMs / 1000) : Math.ceil(byteLength / 4000);
  return Math.min(14_400, Math.max(1, seconds));
}

/** Segments of the recognised blocks that carry text, in frame order. */
export function ocrSegments(blocks: OcrBlock[], durationMs: number | null | undefined): TranscriptSegment[] {
  const limit = durationMs ? durationMs : Infinity;
  return blocks
    .filter((block) => block.text.trim() !== "")
    .map((block, seq) => {
      const time = block.timestampMs;
      return {
        seq,
        startMs: time ?? 0,
        endMs: time === null ? 0 : Math.max(time, Math.min(limit, time + ocrSegmentMs)),
        speaker: null,
        text: block.text,
      };
    });
}

function isPublic(asset: AssetDocument): boolean {
  return !fromLocalFile(asset) && asset.isPublicWork === true;
}

export class CloudWorkflows implements CloudWorkflowsApi {
  readonly runningByAsset = new Map<string, Promise<void>>();
  readonly startedJobKeys = new Set<string>();
  private lastEtag: string | null = null;
  private nextRulesAt = -Infinity;
  private readonly now: () => number;
  private readonly uuid: () => string;

  constructor(
    private readonly call: typeof callOp,
    private readonly client: CloudClient,
    private readonly readMedia: (path: string) => Promise<Uint8Array>,
    private readonly compressImage: (bytes: Uint8Array) => Promise<string>,
    options: CloudWorkflowsOptions = {},
  ) {
    this.now = options.now ?? Date.now;
    this.uuid = options.uuid ?? (() => crypto.randomUUID());
  }

  /** One workflow per asset: a second call waits for the running one and does nothing itself. */
  withAssetLock(assetId: string, work: () => Promise<void>): Promise<void> {
    const running = this.runningByAsset.get(assetId);
    if (running) return running;
    const entry: Promise<void> = (async () => work())().finally(() => {
      if (this.runningByAsset.get(assetId) === entry) this.runningByAsset.delete(assetId);
    });
    this.runningByAsset.set(assetId, entry);
    return entry;
  }

  /** Runs a job's body with its record kept in the core: "running", then "failed" or "queued" on failure. */
  async runJob(job: JobRecord, body: (checkpoint: JobCheckpoint, save: SaveCheckpoint) => Promise<void>): Promise<void> {
    const checkpoint: JobCheckpoint = job.checkpoint ?? {};
    const write = async (status: "running" | "queued" | "failed") => {
      await this.call("job", {
        ...(job.id !== undefined ? { id: job.id } : {}),
        assetId: job.assetId,
        type: job.type,
        key: job.key,
        checkpoint,
        status,
      });
    };
    await write("running");
    try {
      await body(checkpoint, () => write("running"));
    } catch (failure) {
      try {
        await write(isFinal(failure) ? "failed" : "queued");
      } catch {
        // The job's own failure is what the caller needs to see; the core
        // puts a job it still holds as "running" back to "queued" at start.
      }
      throw failure;
    }
  }

  /** The open job of this asset and type (and source), else a new one. */
  findOrCreateJob(asset: AssetDocument, type: JobType, snapshot: Snapshot, checkpoint: JobCheckpoint): JobRecord {
    const open = snapshot.jobs.find(
      (job) =>
        job.assetId === asset.id &&
        job.type === type &&
        (job.status === "queued" || job.status === "running") &&
        (checkpoint.source === undefined || job.checkpoint?.source === checkpoint.source),
    );
    if (open) return { ...open, checkpoint: { ...(open.checkpoint ?? {}) } };
    return { assetId: asset.id, type, key: this.uuid(), checkpoint: { ...checkpoint }, status: "queued" };
  }

  transcribe(asset: AssetDocument, progress?: Progress, job?: JobRecord): Promise<void> {
    const report = progress ?? (() => {});
    return this.withAssetLock(asset.id, async () => {
      let current = asset;
      if (needsOriginal(current) && (current.contentType === "image_note" || !current.audioLocalPath)) {
        if (!current.mediaCandidates?.length) throw new Error(expiredOriginalMessage);
        report("正在拉取原片");
        current = await this.call("ensureOriginal", { assetId: current.id });
      }
      const snapshot = await this.call("snapshot");
      const type: JobType = current.contentType === "image_note" ? "ocr_cloud" : "asr_cloud";
      const record = job ?? this.findOrCreateJob(current, type, snapshot, {});
      this.startedJobKeys.add(record.key);
      await this.runJob(record, async (checkpoint, save) => {
        await this.transcribeJob(current, snapshot, record.key, checkpoint, save, report);
      });
    });
  }

  private async transcribeJob(
    asset: AssetDocument,
    snapshot: Snapshot,
    key: string,
    checkpoint: JobCheckpoint,
    save: SaveCheckpoint,
    report: Progress,
  ): Promise<void> {
    const publicWork = isPublic(asset);
    let segments: TranscriptSegment[] = [];
    let engineName = "paraformer_v2";
    let blocks: OcrBlock[] = [];

    if (asset.contentType !== "image_note" && !checkpoint.ocrReason) {
      const audio = await this.readAudio(asset, report);
      if (audio === null) {
        checkpoint.ocrReason = "no_audio";
      } else {
        segments = await this.recogniseSpeech(asset, key, publicWork, audio, checkpoint, save, report);
      }
    }

    if (segments.length === 0) {
      if (asset.contentType === "audio") throw new FinalJobError(noSpeechMessage);
      report(asset.contentType === "image_note" ? "识别图文" : "无口播文稿，提取画面文字");
      if (!checkpoint.frames) {
        if (!hasLocalOriginal(asset)) throw new FinalJobError(expiredOriginalMessage);
        let frames: string[];
        let times: number[];
        if (asset.contentType === "image_note") {
          frames = asset.localImages?.length ? [...asset.localImages] : asset.mediaLocalPath ? [asset.mediaLocalPath] : [];
          times = [];
        } else {
          const media = await this.call("media", { assetId: asset.id, kind: "frames" });
          frames = media.paths ?? [];
          times = media.timestampsMs ?? [];
        }
        if (frames.length === 0) throw new Error("尚未收到图片媒体");
        checkpoint.frames = frames;
        checkpoint.times = times;
        await save();
      }
      blocks = await this.recogniseFrames(key, publicWork, checkpoint.frames, checkpoint.times ?? []);
      segments = ocrSegments(blocks, asset.durationMs);
      if (segments.length === 0) throw new FinalJobError("图片中未识别出文字");
      engineName = "qwen-vl-ocr";
    }

    await this.call("saveVersion", {
      assetId: asset.id,
      kind: "machine_raw",
      engineName,
      segments,
      ocr: blocks,
      fullText: segments.map((segment) => segment.text).join("\n"),
      jobKey: key,
    });
    if (snapshot.settings.autoDelete && asset.contentType === "video" && (blocks.length === 0 || checkpoint.upload)) {
      await this.call("removeOriginal", { assetId: asset.id });
    }
  }

  /** The audio track's bytes; null for a video without an audio stream. */
  private async readAudio(asset: AssetDocument, report: Progress): Promise<Uint8Array | null> {
    report("提取音频");
    try {
      const media = await this.call("media", { assetId: asset.id, kind: "audio" });
      report("读取本机音轨");
      return await this.readMedia(media.paths?.[0] ?? "");
    } catch (failure) {
      if (asset.contentType === "video" && failureText(failure) === "NO_AUDIO_STREAM") return null;
      throw failure;
    }
  }

  /** The transcript lines of the cloud speech recognition; none when it heard no speech. */
  private async recogniseSpeech(
    asset: AssetDocument,
    key: string,
    publicWork: boolean,
    audio: Uint8Array,
    checkpoint: JobCheckpoint,
    save: SaveCheckpoint,
    report: Progress,
  ): Promise<TranscriptSegment[]> {
    if (audio.byteLength === 0 || audio.byteLength > maxAudioBytes) throw new Error("音频超过 50 MiB 或内容为空");
    report("校验音频摘要");
    const request: AsrRequest = {
      idempotencyKey: key,
      audioSha256: await sha256Hex(audio),
      fileSizeBytes: audio.byteLength,
      estimatedDurationSec: estimatedDurationSec(asset.durationMs, audio.byteLength),
      isPublicWork: publicWork,
      platform: asset.platform,
      workId: asset.workId,
      engine: "paraformer_v2",
      language: "zh",
    };
    report("云端转写");
    const receipt = await this.client.asr(request, audio, checkpoint.upload, async (state) => {
      checkpoint.upload = state;
      await save();
    });
    if (receipt.ledgerState === "released") {
      if (receipt.releaseReason === "empty_speech") {
        checkpoint.ocrReason = "empty_speech";
        return [];
      }
      throw new FinalJobError(releasedMessage);
    }
    const segments = (Array.isArray(receipt.segments) ? receipt.segments : []).filter(
      (segment) => typeof segment?.text === "string" && segment.text.trim() !== "",
    );
    if (receipt.ledgerState !== "committed" || segments.length === 0) {
      throw new FinalJobError("云端转写回执无有效文稿，请重试");
    }
    return segments;
  }

  /** Text recognition of the frames, 8 per request, each batch with its own idempotency key. */
  private async recogniseFrames(key: string, publicWork: boolean, frames: string[], times: number[]): Promise<OcrBlock[]> {
    const kept: OcrBlock[] = [];
    for (let first = 0; first < frames.length; first += ocrBatch) {
      const batch = frames.slice(first, first + ocrBatch);
      const images = await Promise.all(
        batch.map(async (path, offset) => ({
          frameIndex: first + offset,
          dataUrl: await this.compressImage(await this.readMedia(path)),
        })),
      );
      const answer = await this.client.ocr({ idempotencyKey: key + "-ocr-" + first, isPublicWork: publicWork, images });
      for (const block of Array.isArray(answer?.blocks) ? answer.blocks : []) {
        const index = block.frameIndex;
        if (!Number.isInteger(index) || index < first || index >= first + batch.length) {
          throw new Error("OCR 帧号与请求不匹配");
        }
        const text = typeof block.text === "string" ? block.text : "";
        kept.push({
          ...block,
          frameIndex: index,
          text: looksLikeCoordinateList(text) ? "" : text,
          imagePath: frames[index],
          timestampMs: times[index] ?? null,
        });
      }
    }
    return kept.sort((a, b) => a.frameIndex - b.frameIndex);
  }

  polishAsset(asset: AssetDocument, source: VersionDocument, glossary: string[], job?: JobRecord): Promise<void> {
    return this.withAssetLock(asset.id, async () => {
      const snapshot = await this.call("snapshot");
      const record =
        job ?? this.findOrCreateJob(asset, "ai_polish", snapshot, { source: source.id, glossary: [...glossary] });
      this.startedJobKeys.add(record.key);
      await this.runJob(record, async (checkpoint) => {
        const answer = await this.client.polish({
          idempotencyKey: record.key,
          mode: "polish",
          transcriptText: source.fullText,
          glossaryTerms: checkpoint.glossary ?? [],
        });
        const text = typeof answer?.text === "string" ? answer.text : "";
        if (text.trim() === "") throw new FinalJobError("AI 精修返回为空，请重试");
        const lines = text
          .trim()
          .split(/\r?\n/)
          .filter((line) => line !== "");
        const segments =
          lines.length === source.segments.length
            ? source.segments.map((segment, i) => ({ ...segment, text: lines[i] }))
            : [];
        await this.call("saveVersion", {
          assetId: asset.id,
          kind: "ai_polished",
          engineName: "cloud-polish",
          segments,
          fullText: text,
          parentVersionId: source.id,
          jobKey: record.key,
        });
      });
    });
  }

  async createText(_assetId: string, request: Omit<PolishRequest, "idempotencyKey">): Promise<string> {
    const answer = await this.client.polish({ ...request, idempotencyKey: this.uuid() });
    const text = typeof answer?.text === "string" ? answer.text : "";
    if (text.trim() === "") throw new Error("AI 返回为空");
    return text;
  }

  async syncCaptures(onSnapshot?: (snapshot: Snapshot) => void): Promise<boolean> {
    const snapshot = await this.call("snapshot");
    onSnapshot?.(snapshot);
    let changed = false;

    for (const capture of snapshot.captures ?? []) {
      const parsed = buildParsedCapture(capture.id, capture.envelope, snapshot.rules);
      const answer = await this.call("applyCapture", parsed);
      changed = true;
      // The rest wait for the next run, which parses them with the rules then active.
      if (answer?.retry === true || (parsed.emptyRate > 0.4 && parsed.total >= 3)) break;
    }

    if (await this.refreshRules()) changed = true;

    // A job whose asset is gone cannot run; it must not keep the others waiting.
    const job = snapshot.jobs.find(
      (candidate) =>
        candidate.status === "queued" &&
        !this.startedJobKeys.has(candidate.key) &&
        !this.runningByAsset.has(candidate.assetId) &&
        snapshot.assets.some((asset) => asset.id === candidate.assetId),
    );
    const asset = job && snapshot.assets.find((candidate) => candidate.id === job.assetId);
    if (job && asset) {
      this.startedJobKeys.add(job.key);
      const checkpoint = job.checkpoint ?? {};
      if (job.type === "ai_polish") {
        const detail = await this.call("detail", { assetId: asset.id });
        const source = detail.versions.find((version) => version.id === checkpoint.source);
        if (source) await this.polishAsset(asset, source, checkpoint.glossary ?? [], job);
      } else if (job.type === "asr_cloud" || job.type === "ocr_cloud") {
        await this.transcribe(asset, undefined, job);
      }
      changed = true;
    }
    return changed;
  }

  /** Fetches the signed rules when due; true when the refresh completed. Its failures are dropped. */
  async refreshRules(): Promise<boolean> {
    if (this.now() < this.nextRulesAt) return false;
    this.nextRulesAt = this.now() + rulesRetryMs;
    try {
      const result = await this.client.rules(this.lastEtag);
      if (result) {
        try {
          await this.call("acceptRules", { envelope: result.envelope });
        } catch (failure) {
          if (!failureText(failure).includes("Older manifest")) throw failure;
        }
        this.lastEtag = result.etag ?? null;
      }
      this.nextRulesAt = this.now() + rulesRefreshMs;
      return true;
    } catch {
      return false;
    }
  }
}
