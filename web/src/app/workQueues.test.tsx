// @vitest-environment jsdom
// The batch actions and the background queues, driven through the real shell
// and board against the fake core, with the clock under the test's control.
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { installCloudWorkflows, type CloudWorkflowsApi } from "../cloud/api";
import { callOp } from "../core/client";
import { FakeCore, makeAsset } from "../core/testing/fakeCore";
import type { AssetDocument, FeishuSummary, FeishuSyncItem, FeishuSyncResult, Snapshot } from "../core/types";
import { expiredOriginalMessage } from "../core/labels";
import {
  feishuBusyPauseMs,
  feishuBusyWaitMs,
  feishuResumeShownMs,
  feishuSyncBusyMessage,
  feishuWaitLabel,
} from "../core/exports";
import { firstPaintFallbackMs } from "../core/afterFirstPaint";
import { AppShell } from "./AppShell";
import { fakeModalDialogs } from "../design/testing/dialogs";

// A few cases render a hundred cards; a loaded machine may be slow at it.
vi.setConfig({ testTimeout: 30_000 });

beforeAll(fakeModalDialogs);
beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  installCloudWorkflows(null);
  delete globalThis.__MARROWLAKE_IPC__;
});

let fake: FakeCore;
let feishu: FeishuSummary | undefined;

const feishuOn: FeishuSummary = {
  mode: "cli",
  baseToken: "bascnAAAAAAAAAA",
  assetTableId: "tblAAAAAAAAA",
  commentTableId: "",
  appId: "",
  hasSecret: false,
  autoSync: true,
  cliAvailable: true,
};

const settle = () =>
  act(async () => {
    for (let i = 0; i < 60; i++) await Promise.resolve();
  });

/** Lets the window draw its first frame, after which the first capture tick runs, and its answers arrive. */
const firstFrame = async () => {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(firstPaintFallbackMs);
  });
  await settle();
};

/** Moves the clock (capture ticks, queue pauses) and lets the answers arrive. */
const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

async function start(assets: AssetDocument[]) {
  fake = new FakeCore(assets);
  feishu = undefined;
  fake.on("snapshot", (): Snapshot => ({ ...fake.snapshot(), feishu }));
  // A download stores the original as the core would.
  fake.on("ensureOriginal", ({ assetId }) => {
    const asset = fake.assets.find((a) => a.id === assetId)!;
    return fake.put({ ...asset, mediaLocalPath: "/media/" + assetId + ".mp4" });
  });
  fake.on("saveOriginal", ({ assetId, index }) => "/saved/" + assetId + (index === undefined ? "" : "-" + index));
  globalThis.__MARROWLAKE_IPC__ = fake.bridge();
  render(<AppShell />);
  await firstFrame();
}

const toast = () => document.querySelector(".toast")?.textContent ?? "";
const region = (name: string) => screen.queryByRole("region", { name });
const batchStatus = () => within(region("批量队列")!).getByRole("status").textContent;
const selected = () =>
  [...document.querySelectorAll<HTMLInputElement>(".card-check input")].filter((box) => box.checked).map((box) => box.getAttribute("aria-label")!.slice(3));

function pick(...titles: string[]) {
  for (const title of titles) fireEvent.click(document.querySelector('input[aria-label="选择 ' + title + '"]')!);
}
function press(name: string) {
  fireEvent.click(within(document.querySelector(".batch-bar")!).getByRole("button", { name }));
}

const video = (id: string, fields: Partial<AssetDocument> = {}) =>
  makeAsset({ id, title: id, mediaCandidates: [{ index: 0, url: "https://cdn.example/" + id }], ...fields });

