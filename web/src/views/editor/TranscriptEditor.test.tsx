// @vitest-environment jsdom
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { installCloudWorkflows, type CloudWorkflowsApi } from "../../cloud/api";
import { FakeCore, makeAsset, makeMetrics } from "../../core/testing/fakeCore";
import { feishuBusyPauseMs, feishuSyncBusyMessage, feishuWaitLabel } from "../../core/exports";
import type { AssetDetail, AssetDocument, MediaCandidate, VersionDocument } from "../../core/types";
import { line, version } from "./testing";
import { TranscriptEditor, revealInList, type TranscriptEditorProps } from "./TranscriptEditor";

// The screen renders whole in jsdom; on a busy machine that is slow, not wrong.
vi.setConfig({ testTimeout: 30_000 });

// ------------------------------------------------------------ doubles

// A media element that jsdom lacks: metadata arrives when the test says so,
// every position set is recorded, and play() is refused as an autoplay
// policy would.
interface FakeMedia {
  ready: number;
  time: number;
  width: number;
  height: number;
}
const mediaState = new WeakMap<HTMLMediaElement, FakeMedia>();
let seeks: number[] = [];
const media = (el: HTMLMediaElement) => {
  let state = mediaState.get(el);
  if (!state) mediaState.set(el, (state = { ready: 0, time: 0, width: 0, height: 0 }));
  return state;
};
const refusal = new Error("NotAllowedError: The request is not allowed by the user agent");

beforeAll(() => {
  HTMLDialogElement.prototype.showModal ??= function (this: HTMLDialogElement) {
    this.setAttribute("open", "");
  };
  HTMLDialogElement.prototype.close ??= function (this: HTMLDialogElement) {
    this.removeAttribute("open");
  };
  const define = (proto: object, name: string, descriptor: PropertyDescriptor) =>
    Object.defineProperty(proto, name, { configurable: true, ...descriptor });
  define(HTMLMediaElement.prototype, "readyState", { get: function (this: HTMLMediaElement) { return media(this).ready; } });
  define(HTMLMediaElement.prototype, "currentTime", {
    get: function (this: HTMLMediaElement) {
      return media(this).time;
    },
    set: function (this: HTMLMediaElement, value: number) {
      media(this).time = value;
      seeks.push(value);
    },
  });
  define(HTMLMediaElement.prototype, "duration", { get: () => 120 });
  define(HTMLMediaElement.prototype, "paused", { get: () => true });
  define(HTMLMediaElement.prototype, "play", { value: () => Promise.reject(refusal) });
  define(HTMLMediaElement.prototype, "pause", { value: () => {} });
  define(HTMLVideoElement.prototype, "videoWidth", { get: function (this: HTMLVideoElement) { return media(this).width; } });
  define(HTMLVideoElement.prototype, "videoHeight", { get: function (this: HTMLVideoElement) { return media(this).height; } });
});

let fake: FakeCore;
let notice: ReturnType<typeof vi.fn<(value: unknown) => void>>;
let view: ReturnType<typeof render>;
let props: TranscriptEditorProps;

beforeEach(() => {
  seeks = [];
});
afterEach(() => {
  delete globalThis.__MARROWLAKE_IPC__;
  installCloudWorkflows(null);
});

const settle = () =>
  act(async () => {
    for (let i = 0; i < 30; i++) await Promise.resolve();
  });

function detailOf(versions: VersionDocument[], rest: Partial<AssetDetail> = {}): AssetDetail {
  return { versions, ocr: [], analyses: [], comments: [], ...rest };
}

const clip = { id: "a1", title: "护肤拆解", mediaLocalPath: "/media/clip.mp4", audioLocalPath: "/media/clip.mp3" };

