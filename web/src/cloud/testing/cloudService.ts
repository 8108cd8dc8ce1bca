// A stand-in for the cloud service and its upload bucket, for tests. It
// answers from a script: the rules feed with its ETag, "asr/prepare" with a
// contract or a receipt, the bucket's PUT (which checks Content-Length),
// submission and job polling, text recognition and polishing with a number
// of 202 answers first, and keeps every request it was sent. It serves over
// HTTP or HTTPS on 127.0.0.1 and needs nothing but Node, so the window roads
// run it too (tests/e2e/window/cloud.mjs); `CloudDouble` adds an in-process
// fetch for the unit tests.
import { createHash } from "node:crypto";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { createServer as createHttpsServer } from "node:https";
import type { AddressInfo } from "node:net";

export interface DoubleRequest {
  method: string;
  path: string;
  headers: Record<string, string>;
  body: Uint8Array;
  json?: any;
}

export interface DoubleAnswer {
  status: number;
  headers?: Record<string, string>;
  body?: unknown;
}

export interface CloudScript {
  /** The rules feed: its envelope and ETag; an equal If-None-Match gets 304. */
  rules?: { envelope: unknown; etag: string | null } | { status: number };
  /** "asr/prepare": a receipt the service already holds, else an upload contract. */
  prepareReceipt?: unknown;
  /** Headers of the contract besides Content-Length; Content-Length given here replaces the real one. */
  contractHeaders?: Record<string, string>;
  /** The upload URL; the bucket under `bucketOrigin` when missing. */
  putUrl?: string;
  /** The origin of the upload URLs this double hands out; its own when missing. */
  bucketOrigin?: string;
  /** Statuses of the PUT answers in turn; after them the bucket stores the object. */
  putStatuses?: number[];
  /** "held" answers of submission and job polling before the final receipt. */
  held?: number;
  finalReceipt?: unknown;
  /** 202 answers before each text recognition answer. */
  ocrPending?: number;
  ocr?: (request: any) => DoubleAnswer;
  polishPending?: number;
  polish?: (request: any) => DoubleAnswer;
}

export function lower(headers: Record<string, string>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [name, value] of Object.entries(headers)) out[name.toLowerCase()] = value;
  return out;
}

/** An answer's body as sent: as it is when text, else its JSON. */
export function answerText(answer: DoubleAnswer): string {
  return answer.body === undefined ? "" : typeof answer.body === "string" ? answer.body : JSON.stringify(answer.body);
}

export class CloudService {
  origin = "http://127.0.0.1:9";
  requests: DoubleRequest[] = [];
  objects = new Map<string, Uint8Array>();
  /** What "asr/prepare" announced per object key: the audio's digest and size. */
  private announced = new Map<string, { sha: string; size: number }>();
  private held = 0;
  private pending = new Map<string, number>();
  private putCount = 0;
  private server: Server | null = null;

  constructor(public script: CloudScript = {}) {}

  /** Requests to one path (without "/v1/"), in order. */
  to(path: string): DoubleRequest[] {
    return this.requests.filter((request) => request.path === path || request.path === "/v1/" + path);
  }