describe("item-by-item batches", () => {
  test("download: progress labels, an asset without candidates fails, one that needs nothing counts as done", async () => {
    await start([video("甲"), video("乙", { mediaCandidates: null }), video("丙", { mediaLocalPath: "/media/丙.mp4" })]);
    pick("甲", "乙", "丙");
    const release = fake.hold("ensureOriginal");
    press("下载原片");
    await settle();
    // The batch's progress is in its bar, not in a toast too; the board's controls wait.
    expect(within(region("批量队列")!).getByRole("status").textContent).toBe("3 / 3 · 正在下载原片");
    expect(document.querySelector(".toast")).toBeNull();
    expect(screen.getByRole("button", { name: "删除" })).toHaveProperty("disabled", true);
    release();
    await settle();
    expect(fake.callsOf("ensureOriginal").map((c) => c.args)).toEqual([{ assetId: "甲" }]);
    expect(toast()).toBe("已处理 2 项 / 乙 · " + expiredOriginalMessage);
    expect(region("批量队列")).toBeNull();
    expect(selected()).toEqual(["乙"]);
  });

  test("the stop button lets the current item finish and keeps the rest selected", async () => {
    await start([video("一"), video("二"), video("三")]);
    pick("一", "二", "三");
    const release = fake.hold("ensureOriginal");
    press("下载原片");
    await settle();
    expect(within(region("批量队列")!).getByRole("status").textContent).toBe("1 / 3 · 正在下载原片");
    fireEvent.click(screen.getByRole("button", { name: "停止队列" }));
    expect(screen.getByRole("button", { name: "正在结束当前项" })).toHaveProperty("disabled", true);
    release();
    await settle();
    expect(fake.callsOf("ensureOriginal")).toHaveLength(1);
    expect(toast()).toBe("队列已停止，已处理 1 项");
    // The snapshot's order is newest first: 三 went first.
    expect(selected().sort()).toEqual(["一", "二"]);
  });

  test("save: a cancelled save dialog ends the batch and leaves that asset and the rest selected", async () => {
    const local = (id: string) => video(id, { mediaLocalPath: "/media/" + id + ".mp4" });
    await start([local("c"), local("b"), local("a")]);
    fake.on("saveOriginal", ({ assetId }) => (assetId === "b" ? null : "/saved/" + assetId));
    pick("a", "b", "c");
    press("批量存原片");
    await settle();
    expect(fake.callsOf("saveOriginal").map((c) => c.args)).toEqual([{ assetId: "a" }, { assetId: "b" }]);
    expect(toast()).toBe("已处理 1 项");
    expect(selected().sort()).toEqual(["b", "c"]);
  });

  test("save: image notes save each image by index, fetching the original first when missing", async () => {
    const note = (id: string, fields: Partial<AssetDocument>) =>
      makeAsset({ id, title: id, platform: "xiaohongshu", contentType: "image_note", ...fields });
    await start([
      note("图二", { localImages: ["/m/1.jpg", "/m/2.jpg"] }),
      note("图一", { mediaCandidates: [{ index: 0, url: "https://cdn.example/x" }] }),
      note("图零", { mediaCandidates: [{ index: 0, url: "https://cdn.example/y" }] }),
    ]);
    fake.on("ensureOriginal", ({ assetId }) => {
      const asset = fake.assets.find((a) => a.id === assetId)!;
      // The first note's images are still on their way.
      return fake.put({ ...asset, localImages: assetId === "图一" ? ["/m/x.jpg"] : [] });
    });
    pick("图二", "图一", "图零");
    press("批量存原片");
    await settle();
    expect(fake.callsOf("saveOriginal").map((c) => c.args)).toEqual([
      { assetId: "图一", index: 0 },
      { assetId: "图二", index: 0 },
      { assetId: "图二", index: 1 },
    ]);
    expect(toast()).toBe("已处理 2 项 / 图零 · 请等待图片存入本机");
  });

  test("asr: the workflow's progress texts follow the prefix; failures are collected", async () => {
    let finish = () => {};
    const transcribe = vi.fn<CloudWorkflowsApi["transcribe"]>(async (asset, progress) => {
      progress?.("正在上传音频");
      if (asset.id === "坏") throw new Error("Upstream model failed");
      await new Promise<void>((resolve) => (finish = resolve));
    });
    // The capture tick keeps its plain part: a snapshot handed over, nothing applied.
    const syncCaptures: CloudWorkflowsApi["syncCaptures"] = async (onSnapshot) => {
      onSnapshot?.(await callOp("snapshot"));
      return false;
    };
    installCloudWorkflows({ transcribe, syncCaptures } as unknown as CloudWorkflowsApi);
    await start([video("坏"), video("好")]);
    pick("好", "坏");
    press("批量转写");
    await settle();
    expect(within(region("批量队列")!).getByRole("status").textContent).toBe("1 / 2 · 正在上传音频");
    finish();
    await settle();
    expect(transcribe.mock.calls.map(([asset]) => asset.id)).toEqual(["好", "坏"]);
    expect(toast()).toBe("已处理 1 项 / 坏 · 云端上游模型服务异常（502），请稍后重试");
    expect(selected()).toEqual(["坏"]);
  });
});