/** Opens the editor on one asset with the fake core answering; saved versions are kept. */
async function open(fields: Partial<AssetDocument>, detail: AssetDetail = detailOf([]), jump = { ms: 0, n: 1 }) {
  fake = new FakeCore([makeAsset({ id: "a1", ...fields })]);
  fake.details.set("a1", detail);
  fake.on("saveVersion", (args) => {
    const current = fake.details.get("a1")!;
    const saved = version("v" + (current.versions.length + 1), current.versions.length + 1, args.segments, {
      kind: args.kind,
      engineName: args.engineName,
      parentVersionId: args.parentVersionId ?? null,
      fullText: args.fullText,
    });
    const next = { ...current, versions: [...current.versions, saved] };
    fake.details.set("a1", next);
    return next;
  });
  globalThis.__MARROWLAKE_IPC__ = fake.bridge();
  notice = vi.fn<(value: unknown) => void>();
  props = {
    snapshot: fake.snapshot(),
    asset: fake.assets[0],
    jump,
    busy: false,
    importFile: vi.fn(),
    remove: vi.fn(),
    notice,
    refresh: vi.fn(async () => {}),
  };
  view = render(<TranscriptEditor {...props} />);
  await settle();
}

const video = () => document.querySelector("video")!;
const status = () => screen.getByRole("status").textContent;
const args = (op: Parameters<FakeCore["callsOf"]>[0]) => fake.callsOf(op).map((c) => c.args);

function metadata(width = 0, height = 0) {
  const state = media(video());
  state.ready = 1;
  state.width = width;
  state.height = height;
  fireEvent.loadedMetadata(video());
}

// ------------------------------------------------------------ player

describe("a line opened at its time is brought into the list's own view", () => {
  // The list shows 100–500 px of the window (or runs on below its bottom,
  // at 800) and is scrolled 1,000 px. What floats over the window's bottom
  // is given as [class, top edge, height].
  const boxed = (top: number, height: number, element = document.createElement("div")) => {
    element.getBoundingClientRect = () => ({ top, bottom: top + height, height }) as DOMRect;
    return element;
  };
  const notice = ["toast", 740, 42] as const;
  const queueBar = ["queue-control", 680, 42] as const;
  test.each<[string, number, number, number, number?, (readonly [string, number, number])[]?]>([
    ["a line in view stays", 200, 40, 1_000],
    ["a line below comes up to the list's bottom", 900, 40, 1_440],
    ["a line above comes down to the list's top", 20, 40, 920],
    ["a line taller than the list shows its start", 600, 700, 1_500],
    ["a line below the window in a list that runs on comes up to the window's bottom", 900, 40, 1_140, 1_000],
    ["a line in the window in a list that runs on stays", 700, 40, 1_000, 1_000],
    ["a line below the window comes up clear of a notice", 900, 40, 1_208, 1_000, [notice]],
    ["a line in the window under a notice comes up clear of it", 720, 40, 1_028, 1_000, [notice]],
    ["a line above a notice stays", 600, 40, 1_000, 1_000, [notice]],
    ["a line comes up clear of the highest of a notice and the queue's bar", 900, 40, 1_268, 1_000, [notice, queueBar]],
    ["a line comes up clear of the selection's bar", 900, 40, 1_214, 1_000, [["batch-bar", 734, 44]]],
    ["a notice over the list's own end changes nothing above it", 450, 40, 1_000, 400, [notice]],
  ])("%s", (_, top, height, scrolled, listHeight = 400, floating = []) => {
    const inner = vi.spyOn(window, "innerHeight", "get").mockReturnValue(800);
    const bars = floating.map(([name, barTop, barHeight]) => {
      const bar = boxed(barTop, barHeight);
      bar.className = name;
      return document.body.appendChild(bar);
    });
    const list = boxed(100, listHeight);
    list.scrollTop = 1_000;
    const scrollTo = vi.spyOn(window, "scrollTo");
    revealInList(list, boxed(top, height));
    expect(list.scrollTop).toBe(scrolled);
    expect(scrollTo).not.toHaveBeenCalled();
    scrollTo.mockRestore();
    inner.mockRestore();
    for (const bar of bars) bar.remove();
  });
});

