// The client of the cloud AI service (the control plane): requests under
// "/v1/", idempotency keys, error answers as `ControlPlaneError`, polling of
// answers that are still being worked on, and the transcription protocol
// with its presigned upload straight to the media bucket.
import type { SignedEnvelope, TranscriptSegment, UploadState } from "../core/types";
import type { PolishRequest } from "./api";
import type { HttpAnswer, HttpFetch } from "./http";

export type { UploadState };

export class ControlPlaneError extends Error {
  readonly status: number;
  constructor(status: number, message: string) {
    super(message);
    this.name = "ControlPlaneError";
    this.status = status;
  }
}

export interface AsrRequest {
  idempotencyKey: string;
  audioSha256: string;
  fileSizeBytes: number;
  estimatedDurationSec: number;
  isPublicWork: boolean;
  platform: string;
  workId: string;
  engine: "paraformer_v2";
  language: "zh";
}

export interface AsrReceipt {
  ledgerState: "held" | "committed" | "released" | string;
  releaseReason?: string | null;
  segments?: TranscriptSegment[];
}

export interface UploadContract {
  ossPutUrl: string;
  ossObjectKey: string;
  ossRequiredHeaders: Record<string, string>;
  jobId: string;
}

export interface OcrImage {
  frameIndex: number;
  dataUrl: string;
}

export interface OcrRequest {
  idempotencyKey: string;
  isPublicWork: boolean;
  images: OcrImage[];
}

export interface OcrAnswerBlock {
  frameIndex: number;
  text: string;
  [field: string]: unknown;
}

export interface OcrAnswer {
  blocks: OcrAnswerBlock[];
}

export interface PolishAnswer {
  text?: string | null;
}

export interface RulesFeedResult {
  envelope: SignedEnvelope;
  etag: string | null;
}

export type Wait = (ms: number) => Promise<void>;

/**
 * Extra headers for every control-plane request. The program gives none: the
 * shell attaches the service's token itself, so the page never holds it.
 */
export type CloudCredentials = () => Record<string, string> | Promise<Record<string, string>>;

export interface ControlPlaneOptions {
  credentials?: CloudCredentials;
  /** The current time in milliseconds; the transcription deadline reads it. */
  now?: () => number;
}

export const timerWait: Wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const requestTimeoutMs = 270_000;
const uploadTimeoutMs = 240_000;
const pollIntervalMs = 2_000;
const pollAttempts = 301;
const transcriptionDeadlineMs = 7_200_000;
const loopbackHosts = ["localhost", "127.0.0.1", "[::1]"];
const forbiddenUploadHeaders = ["authorization", "cookie", "proxy-authorization"];

const originMessage = "控制面需要 HTTPS 或本机地址";
const stillWorkingMessage = "云任务仍在处理，可继续查询";
const contractMessage = "预签名上传契约无效";
const uploadUrlMessage = "上传地址无效";
const asrTimeoutMessage = "等待转写超时，可恢复此任务";

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function nonEmptyText(value: unknown): value is string {
  return typeof value === "string" && value !== "";
}

/** The checked contract, or a failure when it could upload anywhere or the wrong length. */
function checkContract(answer: Record<string, unknown>, byteLength: number): UploadContract {
  const headers = answer.ossRequiredHeaders;
  if (!nonEmptyText(answer.ossPutUrl) || !nonEmptyText(answer.ossObjectKey) || !isObject(headers)) {
    throw new Error(contractMessage);
  }
  const entries = Object.entries(headers);
  if (entries.length === 0) throw new Error(contractMessage);
  let contentLength: unknown;
  for (const [name, value] of entries) {
    const lower = name.toLowerCase();
    if (forbiddenUploadHeaders.includes(lower) || typeof value !== "string") throw new Error(contractMessage);
    if (lower === "content-length") contentLength = value;
  }
  if (contentLength !== String(byteLength)) throw new Error(contractMessage);
  return {
    ossPutUrl: answer.ossPutUrl,
    ossObjectKey: answer.ossObjectKey,
    ossRequiredHeaders: headers as Record<string, string>,
    jobId: String(answer.jobId ?? ""),
  };
}

/**
 * The contract's headers as the upload sends them: its Content-Length, checked
 * against the audio, is the transport's to set from the body (a page may not).
 */
function uploadHeaders(required: Record<string, string>): Record<string, string> {
  return Object.fromEntries(Object.entries(required).filter(([name]) => name.toLowerCase() !== "content-length"));
}

export class ControlPlaneClient {
  private readonly base: string;
  private readonly host: string;
  private readonly credentials: CloudCredentials;
  private readonly now: () => number;

  constructor(
    origin: string,
    private readonly fetch: HttpFetch,
    private readonly wait: Wait = timerWait,
    options: ControlPlaneOptions = {},
  ) {
    let url: URL;
    try {
      url = new URL(origin);
    } catch {
      throw new Error(originMessage);
    }
    const secure = url.protocol === "https:" || (url.protocol === "http:" && loopbackHosts.includes(url.hostname));
    if (url.username !== "" || url.password !== "" || !secure) throw new Error(originMessage);
    this.base = url.protocol + "//" + url.host;
    this.host = url.hostname;
    this.credentials = options.credentials ?? (() => ({}));
    this.now = options.now ?? Date.now;
  }

