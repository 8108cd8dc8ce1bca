import ExcelJS from "exceljs";
import JSZip from "jszip";
import mammoth from "mammoth";
import { hasPython, readCsvWithPython, readWithPython } from "../writers/testing/readers";
import {
  buildDiagnosticsZip,
  buildExportDocument,
  exportAssets,
  feishuBusyPauseMs,
  feishuBusyWaitMs,
  feishuSyncBusyMessage,
  syncAssetsToFeishu,
  type FeishuWait,
} from "./exports";
import { FakeCore, makeAsset, makeMetrics } from "./testing/fakeCore";
import type { AssetDetail, FeishuSyncItem, VersionDocument } from "./types";

// Some cases run independent readers as child processes.
vi.setConfig({ testTimeout: 60_000 });

let fake: FakeCore;
let saved: { filename: string; bytes: Uint8Array }[];

beforeEach(() => {
  fake = new FakeCore();
  saved = [];
  fake.on("saveExport", ({ filename, base64 }) => {
    saved.push({ filename, bytes: Uint8Array.from(Buffer.from(base64, "base64")) });
    return "/exports/" + filename;
  });
  globalThis.__MARROWLAKE_IPC__ = fake.bridge();
});
afterEach(() => {
  delete globalThis.__MARROWLAKE_IPC__;
});

function version(assetId: string, versionNo: number, fullText: string): VersionDocument {
  return {
    id: assetId + "-v" + versionNo,
    assetId,
    versionNo,
    parentVersionId: null,
    kind: "machine_raw",
    engineName: "asr",
    fullText,
    createdAt: "2024-01-01T00:00:00+00:00",
    segments: [{ seq: 0, startMs: 0, endMs: 1000, speaker: null, text: fullText }],
  };
}

function detail(versions: VersionDocument[], rest: Partial<AssetDetail> = {}): AssetDetail {
  return { versions, ocr: [], analyses: [], comments: [], ...rest };
}

/** Three stored works; the second has no transcript. */
function library() {
  const assets = [
    makeAsset({ id: "a", title: "第一条", metrics: makeMetrics({ likes: 10 }) }),
    makeAsset({ id: "b", title: "第二条" }),
    makeAsset({ id: "c", title: "" }),
  ];
  for (const asset of assets) fake.put(asset);
  // Versions arrive in any order; the highest number is the one exported.
  fake.details.set("a", detail([version("a", 2, "新稿"), version("a", 1, "旧稿"), version("a", 3, "  ")]));
  fake.details.set("c", detail([version("c", 1, "无题的稿")]));
  return assets;
}

describe("buildExportDocument", () => {
  test("an untitled asset without a version gives the fallback title and an empty transcript", () => {
    const asset = makeAsset({ title: "", authorName: null, authorId: "u1", platform: "xiaohongshu", url: "https://x" });
    const doc = buildExportDocument(asset, { ocr: [] }, null);
    expect(doc.title).toBe("未命名素材");
    expect("fullText" in doc).toBe(false);
    expect(doc.segments).toEqual([]);
    expect(Object.keys(doc.meta)).toEqual([
      "likes", "comments", "collects", "shares", "authorFans", "likeToFansRatio", "collectToLikeRatio",
      "platform", "author", "url", "publishedAt",
    ]);
    expect(doc.meta).toMatchObject({ platform: "小红书", author: "u1", url: "https://x", likes: null });
  });

  test("a version gives its text and segments", () => {
    const v = version("a", 1, "正文");
    const doc = buildExportDocument(makeAsset({ title: "T" }), { ocr: [] }, v);
    expect(doc.fullText).toBe("正文");
    expect(doc.segments).toBe(v.segments);
  });
});

