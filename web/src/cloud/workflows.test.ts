import builtIn from "@config/rules-manifest.json";
import { callOp, readMedia } from "../core/client";
import { FakeCore, makeAsset } from "../core/testing/fakeCore";
import type { AssetDocument, CaptureEnvelope, RulesManifest, VersionDocument } from "../core/types";
import { ControlPlaneClient } from "./client";
import type { HttpFetch } from "./http";
import { CloudDouble, type CloudScript } from "./testing/cloudDouble";
import { CloudWorkflows, estimatedDurationSec, ocrSegments } from "./workflows";

const audioBytes = new Uint8Array(8_001).fill(3);
const speech = {
  ledgerState: "committed",
  segments: [
    { seq: 0, startMs: 0, endMs: 1_200, speaker: null, text: "大家好" },
    { seq: 1, startMs: 1_200, endMs: 1_500, speaker: null, text: "  " },
    { seq: 2, startMs: 1_500, endMs: 3_000, speaker: "A", text: "今天聊聊" },
  ],
};

/** Text recognition that reads each image back as "text of <frame index>". */
function ocrEcho(request: { images: { frameIndex: number }[] }) {
  return { status: 200, body: { blocks: request.images.map((image) => ({ frameIndex: image.frameIndex, text: "字幕" + image.frameIndex })) } };
}

interface Setup {
  fake: FakeCore;
  cloud: CloudDouble;
  flows: CloudWorkflows;
  clock: { now: number };
  progress: string[];
  /** False: every request fails to connect. */
  network: { up: boolean };
}

/** A fake core with one asset, the cloud double in process and the workflows on a fake clock. */
function setup(asset: AssetDocument, script: CloudScript = {}, fake = new FakeCore([asset]), cloud = new CloudDouble(script)): Setup {
  globalThis.__MARROWLAKE_IPC__ = fake.bridge();
  const clock = { now: 1_000_000 };
  const network = { up: true };
  const fetch: HttpFetch = async (request) => {
    if (!network.up) throw "error sending request: Couldn't connect to server";
    return cloud.fetch(request);
  };
  const wait = async (ms: number) => {
    clock.now += ms;
  };
  const client = new ControlPlaneClient(cloud.origin, fetch, wait, { now: () => clock.now });
  let uuids = 0;
  const flows = new CloudWorkflows(callOp, client, readMedia, fakeCompress, {
    now: () => clock.now,
    uuid: () => "uuid-" + ++uuids,
  });
  return { fake, cloud, flows, clock, progress: [], network };
}

async function fakeCompress(bytes: Uint8Array): Promise<string> {
  if (bytes[0] === 0) throw new Error("无法解码图片");
  return "data:image/jpeg;base64," + btoa(String.fromCharCode(...bytes.slice(0, 4)));
}

function video(fields: Partial<AssetDocument> = {}): AssetDocument {
  return makeAsset({ id: "v1", contentType: "video", mediaLocalPath: "/media/v1.mp4", durationMs: 10_000, ...fields });
}

function withFrames(fake: FakeCore, assetId: string, count: number, times?: number[]): string[] {
  const paths = Array.from({ length: count }, (_, i) => "/media/" + assetId + "-frame-" + i + ".jpg");
  paths.forEach((path, i) => fake.media.set(path, new Uint8Array([1, i, 2, 3])));
  fake.mediaAnswers.set(assetId + ":frames", { paths, timestampsMs: times ?? paths.map((_, i) => i * 1_000) });
  return paths;
}

function withAudio(fake: FakeCore, assetId: string, bytes = audioBytes): void {
  fake.media.set("/media/" + assetId + ".m4a", bytes);
  fake.mediaAnswers.set(assetId + ":audio", { paths: ["/media/" + assetId + ".m4a"] });
}

async function failure(promise: Promise<unknown>): Promise<string> {
  try {
    await promise;
  } catch (error) {
    return error instanceof Error ? error.message : String(error);
  }
  throw new Error("expected a failure");
}

afterEach(() => {
  globalThis.__MARROWLAKE_IPC__ = undefined;
});