test("the video plays from the asset protocol and seeks from stamps and open requests", async () => {
  const segments = [line(1, 0, 1000, "**开场**白"), line(2, 65_000, 70_000, "第二句")];
  await open(clip, detailOf([version("v1", 1, segments)]), { ms: 65_000, n: 1 });
  expect(video().getAttribute("src")).toBe("http://asset.localhost/%2Fmedia%2Fclip.mp4");
  expect(video().getAttribute("preload")).toBe("metadata");

  // The open request came before the metadata: it is applied once they arrive.
  expect(seeks).toEqual([]);
  metadata();
  expect(seeks).toEqual([65]);

  // The same stamp twice seeks twice.
  const stamp = screen.getByRole("button", { name: "01:05" });
  expect(stamp.getAttribute("title")).toBe("跳至此时间");
  fireEvent.click(stamp);
  fireEvent.click(stamp);
  expect(seeks).toEqual([65, 65, 65]);

  // An equal position opened again is a new request.
  view.rerender(<TranscriptEditor {...props} jump={{ ms: 65_000, n: 2 }} />);
  expect(seeks).toEqual([65, 65, 65, 65]);

  // The subtitle follows the playhead, cleaned of its Markdown marks.
  media(video()).time = 0.5;
  fireEvent.timeUpdate(video());
  expect(document.querySelector(".subtitles")?.textContent).toBe("开场白");
  expect(document.querySelector(".segment.current")?.getAttribute("data-seq")).toBe("1");

  // A refused play request is reported, and the control stays "播放".
  fireEvent.click(screen.getByRole("button", { name: "播放" }));
  await settle();
  expect(notice).toHaveBeenCalledWith(refusal);
  expect(screen.getByRole("button", { name: "播放" })).toBeTruthy();

  // Speed cycles 1 → 1.5 → 2 → 1 and applies at once.
  const speed = screen.getByRole("button", { name: "切换播放倍速" });
  const rates = [1, 2, 3].map(() => {
    fireEvent.click(speed);
    return [speed.textContent, video().playbackRate];
  });
  expect(rates).toEqual([
    ["1.5×", 1.5],
    ["2.0×", 2],
    ["1.0×", 1],
  ]);
});

test("a video whose original fails to load plays its extracted audio track", async () => {
  await open(clip, detailOf([]));
  fireEvent.error(video());
  expect(video().getAttribute("src")).toBe("http://asset.localhost/%2Fmedia%2Fclip.mp3");
  expect(screen.getByText("原片缓存已清理 · 音频回放")).toBeTruthy();
  metadata(0, 0);
  // Audio reports no picture size: no full-screen button.
  expect(screen.queryByRole("button", { name: "全屏播放" })).toBeNull();
  fireEvent.error(video());
  expect(screen.getByText("原片暂不可播放")).toBeTruthy();
});

test("full screen takes the frame through the standard or the WebKit-prefixed calls", async () => {
  await open(clip, detailOf([]));
  metadata(1920, 1080);
  const frame = document.querySelector(".player") as HTMLElement & Record<string, unknown>;
  expect(frame.className).toBe("player landscape");
  const doc = document as Document & Record<string, unknown>;
  const button = () => screen.getByRole("button", { name: /全屏/ });

  // Neither the frame nor the video can go full screen.
  fireEvent.click(button());
  expect(notice).toHaveBeenLastCalledWith("当前播放器无法进入全屏");

  // The prefixed variants of an older WebKit.
  doc.webkitFullscreenEnabled = true;
  frame.webkitRequestFullscreen = vi.fn(() => {
    doc.webkitFullscreenElement = frame;
    document.dispatchEvent(new Event("webkitfullscreenchange"));
  });
  doc.webkitExitFullscreen = vi.fn(() => {
    doc.webkitFullscreenElement = null;
    document.dispatchEvent(new Event("webkitfullscreenchange"));
  });
  fireEvent.click(button());
  expect(button().getAttribute("aria-label")).toBe("退出全屏");
  expect(button().getAttribute("title")).toBe("退出全屏");
  fireEvent.click(button());
  expect(doc.webkitExitFullscreen).toHaveBeenCalledTimes(1);
  expect(button().getAttribute("aria-label")).toBe("全屏播放");

  // A refused request.
  frame.webkitRequestFullscreen = vi.fn(() => Promise.reject(new Error("denied")));
  fireEvent.click(button());
  await settle();
  expect(notice).toHaveBeenLastCalledWith("全屏切换失败，请重试");

  // Without the frame's request, the video's own full-screen entry.
  delete frame.webkitRequestFullscreen;
  const enter = vi.fn();
  (video() as unknown as Record<string, unknown>).webkitEnterFullscreen = enter;
  fireEvent.click(button());
  expect(enter).toHaveBeenCalledTimes(1);
  delete doc.webkitFullscreenEnabled;
  delete doc.webkitExitFullscreen;
  delete doc.webkitFullscreenElement;
});