describe("exportAssets", () => {
  test("a zip fails on the first asset without a transcript and saves nothing", async () => {
    const assets = library();
    await expect(exportAssets(assets, "zip")).rejects.toThrow("「第二条」还没有可导出的文稿");
    expect(fake.callsOf("saveExport")).toHaveLength(0);
    // It stopped at the second asset.
    expect(fake.callsOf("detail").map((c) => c.args.assetId)).toEqual(["a", "b"]);
  });

  test("a refused zip names an untitled work by the untitled label", async () => {
    const [a] = library();
    const untitled = fake.put(makeAsset({ id: "u", title: "" }));
    fake.details.set("u", detail([]));
    await expect(exportAssets([a, untitled], "zip")).rejects.toThrow("「未命名素材」还没有可导出的文稿");
  });

  test("a zip holds one numbered Word file per asset, readable by the standard readers", async () => {
    const [a, , c] = library();
    expect(await exportAssets([a, c], "zip")).toBe("/exports/批量文稿.zip");
    const [file] = saved;
    expect(file.filename).toBe("批量文稿.zip");
    const zip = await JSZip.loadAsync(file.bytes, { checkCRC32: true });
    expect(Object.keys(zip.files)).toEqual(["1-第一条.docx", "2-未命名素材.docx"]);
    const first = await mammoth.extractRawText({ buffer: Buffer.from(await zip.file("1-第一条.docx")!.async("uint8array")) });
    expect(first.value).toContain("新稿");
    expect(first.value).not.toContain("旧稿");
    if (hasPython) expect(readWithPython(file.bytes).firstBad).toBeNull();
  });

  test("a csv summary takes every asset, those without a transcript with an empty text", async () => {
    const assets = library();
    await exportAssets(assets, "csv");
    expect(saved.map((f) => f.filename)).toEqual(["批量汇总.csv"]);
    if (!hasPython) return;
    const rows = readCsvWithPython(saved[0].bytes);
    expect(rows.map((r) => [r[0], r[r.length - 2]])).toEqual([
      ["作品", "正文"],
      ["第一条", "新稿"],
      ["第二条", ""],
      ["未命名素材", "无题的稿"],
    ]);
  });

  test("an xlsx summary opens in ExcelJS", async () => {
    await exportAssets(library(), "xlsx");
    expect(saved[0].filename).toBe("批量汇总.xlsx");
    const book = new ExcelJS.Workbook();
    await book.xlsx.load(Buffer.from(saved[0].bytes) as unknown as ArrayBuffer);
    const sheet = book.worksheets[0];
    expect(sheet.getRow(2).getCell(1).value).toBe("第一条");
    expect(sheet.getRow(2).getCell(6).value).toBe(10);
    expect(sheet.rowCount).toBe(4);
  });

  test("a cancelled save dialog gives null", async () => {
    fake.on("saveExport", () => null);
    expect(await exportAssets(library(), "csv")).toBeNull();
  });
});

describe("syncAssetsToFeishu", () => {
  test("one call carries one item per asset with its collection's name and comments", async () => {
    const asset = makeAsset({ id: "a", collectionId: "k1", workId: "w1" });
    fake.put(asset);
    fake.details.set(
      "a",
      detail([], { comments: [{ id: "m1", authorName: "甲", content: "好", likes: 2, createdAt: null }] }),
    );
    let items: FeishuSyncItem[] = [];
    fake.on("syncFeishu", (args) => {
      items = args.items;
      return { created: 1, updated: 0, comments: 1, mode: "cli" };
    });
    const result = await syncAssetsToFeishu({ collections: [{ id: "k1", name: "美妆" }] }, [asset]);
    expect(result).toEqual({ created: 1, updated: 0, comments: 1, mode: "cli" });
    expect(items).toHaveLength(1);
    expect(items[0].syncKey).toBe("douyin:w1");
    expect(items[0].assetFields.项目集).toBe("美妆");
    expect(items[0].comments.map((c) => c.syncKey)).toEqual(["comment:douyin:w1:m1"]);
  });

  test("an empty list still asks the core, which refuses it", async () => {
    fake.on("syncFeishu", ({ items }) => {
      if (items.length < 1) throw "单次同步支持 1 至 100 条素材";
      return { created: 0, updated: 0, comments: 0, mode: "cli" };
    });
    await expect(syncAssetsToFeishu({ collections: [] }, [])).rejects.toBe("单次同步支持 1 至 100 条素材");
  });
});

