// @vitest-environment jsdom
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { emptySnapshot } from "../../app/shellViews";
import { FakeCore, makeAsset, makeMetrics } from "../../core/testing/fakeCore";
import type { AssetDocument, Snapshot } from "../../core/types";
import { cardPage, SelectionBoard, type SelectionBoardProps } from "./SelectionBoard";
import { fakeModalDialogs } from "../../design/testing/dialogs";

// The thumbnail renders once per card render, so counting its renders counts the cards'.
const thumbnailRenders: string[] = [];
vi.mock("../../core/AssetThumbnail", () => ({
  AssetThumbnail: ({ asset }: { asset: AssetDocument }) => {
    thumbnailRenders.push(asset.id);
    return null;
  },
}));

// Rendering many cards in jsdom is slow on a loaded machine.
vi.setConfig({ testTimeout: 30_000 });

beforeAll(fakeModalDialogs);
afterEach(() => {
  delete globalThis.__MARROWLAKE_IPC__;
  thumbnailRenders.length = 0;
});

function props(snapshot: Snapshot, over: Partial<SelectionBoardProps> = {}): SelectionBoardProps {
  return {
    snapshot,
    selectIds: new Set(),
    select: vi.fn(),
    batch: vi.fn(),
    busy: false,
    downloadingId: "",
    open: vi.fn(),
    importFile: vi.fn(),
    removeOne: vi.fn(),
    remove: vi.fn(),
    settings: vi.fn(),
    notice: vi.fn(),
    ...over,
  };
}

const withAssets = (assets: AssetDocument[]): Snapshot => ({ ...emptySnapshot, assets });
const cardTitles = () => [...document.querySelectorAll(".card-title")].map((b) => b.textContent);
const pill = (group: string, name: string) =>
  within(screen.getByLabelText(group, { selector: ".pills" })).getByRole("button", { name });

const library = [
  makeAsset({ id: "d", title: "抖音无原片", platform: "douyin", mediaCandidates: [{ index: 0, url: "https://c/0" }], metrics: makeMetrics({ likes: 5, likeToFansRatio: 4 }) }),
  makeAsset({ id: "x", title: "小红书图文", platform: "xiaohongshu", contentType: "image_note", localImages: ["/m/1.jpg"], capturedComments: 3, metrics: makeMetrics({ likes: 50, collectToLikeRatio: 0.8 }) }),
  makeAsset({ id: "l", title: "", platform: "local", contentType: "audio", mediaLocalPath: "/m/a.mp3", durationMs: 61_000 }),
];

test("an empty library shows the quick start and nothing of the filters", () => {
  const p = props({ ...emptySnapshot, pairings: ["ext"] });
  render(<SelectionBoard {...p} />);
  expect(screen.queryByRole("button", { name: "导入素材" })).toBeNull();
  expect(document.querySelector(".filters")).toBeNull();
  expect(document.querySelector(".line-heading")).toBeNull();
  const quick = screen.getByRole("region", { name: "2 步极速上手" });
  expect(within(quick).getByText("已配对 1 个扩展")).toBeTruthy();
  expect(within(quick).queryByRole("button", { name: "去配对" })).toBeNull();
  fireEvent.click(within(quick).getByRole("button", { name: "导入本地素材" }));
  expect(p.importFile).toHaveBeenCalledTimes(1);
});