describe("Feishu and export batches", () => {
  test("feishu: one call for the whole selection, a summary, and the selection emptied", async () => {
    await start([video("x"), video("y"), video("z")]);
    fake.on("syncFeishu", ({ items }) => ({ created: items.length - 1, updated: 1, comments: 4, mode: "cli" }));
    pick("x", "z");
    press("同步飞书");
    await settle();
    expect(fake.callsOf("syncFeishu")).toHaveLength(1);
    expect(toast()).toBe("飞书同步完成：新增 1 条、更新 1 条、评论 4 条");
    expect(selected()).toEqual([]);
  });

  test("feishu: the core refuses more than 100 and the selection stays", async () => {
    const many = Array.from({ length: 101 }, (_, i) => video("w" + i));
    await start(many);
    fake.on("syncFeishu", ({ items }) => {
      if (items.length > 100) throw "单次同步支持 1 至 100 条素材";
      return { created: 0, updated: 0, comments: 0, mode: "cli" };
    });
    pick(...many.map((a) => a.id));
    press("同步飞书");
    await settle();
    expect(toast()).toBe("单次同步支持 1 至 100 条素材");
    expect(selected()).toHaveLength(101);
  });

  test("export from the dialog: a zip is saved, the selection stays, and a missing transcript fails before any write", async () => {
    const versioned = (assetId: string) => ({
      versions: [
        { id: assetId + "v", assetId, versionNo: 1, parentVersionId: null, kind: "machine_raw" as const, engineName: "asr", fullText: "稿", createdAt: "", segments: [] },
      ],
      ocr: [],
      analyses: [],
      comments: [],
    });
    await start([video("有稿"), video("无稿")]);
    fake.details.set("有稿", versioned("有稿"));
    pick("有稿");
    press("批量导出");
    fireEvent.click(screen.getByRole("button", { name: "批量分条 Word ZIP" }));
    await settle();
    expect(document.querySelector("dialog")).toBeNull();
    expect(fake.callsOf("saveExport").map((c) => c.args.filename)).toEqual(["批量文稿.zip"]);
    expect(toast()).toBe("");
    expect(selected()).toEqual(["有稿"]);

    pick("无稿");
    press("批量导出");
    fireEvent.click(screen.getByRole("button", { name: "批量分条 Word ZIP" }));
    await settle();
    expect(toast()).toBe("「无稿」还没有可导出的文稿");
    expect(fake.callsOf("saveExport")).toHaveLength(1);
  });
});

