import { createHash } from "node:crypto";
import { ControlPlaneClient, ControlPlaneError, type AsrRequest, type UploadState } from "./client";
import { bufferedAnswer, type HttpFetch, type HttpRequest } from "./http";
import { CloudDouble, type CloudScript } from "./testing/cloudDouble";

/** A fetch that answers every request with the same status and body, recording what was sent. */
function fixedFetch(status: number, body = "", headers: [string, string][] = []) {
  const sent: HttpRequest[] = [];
  const fetch: HttpFetch = async (request) => {
    sent.push(request);
    return bufferedAnswer(status, headers, new TextEncoder().encode(body));
  };
  return { sent, fetch };
}

function fakeTime() {
  const time = { now: 0, waits: [] as number[] };
  const wait = async (ms: number) => {
    time.waits.push(ms);
    time.now += ms;
  };
  return { time, wait, now: () => time.now };
}

const audio = new Uint8Array(1000).fill(7);

function asrRequest(key = "job-key"): AsrRequest {
  return {
    idempotencyKey: key,
    audioSha256: createHash("sha256").update(audio).digest("hex"),
    fileSizeBytes: audio.length,
    estimatedDurationSec: 1,
    isPublicWork: true,
    platform: "douyin",
    workId: "w1",
    engine: "paraformer_v2",
    language: "zh",
  };
}

function withDouble(script: CloudScript) {
  const cloud = new CloudDouble(script);
  const { time, wait, now } = fakeTime();
  const client = new ControlPlaneClient(cloud.origin, cloud.fetch, wait, {
    now,
    credentials: () => ({ Authorization: "Bearer test-token" }),
  });
  const stored: UploadState[] = [];
  const store = async (state: UploadState) => {
    stored.push(state);
  };
  return { cloud, client, time, stored, store };
}

async function failure(promise: Promise<unknown>): Promise<unknown> {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  throw new Error("expected a failure");
}

const committed = { ledgerState: "committed", segments: [{ seq: 0, startMs: 0, endMs: 900, speaker: null, text: "你好" }] };

test.each([
  ["https", "https://api.example.test", true],
  ["http on localhost", "http://localhost:8080", true],
  ["http on 127.0.0.1", "http://127.0.0.1:9", true],
  ["http on [::1]", "http://[::1]:9", true],
  ["http elsewhere", "http://api.example.test", false],
  ["http on a look-alike of localhost", "http://localhost.example.test", false],
  ["a user name", "https://user@api.example.test", false],
  ["a password", "https://user:pw@api.example.test", false],
  ["another scheme", "ftp://api.example.test", false],
  ["no URL at all", "api.example.test", false],
])("the origin: %s", (_name, origin, accepted) => {
  const make = () => new ControlPlaneClient(origin, fixedFetch(200).fetch);
  if (accepted) expect(make).not.toThrow();
  else expect(make).toThrow("控制面需要 HTTPS 或本机地址");
});

test("requests go to /v1/ at the root of the origin, with credentials, JSON and idempotency headers as the body asks", async () => {
  const { sent, fetch } = fixedFetch(200, "{}");
  const client = new ControlPlaneClient("https://api.example.test/some/base/?q=1", fetch, async () => {}, {
    credentials: async () => ({ Authorization: "Bearer t" }),
  });
  await client.send("rules/latest");
  await client.send("ai/polish", { mode: "polish" }, { "X-Extra": "1" });
  await client.send("ai/polish", { idempotencyKey: 42 });
  expect(sent.map((r) => [r.method, r.url, r.timeoutMs])).toEqual([
    ["GET", "https://api.example.test/v1/rules/latest", 270_000],
    ["POST", "https://api.example.test/v1/ai/polish", 270_000],
    ["POST", "https://api.example.test/v1/ai/polish", 270_000],
  ]);
  expect(sent[0].headers).toEqual({ Authorization: "Bearer t" });
  expect(sent[0].body).toBeUndefined();
  expect(sent[1].headers).toEqual({ "X-Extra": "1", Authorization: "Bearer t", "Content-Type": "application/json" });
  expect(sent[2].headers["Idempotency-Key"]).toBe("42");
  expect(JSON.parse(String(sent[2].body))).toEqual({ idempotencyKey: 42 });
});

test.each([
  ["an error text", 500, '{"error":"quota exceeded"}', "quota exceeded"],
  ["an empty error text", 400, '{"error":""}', "控制面请求失败 400"],
  ["a body that is not JSON", 502, "<html>bad gateway</html>", "控制面请求失败 502"],
  ["an empty body", 401, "", "控制面请求失败 401"],
  ["a redirect", 301, "", "控制面请求失败 301"],
  ["a JSON array", 413, "[1]", "控制面请求失败 413"],
])("an error answer with %s fails with its status", async (_name, status, body, message) => {
  const client = new ControlPlaneClient("https://api.example.test", fixedFetch(status, body).fetch);
  const error = await failure(client.send("asr/submit", {}));
  expect(error).toBeInstanceOf(ControlPlaneError);
  expect((error as ControlPlaneError).status).toBe(status);
  expect((error as Error).message).toBe(message);
});