// ------------------------------------------------------------ detail and runner

test("only the latest detail load is kept, and nothing arrives after closing", async () => {
  const answers: ((detail: AssetDetail) => void)[] = [];
  const failures: ((reason: string) => void)[] = [];
  fake = new FakeCore();
  await open(clip);
  fake.on("detail", () => new Promise<AssetDetail>((resolve, reject) => {
    answers.push(resolve);
    failures.push(reject);
  }));
  view.rerender(<TranscriptEditor {...props} asset={{ ...props.asset, updatedAt: "2024-02-01T00:00:00+00:00" }} />);
  view.rerender(<TranscriptEditor {...props} asset={{ ...props.asset, updatedAt: "2024-03-01T00:00:00+00:00" }} />);
  expect(answers).toHaveLength(2);
  answers[1](detailOf([version("new", 2, [line(1, 0, 1000, "新的")])]));
  await settle();
  answers[0](detailOf([version("old", 1, [line(1, 0, 1000, "旧的")])]));
  await settle();
  expect(document.querySelector(".seg-main p")?.textContent).toBe("新的");

  view.rerender(<TranscriptEditor {...props} asset={{ ...props.asset, capturedComments: 3 }} />);
  view.unmount();
  failures[2]("Query returned no rows");
  await settle();
  expect(notice).not.toHaveBeenCalled();
});

test("the original is fetched once by itself, and never again after a clean-up", async () => {
  const candidates: MediaCandidate[] = [{ index: 0, url: "https://v.douyinvod.com/1.mp4", width: 720, height: 1280, bitrate: 1, codec: "h264" }];
  await open({ ...clip, mediaLocalPath: "/media/clip.mp4", mediaCandidates: candidates });
  expect(fake.callsOf("ensureOriginal")).toHaveLength(0);

  fireEvent.click(screen.getByRole("button", { name: "清理本地原片（保留文稿）" }));
  const dialog = document.querySelector("dialog")!;
  expect(within(dialog).getByText("清理后可重新拉取或补采原片。文稿会保留。")).toBeTruthy();
  fake.on("removeOriginal", () => null);
  fireEvent.click(within(dialog).getByRole("button", { name: "确认清理" }));
  await settle();
  expect(args("removeOriginal")).toEqual([{ assetId: "a1", force: true }]);
  expect(props.refresh).toHaveBeenCalledTimes(1);

  // The refreshed asset has lost its original and gained a candidate: still no fetch.
  const cleaned = { ...props.asset, mediaLocalPath: null, audioLocalPath: null, mediaCandidates: [...candidates, { ...candidates[0], index: 1 }] };
  view.rerender(<TranscriptEditor {...props} asset={cleaned} />);
  await settle();
  expect(fake.callsOf("ensureOriginal")).toHaveLength(0);
  expect(screen.getByText("待下载原片")).toBeTruthy();
  view.unmount();

  // A fresh editor on a work without its original fetches it, once.
  const release = (() => {
    fake.on("ensureOriginal", () => fake.assets[0]);
    return fake.hold("ensureOriginal");
  })();
  view = render(<TranscriptEditor {...props} asset={{ ...cleaned, id: "a1" }} />);
  await settle();
  expect(screen.getByText("正在加载原片…")).toBeTruthy();
  expect(screen.getByRole("button", { name: "同步飞书" })).toHaveProperty("disabled", true);
  release();
  await settle();
  view.rerender(<TranscriptEditor {...props} asset={{ ...cleaned, updatedAt: "2024-05-01T00:00:00+00:00" }} />);
  await settle();
  expect(fake.callsOf("ensureOriginal")).toHaveLength(1);
  expect(screen.getByText("原片暂不可播放")).toBeTruthy();
});