describe("transcription", () => {
  test("speech: the audio is hashed, uploaded once and the committed lines saved as the machine transcript", async () => {
    const s = setup(video({ durationMs: 7_200_500, platform: "douyin", workId: "7301" }), { held: 2, finalReceipt: speech });
    withAudio(s.fake, "v1");
    s.fake.settings.autoDelete = true;
    await s.flows.transcribe(s.fake.assets[0], (text) => s.progress.push(text));

    expect(s.progress).toEqual(["提取音频", "读取本机音轨", "校验音频摘要", "云端转写"]);
    const [prepare] = s.cloud.to("asr/prepare");
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", audioBytes));
    expect(prepare.json).toEqual({
      idempotencyKey: "uuid-1",
      audioSha256: Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join(""),
      fileSizeBytes: 8_001,
      estimatedDurationSec: 7_201,
      isPublicWork: true,
      platform: "douyin",
      workId: "7301",
      engine: "paraformer_v2",
      language: "zh",
    });
    const job = s.fake.job("uuid-1")!;
    expect(job).toMatchObject({ type: "asr_cloud", status: "completed" });
    expect(job.checkpoint.upload).toEqual({ jobId: "job/uuid-1", objectKey: "audio/uuid-1", uploaded: true });
    const [save] = s.fake.callsOf("saveVersion");
    expect(save.args).toMatchObject({ kind: "machine_raw", engineName: "paraformer_v2", ocr: [], fullText: "大家好\n今天聊聊", jobKey: "uuid-1" });
    expect((save.args.segments as { seq: number }[]).map((x) => x.seq)).toEqual([0, 2]);
    expect(s.fake.callsOf("removeOriginal").map((c) => c.args)).toEqual([{ assetId: "v1" }]);
    // The job was written "running" before any cloud request, then with the upload state around the PUT.
    expect(s.fake.callsOf("job").map((c) => [c.args.status, (c.args.checkpoint as { upload?: { uploaded: boolean } }).upload?.uploaded])).toEqual([
      ["running", undefined],
      ["running", false],
      ["running", true],
    ]);
  });

  test.each([
    ["a video without an audio stream", "no_audio", () => {}, false],
    ["a video the service heard no speech in", "empty_speech", (s: Setup) => withAudio(s.fake, "v1"), true],
  ])("%s is read from its frames; its original goes with autoDelete only after an upload", async (_name, reason, prepare, removed) => {
    const s = setup(video(), { finalReceipt: { ledgerState: "released", releaseReason: "empty_speech" }, ocr: ocrEcho });
    s.fake.mediaAnswers.set("v1:audio", "NO_AUDIO_STREAM");
    prepare(s);
    withFrames(s.fake, "v1", 3, [0, 3_000, 9_000]);
    s.fake.settings.autoDelete = true;
    await s.flows.transcribe(s.fake.assets[0], (text) => s.progress.push(text));

    const job = s.fake.job("uuid-1")!;
    expect(job.status).toBe("completed");
    expect(job.checkpoint.ocrReason).toBe(reason);
    expect(s.progress.at(-1)).toBe("无口播文稿，提取画面文字");
    expect(s.cloud.requests.some((r) => r.method === "PUT")).toBe(removed);
    const [save] = s.fake.callsOf("saveVersion");
    expect(save.args.engineName).toBe("qwen-vl-ocr");
    expect(save.args.segments).toEqual([
      { seq: 0, startMs: 0, endMs: 5_000, speaker: null, text: "字幕0" },
      { seq: 1, startMs: 3_000, endMs: 8_000, speaker: null, text: "字幕1" },
      { seq: 2, startMs: 9_000, endMs: 10_000, speaker: null, text: "字幕2" },
    ]);
    expect(s.fake.callsOf("removeOriginal")).toHaveLength(removed ? 1 : 0);
  });

  test("frames go 8 to a request with their own keys; coordinates are kept empty and make no line", async () => {
    const s = setup(video({ durationMs: null }), {
      ocr: (request) => {
        const blocks = ocrEcho(request).body.blocks.reverse();
        if (request.images[0].frameIndex === 8) blocks[0].text = "12,34,56,78\n90,12,34,56";
        return { status: 200, body: { blocks } };
      },
      ocrPending: 1,
    });
    s.fake.mediaAnswers.set("v1:audio", "NO_AUDIO_STREAM");
    const paths = withFrames(s.fake, "v1", 19);
    await s.flows.transcribe(s.fake.assets[0]);

    const batches = s.cloud.to("ocr/extract").filter((_, i) => i % 2 === 1);
    expect(batches.map((r) => [r.headers["idempotency-key"], r.json.images.map((i: { frameIndex: number }) => i.frameIndex)])).toEqual([
      ["uuid-1-ocr-0", [0, 1, 2, 3, 4, 5, 6, 7]],
      ["uuid-1-ocr-8", [8, 9, 10, 11, 12, 13, 14, 15]],
      ["uuid-1-ocr-16", [16, 17, 18]],
    ]);
    const [save] = s.fake.callsOf("saveVersion");
    const ocr = save.args.ocr as { frameIndex: number; text: string; imagePath: string; timestampMs: number }[];
    expect(ocr.map((b) => b.frameIndex)).toEqual(paths.map((_, i) => i));
    expect(ocr[15]).toEqual({ frameIndex: 15, text: "", imagePath: paths[15], timestampMs: 15_000 });
    const segments = save.args.segments as { seq: number; text: string; endMs: number }[];
    expect(segments).toHaveLength(18);
    expect(segments.map((x) => x.seq)).toEqual(Array.from({ length: 18 }, (_, i) => i));
    expect(segments[17]).toMatchObject({ text: "字幕18", endMs: 23_000 });
  });

  test("an image note is read from its images, without times", async () => {
    const note = makeAsset({ id: "n1", contentType: "image_note", localImages: ["/media/n1-0.jpg", "/media/n1-1.jpg"], isPublicWork: false });
    const s = setup(note, { ocr: ocrEcho });
    s.fake.media.set("/media/n1-0.jpg", new Uint8Array([1, 1]));
    s.fake.media.set("/media/n1-1.jpg", new Uint8Array([1, 2]));
    await s.flows.transcribe(s.fake.assets[0], (text) => s.progress.push(text));
    expect(s.progress).toEqual(["识别图文"]);
    expect(s.fake.job("uuid-1")).toMatchObject({ type: "ocr_cloud", status: "completed" });
    expect(s.cloud.to("ocr/extract")[0].json.isPublicWork).toBe(false);
    expect(s.fake.callsOf("saveVersion")[0].args.segments).toEqual([
      { seq: 0, startMs: 0, endMs: 0, speaker: null, text: "字幕0" },
      { seq: 1, startMs: 0, endMs: 0, speaker: null, text: "字幕1" },
    ]);
  });

  test.each<[string, Partial<AssetDocument>, CloudScript, (s: Setup) => void, string, string | null]>([
    ["a network failure", {}, {}, (s) => (s.network.up = false), "error sending request: Couldn't connect to server", "queued"],
    ["a request refused as too large", {}, { putStatuses: [413] }, () => {}, "音频直传失败 413", "failed"],
    ["an upload forbidden by the bucket", {}, { putStatuses: [403] }, () => {}, "音频直传失败 403", "queued"],
    ["a transcription released for another reason", {}, { finalReceipt: { ledgerState: "released", releaseReason: "quota" } }, () => {}, "云端转写未能完成，可重新发起转写", "failed"],
    ["a committed receipt without text", {}, { finalReceipt: { ledgerState: "committed", segments: [{ seq: 0, startMs: 0, endMs: 1, speaker: null, text: " " }] } }, () => {}, "云端转写回执无有效文稿，请重试", "failed"],
    ["an audio asset without speech", { contentType: "audio" }, { finalReceipt: { ledgerState: "released", releaseReason: "empty_speech" } }, () => {}, "音频中未识别出口播内容", "failed"],
    ["empty audio", {}, {}, (s) => withAudio(s.fake, "v1", new Uint8Array(0)), "音频超过 50 MiB 或内容为空", "queued"],
    ["a media failure", {}, {}, (s) => s.fake.mediaAnswers.set("v1:audio", "Media workers busy"), "Media workers busy", "queued"],
    ["a frame index outside the batch", {}, { finalReceipt: { ledgerState: "released", releaseReason: "empty_speech" }, ocr: () => ({ status: 200, body: { blocks: [{ frameIndex: 8, text: "x" }] } }) }, (s) => withFrames(s.fake, "v1", 3), "OCR 帧号与请求不匹配", "queued"],
    ["frames that do not decode", {}, { finalReceipt: { ledgerState: "released", releaseReason: "empty_speech" }, ocr: ocrEcho }, (s) => { withFrames(s.fake, "v1", 2); s.fake.media.set("/media/v1-frame-1.jpg", new Uint8Array([0])); }, "无法解码图片", "queued"],
    ["frames without text", {}, { finalReceipt: { ledgerState: "released", releaseReason: "empty_speech" }, ocr: () => ({ status: 200, body: { blocks: [{ frameIndex: 0, text: "  " }] } }) }, (s) => withFrames(s.fake, "v1", 1), "图片中未识别出文字", "failed"],
    ["a recognition request refused as invalid", {}, { finalReceipt: { ledgerState: "released", releaseReason: "empty_speech" }, ocr: () => ({ status: 422, body: { error: "bad image" } }) }, (s) => withFrames(s.fake, "v1", 1), "bad image", "failed"],
    ["no frames at all", {}, { finalReceipt: { ledgerState: "released", releaseReason: "empty_speech" } }, (s) => s.fake.mediaAnswers.set("v1:frames", { paths: [] }), "尚未收到图片媒体", "queued"],
    ["a missing original without candidates", { mediaLocalPath: null }, {}, () => {}, "原片链接已过期或不可直连，请打开原作品页用扩展补采原片", null],
  ])("%s", async (_name, fields, script, prepare, message, status) => {
    const s = setup(video(fields), script);
    withAudio(s.fake, "v1");
    prepare(s);
    expect(await failure(s.flows.transcribe(s.fake.assets[0]))).toBe(message);
    expect(s.fake.job("uuid-1")?.status ?? null).toBe(status);
    expect(s.fake.callsOf("saveVersion")).toHaveLength(0);
  });

  test("a missing original is fetched first, then transcribed from the fetched file", async () => {
    const s = setup(video({ mediaLocalPath: null, mediaCandidates: [{ index: 0, url: "https://v.douyinvod.com/a.mp4" }] as AssetDocument["mediaCandidates"] }), { finalReceipt: speech });
    s.fake.on("ensureOriginal", ({ assetId }) => s.fake.put({ ...s.fake.assets.find((a) => a.id === assetId)!, mediaLocalPath: "/media/v1.mp4" }));
    withAudio(s.fake, "v1");
    await s.flows.transcribe(s.fake.assets[0], (text) => s.progress.push(text));
    expect(s.progress[0]).toBe("正在拉取原片");
    expect(s.fake.job("uuid-1")?.status).toBe("completed");
  });

  test("a second transcription or a polish while one runs waits for it and starts nothing", async () => {
    const s = setup(video(), { finalReceipt: speech, polish: () => ({ status: 200, body: { text: "x" } }) });
    withAudio(s.fake, "v1");
    const release = s.fake.hold("media");
    const first = s.flows.transcribe(s.fake.assets[0]);
    const second = s.flows.transcribe(s.fake.assets[0]);
    const polish = s.flows.polishAsset(s.fake.assets[0], { id: "ver" } as VersionDocument, []);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(s.flows.runningByAsset.has("v1")).toBe(true);
    release();
    await Promise.all([first, second, polish]);
    expect(s.fake.jobs).toHaveLength(1);
    expect(s.fake.callsOf("saveVersion")).toHaveLength(1);
    expect(s.cloud.to("ai/polish")).toHaveLength(0);
    expect(s.flows.runningByAsset.size).toBe(0);
  });
});