test("the rules feed: an envelope with its ETag, nothing on 304 with If-None-Match, a failure otherwise", async () => {
  const envelope = { keyId: "k", payloadBase64: "cA==", signatureEd25519: "c2ln" };
  const { cloud, client } = withDouble({ rules: { envelope, etag: '"v1"' } });
  expect(await client.rules()).toEqual({ envelope, etag: '"v1"' });
  expect(await client.rules('"v1"')).toBeUndefined();
  expect(cloud.to("rules/latest").map((r) => r.headers["if-none-match"])).toEqual([undefined, '"v1"']);
  const broken = withDouble({ rules: { status: 500 } });
  expect(((await failure(broken.client.rules('"v1"'))) as Error).message).toBe("控制面请求失败 500");
});

test("a task answered 202 every time is asked 301 times with the same key, then reported still working", async () => {
  const { cloud, client, time } = withDouble({ polishPending: 10_000 });
  const error = await failure(client.polish({ idempotencyKey: "p1", mode: "polish", transcriptText: "x" }));
  expect((error as Error).message).toBe("云任务仍在处理，可继续查询");
  expect(cloud.to("ai/polish")).toHaveLength(301);
  expect(new Set(cloud.to("ai/polish").map((r) => r.headers["idempotency-key"]))).toEqual(new Set(["p1"]));
  expect(time.waits).toHaveLength(301);
  expect(time.waits.every((ms) => ms === 2_000)).toBe(true);
});

test("a task answered 202 a few times gives the answer that follows", async () => {
  const { cloud, client } = withDouble({
    ocrPending: 3,
    ocr: (request) => ({ status: 200, body: { blocks: [{ frameIndex: request.images[0].frameIndex, text: "字" }] } }),
  });
  const answer = await client.ocr({ idempotencyKey: "o", isPublicWork: false, images: [{ frameIndex: 0, dataUrl: "data:," }] });
  expect(answer.blocks).toEqual([{ frameIndex: 0, text: "字" }]);
  expect(cloud.to("ocr/extract")).toHaveLength(4);
});

test("a transcription uploads once, stores its state before and after the PUT, and waits for the receipt", async () => {
  const { cloud, client, stored, store, time } = withDouble({ held: 3, finalReceipt: committed });
  const receipt = await client.asr(asrRequest(), audio, undefined, store);
  expect(receipt).toEqual(committed);
  expect(stored).toEqual([
    { jobId: "job/job-key", objectKey: "audio/job-key", uploaded: false },
    { jobId: "job/job-key", objectKey: "audio/job-key", uploaded: true },
  ]);
  const put = cloud.requests.find((r) => r.method === "PUT")!;
  expect(put.headers).toEqual({ "content-type": "audio/mpeg", "content-length": "1000" });
  expect(cloud.objects.get("audio/job-key")).toEqual(audio);
  expect(cloud.to("asr/submit")[0].json).toEqual({ jobId: "job/job-key", ossObjectKey: "audio/job-key", idempotencyKey: "job-key" });
  expect(cloud.requests.filter((r) => r.path.startsWith("/v1/asr/jobs/")).map((r) => r.path)).toEqual([
    "/v1/asr/jobs/job%2Fjob-key",
    "/v1/asr/jobs/job%2Fjob-key",
    "/v1/asr/jobs/job%2Fjob-key",
  ]);
  expect(time.waits).toEqual([2_000, 2_000, 2_000]);
});

test.each([
  ["a resumed upload that is recorded as uploaded", { jobId: "job/job-key", objectKey: "audio/job-key", uploaded: true }, 0, 0],
  ["a resumed upload that is not", { jobId: "job/job-key", objectKey: "audio/job-key", uploaded: false }, 1, 1],
  ["a new one", undefined, 1, 1],
])("%s asks for a contract and uploads accordingly", async (_name, upload, prepares, puts) => {
  const { cloud, client, store } = withDouble({ finalReceipt: committed });
  cloud.objects.set("audio/job-key", audio);
  cloud.script.putStatuses = [409];
  await client.asr(asrRequest(), audio, upload, store);
  expect(cloud.to("asr/prepare")).toHaveLength(prepares);
  expect(cloud.requests.filter((r) => r.method === "PUT")).toHaveLength(puts);
  expect(cloud.to("asr/submit")).toHaveLength(1);
});

test("a receipt already held by the service is returned with nothing uploaded", async () => {
  const { cloud, client, stored, store } = withDouble({ prepareReceipt: committed });
  expect(await client.asr(asrRequest(), audio, undefined, store)).toEqual(committed);
  expect(stored).toEqual([]);
  expect(cloud.requests.map((r) => r.path)).toEqual(["/v1/asr/prepare"]);
});