test("filters narrow the cards while the capture-state counts stay; the sort reorders", () => {
  render(<SelectionBoard {...props(withAssets(library))} />);
  expect(cardTitles()).toEqual(["抖音无原片", "小红书图文", "未命名素材"]);
  expect(pill("采集状态", "缺原片 (1)")).toBeTruthy();
  expect(pill("采集状态", "缺评论 (1)")).toBeTruthy();
  fireEvent.click(pill("平台", "小红书"));
  expect(pill("平台", "小红书").getAttribute("aria-pressed")).toBe("true");
  expect(cardTitles()).toEqual(["小红书图文"]);
  expect(screen.getByText("1", { selector: ".counter" })).toBeTruthy();
  expect(pill("采集状态", "全部 (3)")).toBeTruthy();
  fireEvent.click(pill("平台", "全部"));
  fireEvent.change(screen.getByLabelText("爆款系数"), { target: { value: "fans" } });
  expect(cardTitles()).toEqual(["抖音无原片"]);
  expect(pill("采集状态", "缺原片 (1)")).toBeTruthy();
  fireEvent.change(screen.getByLabelText("爆款系数"), { target: { value: "" } });
  fireEvent.change(screen.getByLabelText("排序"), { target: { value: "likes" } });
  expect(cardTitles()).toEqual(["小红书图文", "抖音无原片", "未命名素材"]);
  fireEvent.change(screen.getByLabelText("内容形态"), { target: { value: "audio" } });
  expect(cardTitles()).toEqual(["未命名素材"]);
  expect(screen.getByText("01:01", { selector: ".media-type" })).toBeTruthy();
});

test.each([
  ["local", "没有符合条件的素材", null],
  ["wechat_channels", "V1.5 支持热目录/本地导入视频号素材", "去开启视频号热目录"],
])("filters that leave nothing on %s", (platform, title, button) => {
  const p = props(withAssets(library.slice(0, 2)));
  render(<SelectionBoard {...p} />);
  fireEvent.click(pill("平台", platform === "local" ? "本地" : "视频号"));
  expect(screen.getByText(title, { selector: "h2" })).toBeTruthy();
  const action = document.querySelector(".empty button");
  expect(action?.textContent ?? null).toBe(button);
  if (action) {
    fireEvent.click(action);
    expect(p.settings).toHaveBeenCalledTimes(1);
  }
});

test("a card carries its badges, selection and recapture; busy leaves only opening", async () => {
  const fake = new FakeCore(library);
  globalThis.__MARROWLAKE_IPC__ = fake.bridge();
  fake.on("openOriginalPage", () => null);
  const p = props(withAssets(library), { selectIds: new Set(["x"]), downloadingId: "d" });
  const { rerender } = render(<SelectionBoard {...p} />);
  const card = screen.getByRole("button", { name: "打开 抖音无原片" }).closest("article")!;
  expect(within(card).getByText("下载原片中…", { selector: ".metadata-badge" })).toBeTruthy();
  expect(within(card).getByText("4", { selector: ".ratio b", exact: false })).toBeTruthy();
  fireEvent.click(within(card).getByRole("checkbox", { name: "选择 抖音无原片" }));
  expect(p.select).toHaveBeenCalledWith(new Set(["x", "d"]));
  fireEvent.click(within(card).getByRole("button", { name: "去补采原片" }));
  await act(async () => {});
  expect(fake.callsOf("openOriginalPage").map((c) => c.args)).toEqual([{ assetId: "d" }]);
  expect(p.notice).toHaveBeenLastCalledWith("已在浏览器打开原作品页，请点右上角扩展「一键采当前作品」完成补采");

  const note = screen.getByRole("button", { name: "打开 小红书图文" }).closest("article")!;
  expect(note.className).toBe("asset-card selected");
  expect(within(note).queryByText("去补采原片")).toBeNull();
  expect(screen.getByText("已选 1 项")).toBeTruthy();

  rerender(<SelectionBoard {...p} busy />);
  expect(within(card).getByRole("checkbox")).toHaveProperty("disabled", true);
  expect(within(card).getByRole("button", { name: "删除 抖音无原片" })).toHaveProperty("disabled", true);
  expect(within(card).getByRole("button", { name: "去补采原片" })).toHaveProperty("disabled", true);
  expect(screen.getByRole("button", { name: "清空选择" })).toHaveProperty("disabled", true);
  fireEvent.click(within(card).getByRole("button", { name: "打开 抖音无原片" }));
  expect(p.open).toHaveBeenCalledWith(library[0]);
});