// ------------------------------------------------------------ revision

const twoLines = () => detailOf([version("v1", 1, [line(1, 0, 1000, "第一句"), line(2, 1000, 2000, "第二句")])]);

test("Enter commits a revised line, except while an input method composes", async () => {
  await open(clip, twoLines());
  fireEvent.click(screen.getByRole("button", { name: "校订第 2 句" }));
  const field = screen.getByRole("textbox", { name: "校订句子" });
  expect(document.activeElement).toBe(field);
  expect(status()).toBe("编辑中 · 离开句子时保存");
  fireEvent.change(field, { target: { value: "第二句改" } });

  fireEvent.keyDown(field, { key: "Enter", keyCode: 229 });
  fireEvent.compositionStart(field);
  fireEvent.keyDown(field, { key: "Enter", keyCode: 13 });
  fireEvent.compositionEnd(field);
  fireEvent.keyDown(field, { key: "Enter", keyCode: 13, shiftKey: true });
  await settle();
  expect(fake.callsOf("saveVersion")).toHaveLength(0);
  expect(screen.getByRole("textbox", { name: "校订句子" })).toBe(field);

  fireEvent.keyDown(field, { key: "Enter", keyCode: 13 });
  await settle();
  expect(args("saveVersion")).toEqual([
    {
      assetId: "a1",
      kind: "manual_edit",
      engineName: "人工校订",
      parentVersionId: "v1",
      segments: [line(1, 0, 1000, "第一句"), line(2, 1000, 2000, "第二句改")],
      fullText: "第一句\n第二句改",
    },
  ]);
  expect(screen.queryByRole("textbox", { name: "校订句子" })).toBeNull();
  expect(status()).toBe("已自动保存");
  // The new version shows at once in the same tab.
  expect(screen.getByRole("combobox", { name: "文稿版本" })).toHaveProperty("value", "v2");
  expect(screen.getByText("第二句改")).toBeTruthy();
});

test("a revision is saved once, and not while another action runs", async () => {
  await open({ ...clip, originalDetached: true, mediaLocalPath: null, mediaCandidates: [
    { index: 0, url: "https://v.douyinvod.com/1.mp4", width: 1, height: 1, bitrate: 1, codec: "h264" as const },
  ] }, twoLines());
  fake.on("ensureOriginal", () => fake.assets[0]);
  const releaseFetch = fake.hold("ensureOriginal");

  fireEvent.click(screen.getByRole("button", { name: "校订第 1 句" }));
  const field = screen.getByRole("textbox", { name: "校订句子" });
  fireEvent.change(field, { target: { value: "第一句改" } });
  // An action of the player panel takes the runner; leaving the field saves nothing.
  fireEvent.click(screen.getAllByRole("button", { name: "拉取原片" })[0]);
  expect(status()).toBe("正在拉取原片");
  fireEvent.blur(field);
  await settle();
  expect(fake.callsOf("saveVersion")).toHaveLength(0);
  expect(screen.getByRole("textbox", { name: "校订句子" })).toHaveProperty("value", "第一句改");
  releaseFetch();
  await settle();
  expect(fake.callsOf("ensureOriginal")).toHaveLength(1);

  // Leaving again retries; a second leave during the save stores nothing more.
  const releaseSave = fake.hold("saveVersion");
  fireEvent.blur(field);
  fireEvent.blur(field);
  await settle();
  releaseSave();
  await settle();
  expect(fake.callsOf("saveVersion")).toHaveLength(1);
  expect(screen.queryByRole("textbox", { name: "校订句子" })).toBeNull();
});

