// The cloud double of the unit tests: the scripted service of cloudService.ts
// with an in-process fetch (no socket; a fake clock welcome) besides its
// server, and Node's own fetch for that server.
import { bufferedAnswer, type HttpFetch, type HttpRequest } from "../http";
import { answerText, CloudService, lower } from "./cloudService";

export type { CloudScript, DoubleAnswer, DoubleRequest } from "./cloudService";

export class CloudDouble extends CloudService {
  /**
   * The in-process fetch: no socket, same answers. Like the shell's plug-in it
   * refuses a Content-Length chosen by the page and sends the body's own.
   */
  readonly fetch: HttpFetch = async (request: HttpRequest) => {
    const url = new URL(request.url);
    const body =
      request.body === undefined
        ? new Uint8Array(0)
        : typeof request.body === "string"
          ? new TextEncoder().encode(request.body)
          : request.body;
    const headers = lower(request.headers);
    if ("content-length" in headers) throw "Header not allowed: Content-Length";
    if (request.body !== undefined) headers["content-length"] = String(body.length);
    const answer = this.handle({ method: request.method, path: url.pathname, headers, body });
    const text = answerText(answer);
    return bufferedAnswer(answer.status, Object.entries(answer.headers ?? {}), new TextEncoder().encode(text));
  };
}

/** A request over real HTTP with Node's fetch: no redirect followed, cancelled after its time limit. */
export const nodeFetch: HttpFetch = async (request) => {
  const answer = await fetch(request.url, {
    method: request.method,
    headers: request.headers,
    body: request.body as BodyInit | undefined,
    redirect: "manual",
    signal: AbortSignal.timeout(request.timeoutMs),
  });
  const body = new Uint8Array(await answer.arrayBuffer());
  return bufferedAnswer(answer.status, [...answer.headers.entries()], body);
};