test("a failed recapture shows the core's text", async () => {
  const fake = new FakeCore(library);
  globalThis.__MARROWLAKE_IPC__ = fake.bridge();
  fake.on("openOriginalPage", () => {
    throw "无可打开的安全作品链接";
  });
  const p = props(withAssets(library));
  render(<SelectionBoard {...p} />);
  fireEvent.click(screen.getByRole("button", { name: "去补采原片" }));
  await act(async () => {});
  expect(p.notice).toHaveBeenLastCalledWith("无可打开的安全作品链接");
});

test("a selected asset hidden by the filters still counts; the batch bar hands on each kind", () => {
  const p = props(withAssets(library), { selectIds: new Set(["d", "l"]) });
  render(<SelectionBoard {...p} />);
  fireEvent.click(pill("平台", "小红书"));
  expect(screen.getByText("已选 2 项")).toBeTruthy();
  for (const [name, kind] of [["下载原片", "download"], ["批量转写", "asr"], ["批量存原片", "save"], ["同步飞书", "feishu"]]) {
    fireEvent.click(screen.getByRole("button", { name }));
    expect(p.batch).toHaveBeenLastCalledWith(kind);
  }
  fireEvent.click(screen.getByRole("button", { name: "批量导出" }));
  const dialog = document.querySelector("dialog")!;
  fireEvent.click(within(dialog).getByRole("button", { name: "批量汇总 CSV（UTF-8 BOM）" }));
  expect(p.batch).toHaveBeenLastCalledWith("csv");
  expect(document.querySelector("dialog")).toBeNull();
  fireEvent.click(screen.getByRole("button", { name: "删除" }));
  expect(p.remove).toHaveBeenCalledTimes(1);
  fireEvent.click(screen.getByRole("button", { name: "清空选择" }));
  expect(p.select).toHaveBeenLastCalledWith(new Set());
});

test("re-applying the same assets with new callbacks re-renders no card; a selection change re-renders one", () => {
  const assets = library.map((a) => ({ ...a }));
  const { rerender } = render(<SelectionBoard {...props(withAssets(assets))} />);
  expect(thumbnailRenders).toEqual(["d", "x", "l"]);
  thumbnailRenders.length = 0;
  // A new snapshot object holding the same asset objects, and new shell callbacks.
  rerender(<SelectionBoard {...props({ ...withAssets(assets), pairings: [] }, { select: vi.fn(), open: vi.fn() })} />);
  expect(thumbnailRenders).toEqual([]);
  rerender(<SelectionBoard {...props(withAssets(assets), { selectIds: new Set(["x"]) })} />);
  expect(thumbnailRenders).toEqual(["x"]);
});

describe("a long library", () => {
  const observed: { more: () => void }[] = [];
  beforeEach(() => {
    observed.length = 0;
    vi.stubGlobal(
      "IntersectionObserver",
      class {
        constructor(private report: (entries: { isIntersecting: boolean }[]) => void) {}
        observe() {
          observed.push({ more: () => this.report([{ isIntersecting: true }]) });
        }
        disconnect() {}
      },
    );
  });
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  test("the grid grows by a page as its end nears and starts again on a new filter or order", () => {
    const many = Array.from({ length: cardPage * 2 + 5 }, (_, i) => makeAsset({ id: "m" + i, title: "第" + i + "条" }));
    render(<SelectionBoard {...props(withAssets(many))} />);
    const cards = () => document.querySelectorAll(".asset-card").length;
    expect(cards()).toBe(cardPage);
    // The counter tells the whole number.
    expect(screen.getByText(String(many.length), { selector: ".counter" })).toBeTruthy();
    act(() => observed.at(-1)!.more());
    expect(cards()).toBe(cardPage * 2);
    act(() => observed.at(-1)!.more());
    expect(cards()).toBe(many.length);
    fireEvent.change(screen.getByLabelText("排序"), { target: { value: "likes" } });
    expect(cards()).toBe(cardPage);
    act(() => observed.at(-1)!.more());
    fireEvent.click(pill("平台", "抖音"));
    expect(cards()).toBe(cardPage);
  });
});
