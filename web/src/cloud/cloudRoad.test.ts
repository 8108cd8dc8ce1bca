// The transcription road end to end: an MP3 made by ffmpeg is imported into a
// real core through the headless runner, and the real client and workflows
// send it over HTTP to the cloud double on 127.0.0.1 until the machine
// transcript is saved in the core. Needs the C++ build's marrowlake-ops.
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { callOp } from "../core/client";
import type { AssetDetail, AssetDocument, Snapshot } from "../core/types";
import { ControlPlaneClient } from "./client";
import { CloudDouble, nodeFetch } from "./testing/cloudDouble";
import { CloudWorkflows } from "./workflows";

const buildDir = process.env.MARROWLAKE_BUILD_DIR ?? resolve(__dirname, "../../../build");
const ops = process.env.MARROWLAKE_OPS ?? join(buildDir, "marrowlake-ops");
const haveOps = existsSync(ops);

function run(data: string, op: string, args?: unknown, dialog?: string): unknown {
  const argv = [...(dialog ? ["--dialog", dialog] : []), data, op, ...(args === undefined ? [] : [JSON.stringify(args)])];
  const result = spawnSync(ops, argv, { encoding: "utf8", timeout: 60_000 });
  if (result.status !== 0) throw (result.stderr || "marrowlake-ops failed").trim();
  return JSON.parse(result.stdout);
}

describe.skipIf(!haveOps)("the cloud road through a real core (" + ops + ")", () => {
  let folder = "";
  let cloud: CloudDouble;

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "marrowlake-cloud-road-"));
    cloud = new CloudDouble({
      held: 2,
      finalReceipt: {
        ledgerState: "committed",
        segments: [
          { seq: 0, startMs: 0, endMs: 1_500, speaker: null, text: "欢迎来到直播间" },
          { seq: 1, startMs: 1_500, endMs: 3_000, speaker: null, text: "今天讲三件事" },
        ],
      },
    });
    await cloud.listen();
  });

  afterAll(async () => {
    await cloud.close();
    rmSync(folder, { recursive: true, force: true });
  });

  test("an imported MP3 is uploaded, transcribed and saved as the machine transcript, and its job completed", async () => {
    const mp3 = join(folder, "讲解.mp3");
    const made = spawnSync("ffmpeg", ["-v", "error", "-nostdin", "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:a", "libmp3lame", mp3]);
    expect(made.status).toBe(0);
    const data = join(folder, "data");
    const imported = run(data, "import", undefined, mp3) as AssetDocument;
    expect(imported.contentType).toBe("audio");

    // The command client is the real core, one operation per run of the runner.
    const coreOp = (async (op: string, args?: unknown) => run(data, op, args ?? {})) as unknown as typeof callOp;
    // Managed media are read from the core's own files, as read_media does.
    const readMedia = async (path: string) => {
      expect(resolve(path).startsWith(resolve(data))).toBe(true);
      return new Uint8Array(readFileSync(path));
    };
    const client = new ControlPlaneClient(cloud.origin, nodeFetch, (ms) => new Promise((done) => setTimeout(done, ms / 100)));
    const flows = new CloudWorkflows(coreOp, client, readMedia, async () => {
      throw new Error("no images on this road");
    });
    const progress: string[] = [];
    await flows.transcribe(imported, (text) => progress.push(text));

    expect(progress).toEqual(["提取音频", "读取本机音轨", "校验音频摘要", "云端转写"]);
    const [prepare] = cloud.to("asr/prepare");
    expect(prepare.json).toMatchObject({ isPublicWork: false, platform: "local", engine: "paraformer_v2", language: "zh" });
    expect(prepare.headers["idempotency-key"]).toBe(prepare.json.idempotencyKey);
    const [put] = cloud.requests.filter((r) => r.method === "PUT");
    expect(put.body.length).toBe(prepare.json.fileSizeBytes);
    expect(cloud.to("asr/submit")).toHaveLength(1);

    const detail = run(data, "detail", { assetId: imported.id }) as AssetDetail;
    const machine = detail.versions.filter((v) => v.kind === "machine_raw");
    expect(machine.map((v) => [v.engineName, v.fullText])).toEqual([["paraformer_v2", "欢迎来到直播间\n今天讲三件事"]]);
    expect(machine[0].segments.map((s) => s.endMs)).toEqual([1_500, 3_000]);
    const snapshot = run(data, "snapshot") as Snapshot;
    expect(snapshot.jobs.map((j) => [j.key, j.type, j.status])).toEqual([[prepare.json.idempotencyKey, "asr_cloud", "completed"]]);
    expect(snapshot.jobs[0].checkpoint.upload).toMatchObject({ uploaded: true });
  }, 60_000);
});