test("an unchanged line saves nothing; a text-only version is revised as text", async () => {
  await open(clip, detailOf([version("v1", 1, [], { fullText: "整段文字" })]));
  const stamp = screen.getByRole("button", { name: "—" });
  expect(stamp).toHaveProperty("disabled", true);
  expect(stamp.getAttribute("title")).toBe("无时间码");
  fireEvent.click(screen.getByRole("button", { name: "校订第 1 句" }));
  fireEvent.blur(screen.getByRole("textbox", { name: "校订句子" }));
  await settle();
  expect(fake.callsOf("saveVersion")).toHaveLength(0);

  fireEvent.click(screen.getByRole("button", { name: "校订第 1 句" }));
  fireEvent.change(screen.getByRole("textbox", { name: "校订句子" }), { target: { value: "改过的整段" } });
  fireEvent.blur(screen.getByRole("textbox", { name: "校订句子" }));
  await settle();
  expect(args("saveVersion")).toMatchObject([{ segments: [], fullText: "改过的整段", parentVersionId: "v1" }]);
  // Without time codes the quick SRT export is off.
  const srt = screen.getByRole("button", { name: "SRT 字幕" });
  expect(srt).toHaveProperty("disabled", true);
  expect(srt.getAttribute("title")).toBe("此版本没有字幕时间码");
});

test("the glossary replaces every occurrence in the shown version as its manual child", async () => {
  const older = version("v1", 1, [line(1, 0, 1000, "玻尿酸和玻尿酸"), line(2, 1000, 2000, "补水玻尿酸"), line(3, 2000, 3000, "无关")]);
  const newer = version("v2", 2, [line(1, 0, 1000, "最新")], { kind: "manual_edit", parentVersionId: "v1" });
  await open(clip, detailOf([older, newer]));
  fake.on("glossary", () => null);
  fireEvent.change(screen.getByRole("combobox", { name: "文稿版本" }), { target: { value: "v1" } });

  fireEvent.click(screen.getByRole("button", { name: "热词库" }));
  const dialog = () => document.querySelector("dialog")!;
  const fill = (wrong: string, right: string) => {
    fireEvent.change(within(dialog()).getByRole("textbox", { name: "原词" }), { target: { value: wrong } });
    fireEvent.change(within(dialog()).getByRole("textbox", { name: "替换为" }), { target: { value: right } });
    fireEvent.click(within(dialog()).getByRole("button", { name: "加入行业热词并全篇替换" }));
  };
  fill(" 玻尿酸 ", "玻尿酸");
  await settle();
  expect(notice).toHaveBeenLastCalledWith("请输入不同的原词和替换词");
  expect(fake.callsOf("glossary")).toHaveLength(0);

  fill(" 玻尿酸 ", "透明质酸");
  await settle();
  expect(args("glossary")).toEqual([{ wrong: "玻尿酸", right: "透明质酸" }]);
  expect(args("saveVersion")).toEqual([
    {
      assetId: "a1",
      kind: "manual_edit",
      engineName: "人工校订",
      parentVersionId: "v1",
      segments: [line(1, 0, 1000, "透明质酸和透明质酸"), line(2, 1000, 2000, "补水透明质酸"), line(3, 2000, 3000, "无关")],
      fullText: "透明质酸和透明质酸\n补水透明质酸\n无关",
    },
  ]);
  expect(notice).toHaveBeenLastCalledWith("行业热词已保存");
  expect(document.querySelector("dialog")).toBeNull();

  // A word that does not occur stores only the entry.
  fireEvent.click(screen.getByRole("button", { name: "热词库" }));
  fill("不存在", "存在");
  await settle();
  expect(fake.callsOf("glossary")).toHaveLength(2);
  expect(fake.callsOf("saveVersion")).toHaveLength(1);
});