describe("automatic download", () => {
  test("only works captured after start that lack their original and have a candidate are fetched", async () => {
    await start([video("旧")]);
    fake.put(video("新一"));
    fake.put(video("新二"));
    fake.put(video("无链", { mediaCandidates: null }));
    fake.put(video("已脱离", { originalDetached: true }));
    fake.put(video("本地", { platform: "local", mediaLocalPath: null }));
    const release = fake.hold("ensureOriginal");
    await advance(2_500);
    expect(within(region("自动下载队列")!).getByRole("status").textContent).toBe("正在自动下载原片（剩余 2 条）…");
    expect(screen.getByText("下载原片中…")).toBeTruthy();
    // The capture's notice shows beside the queue's bar, not hidden by it.
    expect(toast()).toBe("已从浏览器入库 4 条素材");
    release();
    await settle();
    expect(fake.callsOf("ensureOriginal").map((c) => c.args.assetId)).toEqual(["新二", "新一"]);
    expect(region("自动下载队列")).toBeNull();
    // A detached work whose record changes is still left alone.
    fake.put({ ...fake.assets.find((a) => a.id === "已脱离")!, title: "改名" });
    await advance(2_500);
    expect(fake.callsOf("ensureOriginal")).toHaveLength(2);
  });

  test("stopping the rest while the third of five runs lets it finish and starts no other", async () => {
    await start([]);
    for (const id of ["1", "2", "3", "4", "5"]) fake.put(video("q" + id));
    let calls = 0;
    let release = () => {};
    fake.on("ensureOriginal", ({ assetId }) => {
      calls += 1;
      const asset = fake.assets.find((a) => a.id === assetId)!;
      const stored = () => fake.put({ ...asset, mediaLocalPath: "/media/" + assetId });
      if (calls < 3) return stored();
      return new Promise<AssetDocument>((resolve) => (release = () => resolve(stored())));
    });
    await advance(2_500);
    expect(calls).toBe(3);
    expect(within(region("自动下载队列")!).getByRole("status").textContent).toBe("正在自动下载原片（剩余 3 条）…");
    fireEvent.click(screen.getByRole("button", { name: "停止后续" }));
    await settle();
    expect(within(region("自动下载队列")!).getByRole("status").textContent).toBe("正在自动下载原片（剩余 1 条）…");
    release();
    await settle();
    expect(calls).toBe(3);
    expect(region("自动下载队列")).toBeNull();
  });

  test("waits while a user batch runs, and fails silently", async () => {
    await start([video("存", { mediaLocalPath: "/media/存.mp4" })]);
    pick("存");
    const releaseSave = fake.hold("saveOriginal");
    press("批量存原片");
    await settle();
    fake.put(video("新"));
    fake.on("ensureOriginal", () => {
      throw "下载失败";
    });
    await advance(2_500);
    // A notice that comes while the batch runs shows beside its bar; the
    // batch's own label stays in the bar.
    expect(within(region("批量队列")!).getByRole("status").textContent).toBe("1 / 1 · 存");
    expect(toast()).toBe("已从浏览器入库 1 条素材");
    expect(screen.getByRole("button", { name: "关闭提示" })).toHaveProperty("disabled", false);
    await advance(1_800);
    expect(fake.callsOf("ensureOriginal")).toHaveLength(0);
    releaseSave();
    await settle();
    expect(toast()).toBe("已处理 1 项");
    await advance(600);
    expect(fake.callsOf("ensureOriginal").map((c) => c.args.assetId)).toEqual(["新"]);
    await settle();
    expect(toast()).toBe("已处理 1 项");
    expect(region("自动下载队列")).toBeNull();
  });
});