test.each([
  ["a long video", 7_200_500, 10, 7_201],
  ["no duration: from the audio's size", 0, 8_001, 3],
  ["an unknown duration", null, 1, 1],
  ["over four hours", 20_000_000, 1, 14_400],
  ["a tiny file", 0, 0, 1],
])("estimatedDurationSec: %s", (_name, durationMs, bytes, expected) => {
  expect(estimatedDurationSec(durationMs, bytes)).toBe(expected);
});

test("ocrSegments: an end within five seconds and the duration, never before the start", () => {
  const block = (frameIndex: number, timestampMs: number | null, text = "t") => ({ frameIndex, timestampMs, imagePath: "", text });
  expect(ocrSegments([block(0, 0), block(1, 3_000, " "), block(2, 12_000)], 10_000).map((x) => [x.seq, x.startMs, x.endMs])).toEqual([
    [0, 0, 5_000],
    [1, 12_000, 12_000],
  ]);
  expect(ocrSegments([block(0, 9_000)], null).map((x) => x.endMs)).toEqual([14_000]);
});

describe("resumption", () => {
  test("a job stopped after its upload is resumed once after a reload, with submission only", async () => {
    const asset = video();
    const cloud = new CloudDouble({ finalReceipt: speech });
    const first = setup(asset, {}, undefined, cloud);
    withAudio(first.fake, "v1");
    // The service fails the submission once: the job stays queued with its upload recorded.
    const realHandle = cloud.handle.bind(cloud);
    let failSubmit = true;
    cloud.handle = (request) => {
      if (request.path === "/v1/asr/submit" && failSubmit) {
        failSubmit = false;
        cloud.requests.push(request);
        return { status: 503, body: {} };
      }
      return realHandle(request);
    };
    expect(await failure(first.flows.transcribe(first.fake.assets[0]))).toBe("控制面请求失败 503");
    expect(first.fake.job("uuid-1")).toMatchObject({ status: "queued", checkpoint: { upload: { uploaded: true } } });

    // A reload: new workflows on the same core.
    const again = setup(asset, {}, first.fake, cloud);
    const before = cloud.requests.length;
    expect(await again.flows.syncCaptures()).toBe(true);
    const after = cloud.requests.slice(before).filter((r) => !r.path.endsWith("rules/latest"));
    expect(after.map((r) => r.method + " " + r.path)).toEqual(["POST /v1/asr/submit"]);
    expect(first.fake.job("uuid-1")!.status).toBe("completed");
    expect(first.fake.callsOf("saveVersion")[0].args.jobKey).toBe("uuid-1");
  });

  test("a failed resumption is tried once per load; asking again reuses the job's key and checkpoint", async () => {
    const s = setup(video(), { putStatuses: [503, 503] });
    withAudio(s.fake, "v1");
    await failure(s.flows.transcribe(s.fake.assets[0]));
    const fresh = setup(video(), {}, s.fake, s.cloud);
    await failure(fresh.flows.syncCaptures());
    expect(await fresh.flows.syncCaptures()).toBe(false);
    expect(s.cloud.to("asr/prepare")).toHaveLength(2);
    s.cloud.script.finalReceipt = speech;
    await fresh.flows.transcribe(s.fake.assets[0]);
    expect(s.cloud.to("asr/prepare").map((r) => r.json.idempotencyKey)).toEqual(["uuid-1", "uuid-1", "uuid-1"]);
    expect(s.fake.jobs.map((j) => [j.key, j.status])).toEqual([["uuid-1", "completed"]]);
  });

  test("a failed job is never resumed or reused", async () => {
    const s = setup(video(), { finalReceipt: { ledgerState: "released", releaseReason: "quota" } });
    withAudio(s.fake, "v1");
    await failure(s.flows.transcribe(s.fake.assets[0]));
    const client = new ControlPlaneClient(s.cloud.origin, s.cloud.fetch, async () => {});
    const reloaded = new CloudWorkflows(callOp, client, readMedia, fakeCompress, { uuid: () => "new-key" });
    expect(await reloaded.syncCaptures()).toBe(false);
    s.cloud.script.finalReceipt = speech;
    await reloaded.transcribe(s.fake.assets[0]);
    expect(s.fake.jobs.map((j) => [j.key, j.status])).toEqual([
      ["uuid-1", "failed"],
      ["new-key", "completed"],
    ]);
  });
});