describe("syncAssetsToFeishu while another synchronisation runs", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  /**
   * The core refuses the first `refusals` calls as busy, then takes the
   * items; like the real one it refuses an empty call before anything else.
   */
  function busyCore(refusals: number) {
    const sent: FeishuSyncItem[][] = [];
    fake.on("syncFeishu", ({ items }) => {
      sent.push(items);
      if (items.length < 1) throw "单次同步支持 1 至 100 条素材";
      if (sent.length <= refusals) throw feishuSyncBusyMessage;
      return { created: items.length, updated: 0, comments: 0, mode: "cli" };
    });
    return sent;
  }

  /** Starts a synchronisation and records how it ends, without awaiting it. */
  function started(waiting: FeishuWait, assets = [makeAsset({ id: "a", workId: "w1" })]) {
    for (const asset of assets) fake.put(asset);
    const outcome: { result?: unknown; failure?: unknown } = {};
    syncAssetsToFeishu({ collections: [] }, assets, waiting).then(
      (result) => (outcome.result = result),
      (failure) => (outcome.failure = failure),
    );
    return outcome;
  }

  test("the wait has an end: after ten minutes of refusals the refusal is the failure", async () => {
    const sent = busyCore(Infinity);
    let waits = 0;
    const outcome = started({ wait: () => (waits += 1) > 0 });
    await vi.advanceTimersByTimeAsync(feishuBusyWaitMs - feishuBusyPauseMs);
    expect(outcome).toEqual({});
    await vi.advanceTimersByTimeAsync(feishuBusyPauseMs);
    expect(outcome).toEqual({ failure: feishuSyncBusyMessage });
    const tries = sent.length;
    expect(tries).toBe(waits + 1);
    await vi.advanceTimersByTimeAsync(feishuBusyWaitMs);
    expect(sent).toHaveLength(tries);
  });

  test("an abort ends the wait at once with the refusal, and nothing more is sent", async () => {
    const sent = busyCore(Infinity);
    const controller = new AbortController();
    const outcome = started({ wait: () => true, signal: controller.signal });
    await vi.advanceTimersByTimeAsync(feishuBusyPauseMs * 2 + 10);
    expect(sent).toHaveLength(3);
    controller.abort();
    await vi.advanceTimersByTimeAsync(0);
    expect(outcome).toEqual({ failure: feishuSyncBusyMessage });
    await vi.advanceTimersByTimeAsync(feishuBusyPauseMs * 4);
    expect(sent).toHaveLength(3);
  });

  test("after a wait the items are built again: a new transcript and title are sent, a deleted work is left out", async () => {
    const sent = busyCore(1);
    const kept = makeAsset({ id: "a", workId: "w1", title: "旧标题" });
    const deleted = makeAsset({ id: "b", workId: "w2" });
    fake.details.set("a", detail([version("a", 1, "旧稿")]));
    let latest = { assets: [kept, deleted], collections: [] };
    const outcome = started({ wait: () => true, latest: () => latest }, [kept, deleted]);
    await vi.advanceTimersByTimeAsync(0);
    expect(sent).toHaveLength(1);
    expect(sent[0].map((item) => item.syncKey)).toEqual(["douyin:w1", "douyin:w2"]);

    fake.details.set("a", detail([version("a", 1, "旧稿"), version("a", 2, "新稿")]));
    latest = { assets: [{ ...kept, title: "新标题" }], collections: [] };
    await vi.advanceTimersByTimeAsync(feishuBusyPauseMs);
    expect(outcome).toEqual({ result: { created: 1, updated: 0, comments: 0, mode: "cli" } });
    expect(sent[1].map((item) => item.syncKey)).toEqual(["douyin:w1"]);
    expect(sent[1][0].assetFields.作品标题).toBe("新标题");
    expect(String(sent[1][0].assetFields["原始逐字稿/OCR"])).toContain("新稿");
  });

  test("when every work is deleted during the wait the sync ends with nothing written and no empty call", async () => {
    const sent = busyCore(1);
    const works = [makeAsset({ id: "a", workId: "w1" }), makeAsset({ id: "b", workId: "w2" })];
    const feishu = {
      mode: "https" as const,
      baseToken: "base",
      assetTableId: "t1",
      commentTableId: "t2",
      appId: "app",
      hasSecret: true,
      autoSync: true,
      cliAvailable: false,
    };
    let latest = { assets: works, collections: [], feishu };
    const outcome = started({ wait: () => true, latest: () => latest }, works);
    await vi.advanceTimersByTimeAsync(0);
    expect(sent).toHaveLength(1);
    latest = { assets: [], collections: [], feishu };
    await vi.advanceTimersByTimeAsync(feishuBusyPauseMs);
    expect(outcome).toEqual({ result: { created: 0, updated: 0, comments: 0, mode: "https" } });
    expect(sent).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(feishuBusyPauseMs * 4);
    expect(sent).toHaveLength(1);
  });

  test("a stop pressed while the items are built again ends the sync with the refusal, and nothing more is sent", async () => {
    const sent = busyCore(1);
    const controller = new AbortController();
    const work = makeAsset({ id: "a", workId: "w1" });
    const latest = () => ({ assets: [work], collections: [] });
    const outcome = started({ wait: () => true, signal: controller.signal, latest }, [work]);
    await vi.advanceTimersByTimeAsync(0);
    expect(sent).toHaveLength(1);
    // The rebuild waits for the work's detail; the stop comes meanwhile.
    const release = fake.hold("detail");
    await vi.advanceTimersByTimeAsync(feishuBusyPauseMs);
    expect(fake.callsOf("detail")).toHaveLength(2);
    controller.abort();
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(outcome).toEqual({ failure: feishuSyncBusyMessage });
    await vi.advanceTimersByTimeAsync(feishuBusyPauseMs * 4);
    expect(sent).toHaveLength(1);
  });
});