describe("Feishu auto-sync", () => {
  const stored = (id: string) => video(id, { mediaLocalPath: "/media/" + id + ".mp4" });

  test("new works go in chunks of 20 with one notice per chunk, a failure reported once", async () => {
    await start([]);
    feishu = feishuOn;
    await advance(2_500);
    for (let i = 0; i < 45; i++) fake.put(stored("f" + i));
    const sizes: number[] = [];
    const answers: { resolve: (r: FeishuSyncResult) => void; reject: (e: unknown) => void }[] = [];
    fake.on("syncFeishu", ({ items }) => {
      sizes.push(items.length);
      return new Promise((resolve, reject) => answers.push({ resolve, reject }));
    });
    await advance(2_500);
    expect(toast()).toBe("已从浏览器入库 45 条素材");
    expect(sizes).toEqual([20]);
    answers[0].resolve({ created: 20, updated: 0, comments: 0, mode: "cli" });
    await settle();
    expect(toast()).toBe("已自动同步到飞书：新增 20 条、更新 0 条");
    answers[1].reject("Upstream error 502");
    await settle();
    expect(toast()).toBe("飞书自动同步失败：云端上游模型服务异常（502），请稍后重试");
    answers[2].resolve({ created: 0, updated: 5, comments: 2, mode: "cli" });
    await settle();
    expect(toast()).toBe("已自动同步到飞书：新增 0 条、更新 5 条、评论 2 条");
    expect(sizes).toEqual([20, 20, 5]);
  });

  test("a failing auto-sync reports its cause once, again only after a success or a new configuration", async () => {
    await start([]);
    feishu = feishuOn;
    await advance(2_500);
    let failure: string | null = "飞书 CLI 未登录，请先授权";
    fake.on("syncFeishu", ({ items }) => {
      if (failure !== null) throw failure;
      return { created: 0, updated: items.length, comments: 0, mode: "cli" };
    });
    const noticed: string[] = [];
    // Each change of the work (a transcript saved, a figure refreshed) is
    // synchronised again; the toast is closed after every notice to see the next.
    const change = async (title: string) => {
      fake.put({ ...stored("h1"), title });
      await advance(2_500);
      await settle();
      const text = toast();
      if (text.startsWith("飞书") || text.startsWith("已自动同步")) noticed.push(text);
      const close = document.querySelector<HTMLButtonElement>(".toast button");
      if (close) fireEvent.click(close);
    };
    await change("一稿");
    await change("二稿");
    await change("三稿");
    expect(fake.callsOf("syncFeishu")).toHaveLength(3);
    expect(noticed).toEqual(["飞书自动同步失败：飞书 CLI 未登录，请先授权"]);

    feishu = { ...feishuOn, assetTableId: "tblBBBBBBBBB" };
    await change("四稿");
    await change("五稿");
    failure = null;
    await change("六稿");
    failure = "飞书 CLI 未登录，请先授权";
    await change("七稿");
    await change("八稿");
    expect(fake.callsOf("syncFeishu")).toHaveLength(8);
    expect(noticed).toEqual([
      "飞书自动同步失败：飞书 CLI 未登录，请先授权",
      "飞书自动同步失败：飞书 CLI 未登录，请先授权",
      "已自动同步到飞书：新增 0 条、更新 1 条",
      "飞书自动同步失败：飞书 CLI 未登录，请先授权",
    ]);
  });

  test("refused because another sync runs, the queue waits and sends the same works again", async () => {
    await start([]);
    feishu = feishuOn;
    await advance(2_500);
    let refusals = 2;
    fake.on("syncFeishu", ({ items }) => {
      if (refusals > 0) {
        refusals -= 1;
        throw feishuSyncBusyMessage;
      }
      return { created: items.length, updated: 0, comments: 0, mode: "cli" };
    });
    for (let i = 0; i < 3; i++) fake.put(stored("k" + i));
    await advance(2_500);
    await settle();
    expect(fake.callsOf("syncFeishu")).toHaveLength(1);
    expect(toast()).toBe("已从浏览器入库 3 条素材");
    await advance(feishuBusyPauseMs);
    await advance(feishuBusyPauseMs);
    await settle();
    const sent = fake.callsOf("syncFeishu").map((c) => (c.args.items as FeishuSyncItem[]).length);
    expect(sent).toEqual([3, 3, 3]);
    const ids = fake.callsOf("syncFeishu").map((c) => JSON.stringify(c.args.items));
    expect(new Set(ids).size).toBe(1);
    expect(toast()).toBe("已自动同步到飞书：新增 3 条、更新 0 条");
  });

  test("a manual sync started while the automatic one runs waits for it, shows so, and then succeeds", async () => {
    await start([video("m1"), video("m2")]);
    feishu = feishuOn;
    await advance(2_500);
    // The core runs one synchronisation at a time.
    let running = false;
    let finishAuto = () => {};
    let finishManual = () => {};
    fake.on("syncFeishu", async ({ items }) => {
      if (running) throw feishuSyncBusyMessage;
      running = true;
      try {
        await new Promise<void>((resolve) => {
          if (items.some((item) => JSON.stringify(item).includes("auto"))) finishAuto = resolve;
          else finishManual = resolve;
        });
        return { created: items.length, updated: 0, comments: 0, mode: "cli" };
      } finally {
        running = false;
      }
    });
    fake.put(stored("auto"));
    await advance(2_500);
    await settle();
    expect(fake.callsOf("syncFeishu")).toHaveLength(1);

    pick("m1", "m2");
    press("同步飞书");
    await settle();
    expect(fake.callsOf("syncFeishu")).toHaveLength(2);
    expect(batchStatus()).toBe(feishuWaitLabel);
    await advance(feishuBusyPauseMs);
    await settle();
    expect(batchStatus()).toBe(feishuWaitLabel);
    expect(selected().sort()).toEqual(["m1", "m2"]);

    finishAuto();
    await advance(feishuBusyPauseMs);
    await settle();
    // Taken by the core: the label goes back to the batch's.
    await advance(feishuResumeShownMs);
    expect(batchStatus()).toBe("处理中");
    finishManual();
    await settle();
    const last = fake.callsOf("syncFeishu").at(-1)!.args.items as FeishuSyncItem[];
    expect(last).toHaveLength(2);
    expect(toast()).toBe("飞书同步完成：新增 2 条、更新 0 条");
    expect(selected()).toEqual([]);
  });

  test("the batch's stop button ends its wait for another sync; the refusal is said and the selection stays", async () => {
    await start([video("s1"), video("s2")]);
    fake.on("syncFeishu", () => {
      throw feishuSyncBusyMessage;
    });
    pick("s1", "s2");
    press("同步飞书");
    await settle();
    await advance(feishuBusyPauseMs);
    expect(batchStatus()).toBe(feishuWaitLabel);
    const tries = fake.callsOf("syncFeishu").length;
    fireEvent.click(screen.getByRole("button", { name: "停止队列" }));
    await settle();
    expect(region("批量队列")).toBeNull();
    expect(toast()).toBe(feishuSyncBusyMessage);
    expect(selected().sort()).toEqual(["s1", "s2"]);
    await advance(feishuBusyPauseMs * 4);
    expect(fake.callsOf("syncFeishu")).toHaveLength(tries);
  });

  test.each([
    { name: "the batch says it and keeps the selection", batch: true, notice: feishuSyncBusyMessage },
    { name: "the queue reports it", batch: false, notice: "飞书自动同步失败：" + feishuSyncBusyMessage },
  ])("a wait that outlasts its bound ends with the refusal: $name", async ({ batch, notice }) => {
    await start([video("t1")]);
    fake.on("syncFeishu", () => {
      throw feishuSyncBusyMessage;
    });
    if (batch) {
      pick("t1");
      press("同步飞书");
    } else {
      feishu = feishuOn;
      await advance(2_500);
      fake.put(stored("auto"));
      await advance(2_500);
    }
    await settle();
    expect(fake.callsOf("syncFeishu")).toHaveLength(1);
    const noticed: string[] = [];
    const watch = new MutationObserver(() => {
      const text = toast();
      if (text.startsWith("飞书") && text !== noticed.at(-1)) noticed.push(text);
    });
    watch.observe(document.body, { subtree: true, childList: true, characterData: true });
    await advance(feishuBusyWaitMs - feishuBusyPauseMs);
    expect(noticed).toEqual([]);
    await advance(feishuBusyPauseMs + 100);
    watch.disconnect();
    expect(noticed).toEqual([notice]);
    expect(region("批量队列")).toBeNull();
    expect(selected()).toEqual(batch ? ["t1"] : []);
    const tries = fake.callsOf("syncFeishu").length;
    await advance(feishuBusyWaitMs);
    expect(fake.callsOf("syncFeishu")).toHaveLength(tries);
  });

  test("turning auto-sync off stops the runner at its next chunk", async () => {
    await start([]);
    feishu = feishuOn;
    await advance(2_500);
    for (let i = 0; i < 45; i++) fake.put(stored("g" + i));
    const release = fake.hold("syncFeishu");
    fake.on("syncFeishu", ({ items }: { items: FeishuSyncItem[] }) => ({ created: items.length, updated: 0, comments: 0, mode: "cli" }));
    await advance(2_500);
    expect(fake.callsOf("syncFeishu")).toHaveLength(1);
    feishu = { ...feishuOn, autoSync: false };
    await advance(2_500);
    release();
    await settle();
    expect(fake.callsOf("syncFeishu")).toHaveLength(1);
    // Turned on again, nothing of the old queue is sent.
    feishu = feishuOn;
    await advance(2_500);
    expect(fake.callsOf("syncFeishu")).toHaveLength(1);
  });
});