describe("polishing and creation", () => {
  const source: VersionDocument = {
    id: "ver-1",
    assetId: "v1",
    versionNo: 1,
    parentVersionId: null,
    kind: "machine_raw",
    engineName: "paraformer_v2",
    fullText: "大家好\n今天聊聊",
    createdAt: "",
    segments: [
      { seq: 0, startMs: 0, endMs: 1_000, speaker: null, text: "大家好" },
      { seq: 1, startMs: 1_000, endMs: 2_000, speaker: "A", text: "今天聊聊" },
    ],
  };

  test.each([
    ["as many lines as segments keeps the times", "大家好！\r\n\n今天聊聊。\n", ["大家好！", "今天聊聊。"]],
    ["one line more saves no segments", "大家好！\n今天\n聊聊。", []],
  ])("%s", async (_name, text, lines) => {
    const s = setup(video(), { polishPending: 2, polish: () => ({ status: 200, body: { text } }) });
    await s.flows.polishAsset(s.fake.assets[0], source, ["术语"]);
    const [request] = s.cloud.to("ai/polish");
    expect(request.json).toEqual({ idempotencyKey: "uuid-1", mode: "polish", transcriptText: source.fullText, glossaryTerms: ["术语"] });
    const [save] = s.fake.callsOf("saveVersion");
    expect(save.args).toMatchObject({ kind: "ai_polished", engineName: "cloud-polish", fullText: text, parentVersionId: "ver-1", jobKey: "uuid-1" });
    expect((save.args.segments as { text: string }[]).map((x) => x.text)).toEqual(lines);
    if (lines.length) expect(save.args.segments).toEqual(source.segments.map((x, i) => ({ ...x, text: lines[i] })));
    expect(s.fake.job("uuid-1")).toMatchObject({ type: "ai_polish", status: "completed", checkpoint: { source: "ver-1", glossary: ["术语"] } });
  });

  test("a blank polish fails the job; a reused job keeps the terms it was created with", async () => {
    const s = setup(video(), { polish: () => ({ status: 200, body: { text: " \n " } }) });
    expect(await failure(s.flows.polishAsset(s.fake.assets[0], source, ["甲"]))).toBe("AI 精修返回为空，请重试");
    expect(s.fake.job("uuid-1")?.status).toBe("failed");

    s.fake.jobs.push({ id: "j2", assetId: "v1", type: "ai_polish", key: "old", status: "queued", checkpoint: { source: "ver-1", glossary: ["旧"] } });
    s.cloud.script.polish = () => ({ status: 200, body: { text: "好" } });
    await s.flows.polishAsset(s.fake.assets[0], source, ["新"]);
    expect(s.cloud.to("ai/polish").at(-1)!.json).toMatchObject({ idempotencyKey: "old", glossaryTerms: ["旧"] });
  });

  test("a queued polish whose source version is gone is not run and not tried again in this load", async () => {
    const s = setup(video());
    // A job of an asset that is no longer in the library is passed over, not left in the way.
    s.fake.jobs.push({ id: "j0", assetId: "deleted", type: "asr_cloud", key: "k0", status: "queued", checkpoint: {} });
    s.fake.jobs.push({ id: "j", assetId: "v1", type: "ai_polish", key: "k", status: "queued", checkpoint: { source: "gone" } });
    expect(await s.flows.syncCaptures()).toBe(true);
    expect(await s.flows.syncCaptures()).toBe(false);
    expect(s.fake.callsOf("detail")).toHaveLength(1);
    expect(s.cloud.to("ai/polish")).toHaveLength(0);
    expect(s.fake.job("k")?.status).toBe("queued");
  });

  test("createText sends a new key each time and refuses an empty answer", async () => {
    const s = setup(video(), { polish: (request) => ({ status: 200, body: { text: request.mode === "chapters" ? "" : "文案" } }) });
    const request = { mode: "rewrite" as const, transcriptText: "t", targetPlatform: "douyin" as const };
    expect(await s.flows.createText("v1", request)).toBe("文案");
    expect(await s.flows.createText("v1", request)).toBe("文案");
    expect(s.cloud.to("ai/polish").map((r) => r.json.idempotencyKey)).toEqual(["uuid-1", "uuid-2"]);
    expect(await failure(s.flows.createText("v1", { mode: "chapters", transcriptText: "t" }))).toBe("AI 返回为空");
    expect(s.fake.jobs).toEqual([]);
  });
});