  async send(path: string, body?: object, extraHeaders: Record<string, string> = {}): Promise<HttpAnswer> {
    const headers: Record<string, string> = { ...extraHeaders, ...(await this.credentials()) };
    let data: string | undefined;
    if (body !== undefined) {
      headers["Content-Type"] = "application/json";
      if (Object.prototype.hasOwnProperty.call(body, "idempotencyKey")) {
        headers["Idempotency-Key"] = String((body as { idempotencyKey: unknown }).idempotencyKey);
      }
      data = JSON.stringify(body);
    }
    const answer = await this.fetch({
      method: data === undefined ? "GET" : "POST",
      url: this.base + "/v1/" + path,
      headers,
      body: data,
      timeoutMs: requestTimeoutMs,
    });
    const status = answer.status;
    if ((status < 200 || status > 299) && status !== 304) {
      let parsed: unknown = {};
      try {
        parsed = JSON.parse(await answer.text());
      } catch {
        parsed = {};
      }
      const error = isObject(parsed) && nonEmptyText(parsed.error) ? parsed.error : "控制面请求失败 " + status;
      throw new ControlPlaneError(status, error);
    }
    return answer;
  }

  /** Repeats the same request while the service answers 202, then parses the answer. */
  async poll<T>(path: string, body: object): Promise<T> {
    for (let attempt = 0; attempt < pollAttempts; attempt += 1) {
      const answer = await this.send(path, body);
      if (answer.status !== 202) return JSON.parse(await answer.text()) as T;
      await answer.discard();
      await this.wait(pollIntervalMs);
    }
    throw new Error(stillWorkingMessage);
  }

  /** The signed rules feed; nothing when the previous ETag still holds. */
  async rules(previousEtag?: string | null): Promise<RulesFeedResult | undefined> {
    const answer = await this.send("rules/latest", undefined, previousEtag ? { "If-None-Match": previousEtag } : {});
    if (answer.status === 304) {
      await answer.discard();
      return undefined;
    }
    const envelope = JSON.parse(await answer.text()) as SignedEnvelope;
    return { envelope, etag: answer.header("etag") };
  }

  async asr(
    request: AsrRequest,
    audio: Uint8Array,
    upload: UploadState | undefined,
    store: (state: UploadState) => Promise<void>,
  ): Promise<AsrReceipt> {
    let state = upload;
    if (!state || !state.uploaded) {
      const prepared: unknown = JSON.parse(await (await this.send("asr/prepare", request)).text());
      if (!isObject(prepared)) throw new Error(contractMessage);
      if (prepared.receipt !== undefined && prepared.receipt !== null) return prepared.receipt as AsrReceipt;
      const contract = checkContract(prepared, audio.byteLength);
      this.checkUploadUrl(contract.ossPutUrl);
      state = { jobId: contract.jobId, objectKey: contract.ossObjectKey, uploaded: false };
      await store(state);
      const put = await this.fetch({
        method: "PUT",
        url: contract.ossPutUrl,
        headers: uploadHeaders(contract.ossRequiredHeaders),
        body: audio,
        timeoutMs: uploadTimeoutMs,
      });
      await put.discard();
      if ((put.status < 200 || put.status > 299) && put.status !== 409) {
        throw new ControlPlaneError(put.status, "音频直传失败 " + put.status);
      }
      state = { ...state, uploaded: true };
      await store(state);
    }
    const submitted = await this.send("asr/submit", {
      jobId: state.jobId,
      ossObjectKey: state.objectKey,
      idempotencyKey: request.idempotencyKey,
    });
    let receipt = JSON.parse(await submitted.text()) as AsrReceipt;
    const deadline = this.now() + transcriptionDeadlineMs;
    while (receipt.ledgerState === "held" && this.now() <= deadline) {
      await this.wait(pollIntervalMs);
      const answer = await this.send("asr/jobs/" + encodeURIComponent(state.jobId));
      receipt = JSON.parse(await answer.text()) as AsrReceipt;
    }
    if (receipt.ledgerState === "held") throw new Error(asrTimeoutMessage);
    return receipt;
  }

  ocr(request: OcrRequest): Promise<OcrAnswer> {
    return this.poll<OcrAnswer>("ocr/extract", request);
  }

  polish(request: PolishRequest): Promise<PolishAnswer> {
    return this.poll<PolishAnswer>("ai/polish", request);
  }

  private checkUploadUrl(href: string): void {
    let url: URL;
    try {
      url = new URL(href);
    } catch {
      throw new Error(uploadUrlMessage);
    }
    const loopbackPair = url.protocol === "http:" && url.hostname === "127.0.0.1" && this.host === "127.0.0.1";
    if (url.username !== "" || url.password !== "" || !(url.protocol === "https:" || loopbackPair)) {
      throw new Error(uploadUrlMessage);
    }
  }
}