describe("buildDiagnosticsZip", () => {
  const read = async (bytes: Uint8Array) => {
    const zip = await JSZip.loadAsync(bytes, { checkCRC32: true });
    expect(Object.keys(zip.files)).toEqual(["diagnostics.json"]);
    return zip.file("diagnostics.json")!.async("string");
  };
  const base = { collections: [], pairings: [], jobs: [], settings: { cache: "/secret/path", autoDelete: false } };

  test("an empty library gives zeros, an offline bridge and all five job counts", async () => {
    const text = await read(buildDiagnosticsZip({ ...base, assets: [], port: 0 }, new Date(Date.UTC(2025, 0, 2, 3, 4, 5, 6))));
    expect(text).toBe(
      JSON.stringify(
        {
          format: 1,
          createdAt: "2025-01-02T03:04:05.006Z",
          assets: 0,
          collections: 0,
          pairedBrowsers: 0,
          bridgeOnline: false,
          autoDelete: false,
          jobs: { queued: 0, running: 0, completed: 0, failed: 0, cancelled: 0 },
        },
        null,
        2,
      ),
    );
  });

  test("the bridge is online only with a port", async () => {
    const cases: [string, unknown, boolean][] = [
      ["port 0", 0, false],
      ["no port key", undefined, false],
      ["a null port", null, false],
      ["a listening port", 17865, true],
    ];
    for (const [name, port, online] of cases) {
      const snapshot = { ...base, assets: [], port } as Parameters<typeof buildDiagnosticsZip>[0];
      if (port === undefined) delete (snapshot as { port?: unknown }).port;
      const parsed = JSON.parse(await read(buildDiagnosticsZip(snapshot)));
      expect([name, parsed.bridgeOnline]).toEqual([name, online]);
    }
  });

  test("counts the library and carries none of its paths, texts or identifiers", async () => {
    const asset = makeAsset({ id: "asset-secret", title: "私密标题", mediaLocalPath: "/media/x.mp4" });
    const job = { id: "job-1", assetId: asset.id, type: "asr_cloud" as const, key: "k-secret", checkpoint: {} };
    const text = await read(
      buildDiagnosticsZip({
        ...base,
        assets: [asset],
        collections: [{ id: "c-secret", name: "项目" }],
        pairings: ["ext-secret"],
        port: 17865,
        settings: { cache: "/secret/path", autoDelete: true },
        jobs: [
          { ...job, status: "failed" },
          { ...job, status: "failed" },
          { ...job, status: "running" },
        ],
      }),
    );
    const parsed = JSON.parse(text);
    expect(parsed).toMatchObject({ assets: 1, collections: 1, pairedBrowsers: 1, bridgeOnline: true, autoDelete: true });
    expect(parsed.jobs).toEqual({ queued: 0, running: 1, completed: 0, failed: 2, cancelled: 0 });
    expect(text).not.toMatch(/secret|私密|项目|media|job-1/);
  });
});