test("the comparison marks only the changed middle against the parent line", async () => {
  const parent = version("v1", 1, [line(1, 0, 1000, "今天聊护肤"), line(2, 1000, 2000, "第二句")]);
  const child = version("v2", 2, [line(1, 0, 1000, "今天聊防晒护肤"), line(2, 1000, 2000, "第二句")], {
    kind: "manual_edit",
    parentVersionId: "v1",
  });
  await open(clip, detailOf([parent, child]));
  fireEvent.click(screen.getByRole("button", { name: "差异对比" }));
  const rows = [...document.querySelectorAll(".segment .seg-main p")].map((p) => p.innerHTML);
  expect(rows).toEqual(["今天聊<del></del><ins>防晒</ins>护肤", "第二句<del></del><ins></ins>"]);
  expect(screen.queryByRole("button", { name: /校订第/ })).toBeNull();
});

// ------------------------------------------------------------ cloud, exports, Feishu

test("transcription reports its steps and polishing sends the glossary's right words", async () => {
  let finish = () => {};
  const workflows: CloudWorkflowsApi = {
    transcribe: vi.fn(async (_asset, progress) => {
      progress?.("正在上传音频");
      await new Promise<void>((resolve) => (finish = resolve));
    }),
    polishAsset: vi.fn(async () => {}),
    createText: vi.fn(),
    syncCaptures: vi.fn(),
  };
  installCloudWorkflows(workflows);
  await open(clip, detailOf([]));
  fireEvent.click(screen.getByRole("button", { name: "开始转写" }));
  await settle();
  expect(status()).toBe("正在上传音频");
  expect(screen.getByRole("button", { name: "正在上传音频" })).toHaveProperty("disabled", true);
  fake.details.set("a1", detailOf([version("raw", 1, [line(1, 0, 900, "转写结果")])]));
  finish();
  await settle();
  expect(status()).toBe("已同步至本机");
  expect(document.querySelector(".seg-main p")?.textContent).toBe("转写结果");

  const snapshot = { ...props.snapshot, glossary: [{ wrong: "玻尿酸", right: "透明质酸" }, { wrong: "a", right: "b" }] };
  view.rerender(<TranscriptEditor {...props} snapshot={snapshot} />);
  fireEvent.click(screen.getByRole("button", { name: "AI 精修稿" }));
  expect(screen.getByText("还没有 AI 精修稿")).toBeTruthy();
  fireEvent.click(screen.getAllByRole("button", { name: "生成精修稿" })[0]);
  await settle();
  const [asset, source, words] = vi.mocked(workflows.polishAsset).mock.calls[0];
  expect([asset.id, source.id, words]).toEqual(["a1", "raw", ["透明质酸", "b"]]);
});