  handle(request: DoubleRequest): DoubleAnswer {
    if (request.body.length > 0 && request.headers["content-type"] === "application/json") {
      request.json = JSON.parse(new TextDecoder().decode(request.body));
    }
    this.requests.push(request);
    const s = this.script;
    const path = request.path;
    if (request.method === "PUT" && path.startsWith("/bucket/")) return this.put(request);
    if (path === "/v1/rules/latest" && request.method === "GET") {
      const rules = s.rules;
      if (!rules) return { status: 404, body: { error: "no rules" } };
      if ("status" in rules) return { status: rules.status, body: {} };
      if (rules.etag !== null && request.headers["if-none-match"] === rules.etag) return { status: 304 };
      return { status: 200, headers: rules.etag ? { ETag: rules.etag } : {}, body: rules.envelope };
    }
    if (path === "/v1/asr/prepare") {
      if (s.prepareReceipt !== undefined) return { status: 200, body: { receipt: s.prepareReceipt } };
      const key = "audio/" + request.json.idempotencyKey;
      this.announced.set(key, { sha: request.json.audioSha256, size: request.json.fileSizeBytes });
      return {
        status: 200,
        body: {
          ossPutUrl: s.putUrl ?? (s.bucketOrigin ?? this.origin) + "/bucket/" + key,
          ossObjectKey: key,
          ossRequiredHeaders: {
            "Content-Type": "audio/mpeg",
            "Content-Length": String(request.json.fileSizeBytes),
            ...(s.contractHeaders ?? {}),
          },
          jobId: "job/" + request.json.idempotencyKey,
        },
      };
    }
    if (path === "/v1/asr/submit" || path.startsWith("/v1/asr/jobs/")) {
      if (path === "/v1/asr/submit") {
        const object = this.objects.get(request.json.ossObjectKey);
        if (!object) return { status: 422, body: { error: "object missing" } };
        const announced = this.announced.get(request.json.ossObjectKey);
        const sha = createHash("sha256").update(object).digest("hex");
        if (announced && (announced.sha !== sha || announced.size !== object.length)) {
          return { status: 422, body: { error: "audio digest mismatch" } };
        }
        this.held = s.held ?? 0;
      }
      if (this.held > 0) {
        this.held -= 1;
        return { status: path === "/v1/asr/submit" ? 202 : 200, body: { ledgerState: "held", segments: [] } };
      }
      return { status: 200, body: s.finalReceipt ?? { ledgerState: "committed", segments: [] } };
    }
    if (path === "/v1/ocr/extract") return this.polled(request, s.ocrPending ?? 0, s.ocr);
    if (path === "/v1/ai/polish") return this.polled(request, s.polishPending ?? 0, s.polish);
    return { status: 404, body: { error: "not found" } };
  }

  private put(request: DoubleRequest): DoubleAnswer {
    const scripted = this.script.putStatuses?.[this.putCount];
    this.putCount += 1;
    if (scripted !== undefined) return { status: scripted };
    if (request.headers["content-length"] !== String(request.body.length)) return { status: 400 };
    const key = decodeURIComponent(request.path.slice("/bucket/".length));
    if (this.objects.has(key)) return { status: 409 };
    this.objects.set(key, request.body);
    return { status: 200 };
  }

  private polled(request: DoubleRequest, pending: number, answer?: (request: any) => DoubleAnswer): DoubleAnswer {
    const key = request.path + " " + request.headers["idempotency-key"];
    const seen = this.pending.get(key) ?? 0;
    if (seen < pending) {
      this.pending.set(key, seen + 1);
      return { status: 202, body: { state: "working" } };
    }
    return answer ? answer(request.json) : { status: 500, body: {} };
  }

  /**
   * Serves the answers over HTTP on 127.0.0.1, or over HTTPS with `tls` (a PEM
   * key and certificate chain); the origin becomes the server's.
   */
  async listen(tls?: { key: string; cert: string }): Promise<string> {
    const serve = (incoming: IncomingMessage, outgoing: ServerResponse) => {
      const chunks: Buffer[] = [];
      incoming.on("data", (chunk: Buffer) => chunks.push(chunk));
      incoming.on("end", () => {
        const headers: Record<string, string> = {};
        for (const [name, value] of Object.entries(incoming.headers)) {
          if (typeof value === "string") headers[name] = value;
        }
        const url = new URL(incoming.url ?? "/", this.origin);
        let answer: DoubleAnswer;
        try {
          answer = this.handle({ method: incoming.method ?? "GET", path: url.pathname, headers, body: new Uint8Array(Buffer.concat(chunks)) });
        } catch (error) {
          answer = { status: 500, body: { error: String(error) } };
        }
        const text = answerText(answer);
        outgoing.writeHead(answer.status, { "content-type": "application/json", ...(answer.headers ?? {}) });
        outgoing.end(answer.status === 304 ? undefined : text);
      });
    };
    this.server = tls ? createHttpsServer(tls, serve) : createServer(serve);
    await new Promise<void>((resolve) => this.server!.listen(0, "127.0.0.1", resolve));
    this.origin = (tls ? "https" : "http") + "://127.0.0.1:" + (this.server.address() as AddressInfo).port;
    return this.origin;
  }

  close(): Promise<void> {
    return new Promise((resolve) => (this.server ? this.server.close(() => resolve()) : resolve()));
  }
}