test.each([
  ["a cookie header", { Cookie: "a=b" }],
  ["an authorization header in upper case", { AUTHORIZATION: "x" }],
  ["a proxy authorization header", { "proxy-authorization": "x" }],
  ["a Content-Length one byte short", { "Content-Length": "999" }],
  ["a Content-Length one byte long", { "content-length": "1001" }],
  ["a Content-Length with a sign", { "Content-Length": "+1000" }],
])("a contract with %s is refused before anything is stored or sent", async (_name, headers) => {
  const { cloud, client, stored, store } = withDouble({ contractHeaders: headers });
  expect(((await failure(client.asr(asrRequest(), audio, undefined, store))) as Error).message).toBe("预签名上传契约无效");
  expect(stored).toEqual([]);
  expect(cloud.requests.filter((r) => r.method === "PUT")).toHaveLength(0);
});

test("a contract without Content-Length, object key or upload URL is refused", async () => {
  for (const answer of [
    { ossPutUrl: "https://b.test/x", ossObjectKey: "k", ossRequiredHeaders: { "Content-Type": "a" }, jobId: "j" },
    { ossPutUrl: "https://b.test/x", ossObjectKey: "", ossRequiredHeaders: { "Content-Length": "1000" }, jobId: "j" },
    { ossPutUrl: "", ossObjectKey: "k", ossRequiredHeaders: { "Content-Length": "1000" }, jobId: "j" },
    { ossPutUrl: "https://b.test/x", ossObjectKey: "k", ossRequiredHeaders: {}, jobId: "j" },
  ]) {
    const client = new ControlPlaneClient("https://api.example.test", fixedFetch(200, JSON.stringify(answer)).fetch);
    expect(((await failure(client.asr(asrRequest(), audio, undefined, async () => {}))) as Error).message).toBe(
      "预签名上传契约无效",
    );
  }
});

test.each([
  ["https://api.example.test", "http://bucket.example.test/x", false],
  ["http://127.0.0.1:9", "http://localhost:9/x", false],
  ["http://localhost:9", "http://127.0.0.1:9/x", false],
  ["http://127.0.0.1:9", "http://127.0.0.1:10/x", true],
  ["https://api.example.test", "https://user:pw@bucket.example.test/x", false],
  ["https://api.example.test", "bucket.example.test/x", false],
  ["https://api.example.test", "https://bucket.example.test/x", true],
])("from %s an upload to %s: accepted %s", async (origin, putUrl, accepted) => {
  const cloud = new CloudDouble({ putUrl, finalReceipt: committed });
  cloud.origin = origin;
  const client = new ControlPlaneClient(origin, cloud.fetch, async () => {});
  const outcome = await client.asr(asrRequest(), audio, undefined, async () => {}).catch((e: Error) => e.message);
  // An accepted URL reaches the fetch; this double's bucket lives only under /bucket/.
  if (accepted) expect(cloud.requests.filter((r) => r.method === "PUT")).toHaveLength(1);
  else expect(outcome).toBe("上传地址无效");
});

test("a PUT answered 409 is done; answered 403 it fails with its status and nothing is marked uploaded", async () => {
  const done = withDouble({ putStatuses: [409], finalReceipt: committed });
  done.cloud.objects.set("audio/job-key", audio);
  expect(await done.client.asr(asrRequest(), audio, undefined, done.store)).toEqual(committed);
  expect(done.stored.at(-1)?.uploaded).toBe(true);

  const refused = withDouble({ putStatuses: [403] });
  const error = await failure(refused.client.asr(asrRequest(), audio, undefined, refused.store));
  expect(error).toBeInstanceOf(ControlPlaneError);
  expect([(error as ControlPlaneError).status, (error as Error).message]).toEqual([403, "音频直传失败 403"]);
  expect(refused.stored.map((s) => s.uploaded)).toEqual([false]);
  expect(refused.cloud.to("asr/submit")).toHaveLength(0);
});

test("the upload carries no credentials and only the contract's headers", async () => {
  const { cloud, client, store } = withDouble({ finalReceipt: committed });
  await client.asr(asrRequest(), audio, undefined, store);
  expect(cloud.requests.find((r) => r.method === "PUT")!.headers.authorization).toBeUndefined();
  expect(cloud.to("asr/prepare")[0].headers.authorization).toBe("Bearer test-token");
});

test("a receipt held past two hours after submission fails so the job can be resumed", async () => {
  const { cloud, client, store, time } = withDouble({ held: 1_000_000 });
  const error = await failure(client.asr(asrRequest(), audio, undefined, store));
  expect((error as Error).message).toBe("等待转写超时，可恢复此任务");
  expect(time.now).toBeGreaterThan(7_200_000);
  expect(time.now).toBeLessThanOrEqual(7_202_000);
  expect(cloud.requests.filter((r) => r.path.startsWith("/v1/asr/jobs/"))).toHaveLength(3_601);
});
