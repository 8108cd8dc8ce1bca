// The one way the page makes an HTTP request: through the desktop shell's
// HTTP plug-in, which refuses any URL outside the two cloud origins before a
// byte is sent and never follows a redirect. The client is written against
// `HttpFetch`, so tests can put a loopback double behind it.
import { sharedConfig } from "../config";
import { encodeBase64 } from "../core/exportBytes";
import { invoke as invokeCommand } from "../core/client";

export interface HttpRequest {
  method: string;
  url: string;
  headers: Record<string, string>;
  body?: string | Uint8Array;
  /** The whole exchange is cancelled after this many milliseconds. */
  timeoutMs: number;
}

export interface HttpAnswer {
  status: number;
  /** A header of the answer by name, ignoring case; null when absent. */
  header(name: string): string | null;
  text(): Promise<string>;
  /** Reads and drops the body. */
  discard(): Promise<void>;
}

export type HttpFetch = (request: HttpRequest) => Promise<HttpAnswer>;

export function bufferedAnswer(status: number, headers: [string, string][], body: Uint8Array): HttpAnswer {
  return {
    status,
    header(name) {
      const wanted = name.toLowerCase();
      const found = headers.find(([key]) => key.toLowerCase() === wanted);
      return found ? found[1] : null;
    },
    text: async () => new TextDecoder().decode(body),
    discard: async () => {},
  };
}

function asBytes(value: unknown): Uint8Array {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (Array.isArray(value)) return Uint8Array.from(value as number[]);
  return new Uint8Array(0);
}

type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

/** The failure of a request past its time limit, in the words the native side uses for a time-out. */
function timedOut(url: string): string {
  return sharedConfig.networkFailures.timedOut + ": " + new URL(url).hostname;
}

/**
 * A request through the shell's HTTP plug-in. The answer's body is read
 * whole within the time limit; a request that runs past it is cancelled and
 * fails as timed out. Other failures are the plug-in's own.
 */
export function shellFetch(invoke: Invoke = invokeCommand): HttpFetch {
  return async (request) => {
    const data =
      request.body === undefined
        ? null
        : encodeBase64(typeof request.body === "string" ? new TextEncoder().encode(request.body) : request.body);
    const rid = await invoke("plugin:http|fetch", {
      clientConfig: { method: request.method, url: request.url, headers: Object.entries(request.headers), data },
    });
    let late = false;
    const timer = setTimeout(() => {
      late = true;
      invoke("plugin:http|fetch_cancel", { rid }).catch(() => {});
    }, request.timeoutMs);
    try {
      const head = (await invoke("plugin:http|fetch_send", { rid })) as {
        status: number;
        headers?: [string, string][];
      };
      const pieces: Uint8Array[] = [];
      let length = 0;
      for (;;) {
        if (late) throw timedOut(request.url);
        const piece = asBytes(await invoke("plugin:http|fetch_read_body", { rid }));
        if (piece.length === 0) break;
        pieces.push(piece);
        length += piece.length;
      }
      const body = new Uint8Array(length);
      let at = 0;
      for (const piece of pieces) {
        body.set(piece, at);
        at += piece.length;
      }
      return bufferedAnswer(head.status, head.headers ?? [], body);
    } catch (failure) {
      throw late ? timedOut(request.url) : failure;
    } finally {
      clearTimeout(timer);
    }
  };
}