describe("capture synchronisation", () => {
  const work = (id: string) => ({ aweme_id: id, desc: "作品 " + id });
  function capture(id: string, items: unknown[]): { id: string; envelope: CaptureEnvelope } {
    return {
      id,
      envelope: {
        protocolVersion: 1,
        platform: "douyin",
        scene: "like",
        captureLayer: "L1_PASSIVE_INTERCEPT",
        pageUrl: "https://www.douyin.com/user/self?showTab=like",
        ruleVersion: "2026.12.11.1",
        capturedAt: "2026-12-20T08:00:00+00:00",
        rawPayload: { aweme_list: items },
      },
    };
  }

  function syncSetup(script: CloudScript = {}) {
    const s = setup(video(), script);
    s.fake.on("snapshot", () => ({ ...s.fake.snapshot(), rules: structuredClone(builtIn) as RulesManifest }));
    return s;
  }

  test.each([
    ["half empty of four stops after it", [work("1"), work("2"), {}, {}], false, ["c1"]],
    ["half empty of two goes on", [work("1"), {}], false, ["c1", "c2"]],
    ["a retry answer stops after it", [work("1")], true, ["c1"]],
  ])("a capture %s", async (_name, items, retry, applied) => {
    const s = syncSetup();
    s.fake.captures = [capture("c1", items), capture("c2", [work("9")])];
    if (retry) s.fake.on("applyCapture", () => ({ retry: true }));
    const seen: unknown[] = [];
    expect(await s.flows.syncCaptures((snapshot) => seen.push(snapshot))).toBe(true);
    expect(seen).toHaveLength(1);
    expect(s.fake.callsOf("applyCapture").map((c) => c.args.id)).toEqual(applied);
    expect((s.fake.callsOf("applyCapture")[0].args.assets as { workId: string }[])[0].workId).toBe("1");
  });

  test("a failing capture ends the run with its error and stays pending", async () => {
    const s = syncSetup();
    s.fake.captures = [capture("c1", [work("1")]), capture("c2", [work("2")])];
    s.fake.on("applyCapture", () => {
      throw "database is locked";
    });
    expect(await failure(s.flows.syncCaptures())).toBe("database is locked");
    expect(s.fake.captures).toHaveLength(2);
    expect(s.fake.callsOf("applyCapture")).toHaveLength(1);
  });

  test("the rules feed: at once, then every eight minutes with the ETag, a minute after a failure; an older manifest counts as done", async () => {
    const envelope = { keyId: "k", payloadBase64: "cA==", signatureEd25519: "c2ln" };
    const s = syncSetup({ rules: { envelope, etag: '"e1"' } });
    s.fake.on("acceptRules", () => {
      throw "Older manifest than the active one";
    });
    expect(await s.flows.syncCaptures()).toBe(true);
    expect(s.fake.callsOf("acceptRules").map((c) => c.args)).toEqual([{ envelope }]);
    s.clock.now += 479_999;
    expect(await s.flows.syncCaptures()).toBe(false);
    s.clock.now += 1;
    expect(await s.flows.syncCaptures()).toBe(true);
    expect(s.cloud.to("rules/latest").map((r) => r.headers["if-none-match"])).toEqual([undefined, '"e1"']);
    expect(s.fake.callsOf("acceptRules")).toHaveLength(1);

    s.cloud.script.rules = { status: 503 };
    s.clock.now += 480_000;
    expect(await s.flows.syncCaptures()).toBe(false);
    s.clock.now += 59_999;
    await s.flows.syncCaptures();
    s.clock.now += 1;
    await s.flows.syncCaptures();
    expect(s.cloud.to("rules/latest")).toHaveLength(4);
  });
});
