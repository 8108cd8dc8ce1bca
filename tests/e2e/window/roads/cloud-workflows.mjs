// The cloud workflows through the real window and its HTTP plug-in, against
// the cloud double over HTTPS on loopback (its own certificate authority,
// reached through the test program's own settings; the page keeps the
// built-in origins) with the token from a private keyring: a clip dropped
// into the hot folder is transcribed (its audio uploaded to the bucket), the
// transcript polished, and an imported image note read by text recognition.
// The library holds each version, and the double saw the token on every API
// call and none on the upload. With the service gone, the failure reads in
// Chinese.
import { execFile } from "node:child_process";
import path from "node:path";
import { promisify } from "node:util";
import { apiOrigin, bucketOrigin } from "../cloud.mjs";

const run = promisify(execFile);
const clipTitle = "云端转写样片";
const noteTitle = "云端识图样张";
const spoken = ["欢迎来到湖边", "今天讲三件事"];
const polished = spoken.map((line) => line + "（精修）");
const seen = (i) => "图中文字" + i;

export const cloud = {
  finalReceipt: {
    ledgerState: "committed",
    segments: spoken.map((text, i) => ({ seq: i, startMs: i * 1000, endMs: (i + 1) * 1000, speaker: null, text })),
  },
  ocr: (request) => ({
    status: 200,
    body: { blocks: request.images.map((image) => ({ frameIndex: image.frameIndex, text: seen(image.frameIndex) })) },
  }),
  polish: (request) => ({
    status: 200,
    body: { text: request.transcriptText.split("\n").map((line) => line + "（精修）").join("\n") },
  }),
};

/** Opens a work from its card on the board. */
async function open(h, title) {
  await h.click(await h.findText(".rail nav button", "爆款选品台"));
  await h.findText("article.asset-card", title, 20_000);
  await h.click(await h.find(`article.asset-card button[aria-label="打开 ${title}"]`));
  await h.findText(".editor h2", title);
}

/** The asset's versions once one of `kind` is stored. */
function versionStored(h, assetId, kind) {
  return h.waitFor(
    `a ${kind} version of ${assetId}`,
    async () => {
      const detail = await h.ops("detail", { assetId });
      return detail.versions.some((v) => v.kind === kind) && detail;
    },
    60_000,
    500,
  );
}

function expectEqual(what, actual, expected) {
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    throw new Error(`${what}: ${JSON.stringify(actual)}, expected ${JSON.stringify(expected)}`);
  }
}

export default async function cloudWorkflows(h) {
  await h.page();

  // A transcription: the clip's audio goes to the bucket, the receipt's lines
  // become the machine transcript.
  const clip = await h.hotClip(clipTitle);
  await open(h, clipTitle);
  await h.click(await h.findText(".script-panel .editor-empty button.primary", "开始转写"));
  const transcribed = await versionStored(h, clip.id, "machine_raw");
  const machine = transcribed.versions.find((v) => v.kind === "machine_raw");
  expectEqual("the machine transcript", [machine.engineName, machine.fullText], ["paraformer_v2", spoken.join("\n")]);
  expectEqual("its lines", machine.segments.map((s) => [s.startMs, s.endMs, s.text]), [[0, 1000, spoken[0]], [1000, 2000, spoken[1]]]);
  await h.findText(".editor .segment", spoken[1]);
  await h.screenshot("transcribed");

  // A polish of that transcript, line for line.
  await h.click(await h.findText(".script-panel .pills button", "AI 精修稿"));
  await h.click(await h.findText(".script-panel .editor-empty button.primary", "生成精修稿"));
  const polishedDetail = await versionStored(h, clip.id, "ai_polished");
  const ai = polishedDetail.versions.find((v) => v.kind === "ai_polished");
  expectEqual("the polished version", [ai.parentVersionId, ai.fullText], [machine.id, polished.join("\n")]);
  expectEqual("its lines", ai.segments.map((s) => s.text), polished);
  await h.findText(".editor .segment", polished[1]);
  await h.screenshot("polished");

  // An image note has no speech: its image is read by text recognition.
  const png = path.join(h.work, noteTitle + ".png");
  await run("ffmpeg", ["-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=480x640", "-frames:v", "1", png]);
  const note = await h.ops("import", undefined, { dialog: png });
  expectEqual("the imported note's kind", note.contentType, "image_note");
  await open(h, noteTitle);
  await h.click(await h.findText(".script-panel button.primary", "识别图片文字（OCR）"));
  const read = await versionStored(h, note.id, "machine_raw");
  const ocr = read.versions.find((v) => v.kind === "machine_raw");
  expectEqual("the recognised text", [ocr.engineName, ocr.fullText], ["qwen-vl-ocr", seen(0)]);
  expectEqual("the recognised blocks", read.ocr.map((b) => [b.frameIndex, b.text]), [[0, seen(0)]]);
  await h.findText(".editor .segment", seen(0));
  await h.screenshot("recognised");

  // What the double received: each API call with the keyring's token, for
  // the API's host; the upload on the bucket's host, without it, with the
  // audio announced.
  const requests = h.cloud.service.requests;
  const api = requests.filter((r) => r.path.startsWith("/v1/"));
  const called = new Set(api.map((r) => r.path));
  for (const wanted of ["/v1/asr/prepare", "/v1/asr/submit", "/v1/ai/polish", "/v1/ocr/extract"]) {
    if (!called.has(wanted)) throw new Error("the double was never asked " + wanted + ": " + [...called]);
  }
  for (const request of api) {
    expectEqual(request.path + "'s authorization", request.headers.authorization, "Bearer " + h.cloud.token);
    expectEqual(request.path + "'s host", request.headers.host, new URL(apiOrigin).host);
  }
  const uploads = requests.filter((r) => r.method === "PUT");
  expectEqual("the uploads", uploads.length, 1);
  const [upload] = uploads;
  expectEqual("the upload's authorization", upload.headers.authorization, undefined);
  expectEqual("the upload's host", upload.headers.host, new URL(bucketOrigin).host);
  const prepare = api.find((r) => r.path === "/v1/asr/prepare");
  expectEqual("the uploaded bytes", upload.body.length, prepare.json.fileSizeBytes);
  if (requests.length !== api.length + uploads.length) throw new Error("unexpected requests: " + requests.map((r) => r.method + " " + r.path));

  // With the service gone, a failure reads as the network's, in Chinese and whole.
  await h.cloud.stop();
  await h.click(await h.findText(".script-panel .pills button", "AI 精修稿"));
  await h.click(await h.findText(".script-panel .version-bar button", "生成精修稿"));
  const toast = await h.findText(".toast", "连接失败或超时，请检查网络后重试", 30_000);
  expectEqual("the notice", (await h.execute("return arguments[0].innerText", toast)).trim(), "连接失败或超时，请检查网络后重试");
  await h.screenshot("offline");
}