test("exports write the shown version; a JianYing draft reports whether the video went with it", async () => {
  const audio = { id: "a1", title: "播客", contentType: "audio" as const, mediaLocalPath: "/media/talk.m4a", durationMs: 5000 };
  await open(audio, detailOf([version("v1", 1, [line(1, 0, 1500, "你好"), line(2, 1500, 3000, "再见")])]));

  fireEvent.click(screen.getByRole("button", { name: "SRT 字幕" }));
  await settle();
  const [{ filename, base64 }] = args("saveExport") as { filename: string; base64: string }[];
  expect(filename).toBe("播客.srt");
  const srt = new TextDecoder().decode(Uint8Array.from(atob(base64), (c) => c.charCodeAt(0)));
  expect(srt).toContain("00:00:01,500 --> 00:00:03,000\r\n再见");

  fake.on("saveJianyingDraft", () => ({ path: "/drafts/播客", hasVideo: false }));
  fireEvent.click(screen.getByRole("button", { name: "导出" }));
  const dialog = document.querySelector("dialog")!;
  expect([...dialog.querySelectorAll(".format-list button")].map((b) => b.textContent)).toEqual([
    "剪映草稿文件夹（视频 + 字幕轨）",
    "SRT 字幕",
    "多列 Excel",
    "Word",
    "Markdown",
    "CSV",
    "纯文本",
    "全部格式 ZIP",
  ]);
  fireEvent.click(within(dialog).getByRole("button", { name: "剪映草稿文件夹（视频 + 字幕轨）" }));
  await settle();
  const [request] = args("saveJianyingDraft");
  expect(request).toMatchObject({ folderName: "播客", assetId: "a1", reportMedia: true });
  const content = JSON.parse(String(request.contentJson));
  expect(content.materials.videos).toEqual([]);
  expect(content.materials.texts).toHaveLength(2);
  expect(notice).toHaveBeenLastCalledWith("无本地原片，纯字幕草稿已保存至 /drafts/播客");

  // A cancelled folder dialog ends quietly.
  fake.on("saveJianyingDraft", () => null);
  notice.mockClear();
  fireEvent.click(screen.getByRole("button", { name: "导出" }));
  fireEvent.click(screen.getByRole("button", { name: "剪映草稿文件夹（视频 + 字幕轨）" }));
  await settle();
  expect(notice).not.toHaveBeenCalled();
});

test.each([
  ["SRT 字幕", ".srt"],
  ["多列 Excel", ".xlsx"],
  ["Word", ".docx"],
  ["Markdown", ".md"],
])("the footer's 「%s」 says the export is done, and nothing when the save dialog was cancelled", async (name, extension) => {
  await open(clip, twoLines());
  fake.on("saveExport", () => null);
  fireEvent.click(screen.getByRole("button", { name }));
  await settle();
  expect(notice).not.toHaveBeenCalled();

  fake.on("saveExport", ({ filename }) => "/exports/" + filename);
  fireEvent.click(screen.getByRole("button", { name }));
  await settle();
  expect(args("saveExport").map((a) => a.filename)).toEqual(["护肤拆解" + extension, "护肤拆解" + extension]);
  expect(notice.mock.calls).toEqual([["已导出「" + name + "」"]]);
});

test("the heading's Feishu button syncs this asset alone and reports the counts", async () => {
  await open({ ...clip, metrics: makeMetrics({ likes: 12_000, collectToLikeRatio: 0.126 }) }, twoLines());
  fake.on("syncFeishu", ({ items }) => ({ created: items.length, updated: 0, comments: 2, mode: "cli" }));
  fireEvent.click(screen.getByRole("button", { name: "同步飞书" }));
  await settle();
  expect(args("syncFeishu")).toHaveLength(1);
  expect(notice).toHaveBeenLastCalledWith("飞书同步完成：新增 1 条、更新 0 条、评论 2 条");
  const cells = [...document.querySelectorAll(".metrics > div")].map((d) => d.textContent);
  expect(cells).toEqual(["点赞1.2万", "收藏—", "评论—", "分享—", "藏赞比13%"]);
});

test("the Feishu button waits while another synchronisation runs, shows so, and then syncs", async () => {
  await open(clip, twoLines());
  let busy = true;
  fake.on("syncFeishu", ({ items }) => {
    if (busy) throw feishuSyncBusyMessage;
    return { created: items.length, updated: 0, comments: 0, mode: "cli" };
  });
  fireEvent.click(screen.getByRole("button", { name: "同步飞书" }));
  await settle();
  expect(screen.getAllByText(feishuWaitLabel).length).toBeGreaterThan(0);
  expect(notice).not.toHaveBeenCalled();
  busy = false;
  await act(() => new Promise((resolve) => setTimeout(resolve, feishuBusyPauseMs + 100)));
  await settle();
  expect(args("syncFeishu")).toHaveLength(2);
  expect(notice).toHaveBeenLastCalledWith("飞书同步完成：新增 1 条、更新 0 条");
  expect(screen.queryByText(feishuWaitLabel)).toBeNull();
});
