// @vitest-environment jsdom
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { FakeCore, makeAsset, makeMetrics } from "../../core/testing/fakeCore";
import type { AssetDocument, Snapshot } from "../../core/types";
import { BenchmarkLibrary, type BenchmarkLibraryProps } from "./BenchmarkLibrary";

// Rendering is slow on a loaded machine; nothing here measures time.
vi.setConfig({ testTimeout: 30_000 });

const now = Date.parse("2026-03-10T12:00:00Z");
const daysAgo = (n: number) => new Date(now - n * 86_400_000).toISOString();

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(now);
});
afterEach(() => {
  vi.useRealTimers();
  delete globalThis.__MARROWLAKE_IPC__;
});

function snapshotOf(assets: AssetDocument[], collections: Snapshot["collections"] = []): Snapshot {
  return { ...new FakeCore().snapshot(), assets, collections };
}

function show(snapshot: Snapshot, overrides: Partial<BenchmarkLibraryProps> = {}) {
  const props: BenchmarkLibraryProps = {
    snapshot,
    busy: false,
    open: vi.fn(),
    search: vi.fn(),
    importFile: vi.fn(),
    removeOne: vi.fn(),
    notice: vi.fn(),
    ...overrides,
  };
  const view = render(<BenchmarkLibrary {...props} />);
  return { props, view, rerender: (next: Snapshot) => view.rerender(<BenchmarkLibrary {...props} snapshot={next} />) };
}

const aside = () => document.querySelector(".library > aside") as HTMLElement;
const asideButtons = () =>
  [...aside().querySelectorAll(":scope > button")].map((b) => ({
    text: b.textContent,
    chosen: b.classList.contains("chosen"),
  }));
const heading = () => document.querySelector(".line-heading")!;
const rowTitles = () => [...document.querySelectorAll(".library-row .row-title b")].map((b) => b.textContent);
const mode = (name: string) => fireEvent.click(within(screen.getByRole("group", { name: "视图切换" })).getByText(name));

// Five works by 甲 (two this week, likes known), one older work by a
// WeChat Channels author, one by an author known only by name, one with no
// author at all, and a local import.
function library(): AssetDocument[] {
  const jia = (i: number, createdAt: string, likes: number | null, ratio: number | null) =>
    makeAsset({
      id: "jia-" + i,
      title: "甲的作品" + i,
      authorId: "jia_001",
      authorName: "甲",
      createdAt,
      updatedAt: createdAt,
      collectionId: "c1",
      metrics: makeMetrics({ likes, likeToFansRatio: ratio }),
    });
  return [
    jia(1, daysAgo(1), 12_000, 3.5),
    jia(2, daysAgo(6), 8_000, null),
    jia(3, daysAgo(8), 1_000, null),
    jia(4, daysAgo(20), null, null),
    jia(5, daysAgo(30), 4_000, 4),
    makeAsset({ id: "wx", title: "视频号作品", platform: "wechat_channels", authorId: "wx_abc", authorName: "乙", createdAt: daysAgo(10), collectionId: "c2" }),
    makeAsset({ id: "named", title: "", platform: "xiaohongshu", authorId: null, authorName: "丙", createdAt: daysAgo(9), collectionId: "c2" }),
    makeAsset({ id: "anon", title: "无作者", platform: "douyin", authorId: null, authorName: "", createdAt: daysAgo(2), collectionId: "c2" }),
    makeAsset({ id: "local", title: "本地导入", platform: "local", authorId: null, authorName: "", collectionId: "local" }),
  ];
}

const collections = [
  { id: "c1", name: "美妆" },
  { id: "c2", name: "探店" },
  { id: "c3", name: "空集" },
];

test("an empty library shows zero counts and each mode's empty state", () => {
  const { props } = show(snapshotOf([], collections));
  expect(asideButtons()).toEqual([
    { text: "全部素材 0", chosen: true },
    { text: "美妆0", chosen: false },
    { text: "探店0", chosen: false },
    { text: "空集0", chosen: false },
  ]);
  expect(screen.getByText("项目集中还没有素材")).toBeTruthy();
  fireEvent.click(screen.getByRole("button", { name: /导入素材/ }));
  expect(props.importFile).toHaveBeenCalledTimes(1);

  mode("对标博主");
  expect(asideButtons()).toEqual([{ text: "全部博主 0", chosen: true }]);
  expect(screen.getByText("还没有可追踪的对标博主")).toBeTruthy();
  expect(heading().textContent).toBe("全部对标博主作品0 项");
});

test("collections list their assets with counts; creators leave out local assets", () => {
  show(snapshotOf(library(), collections));
  expect(asideButtons().map((b) => b.text)).toEqual(["全部素材 9", "美妆5", "探店3", "空集0"]);
  expect(rowTitles()).toHaveLength(9);

  fireEvent.click(within(aside()).getByText("探店"));
  expect(heading().textContent).toBe("探店3 项");
  expect(rowTitles()).toEqual(["视频号作品", "未命名素材", "无作者"]);
  expect(document.querySelector(".library-row small")!.textContent).toBe("视频号 · 视频");

  // Without a chosen author every platform work is listed, also those that
  // belong to no author, in the snapshot's order.
  mode("对标博主");
  expect(heading().textContent).toBe("全部对标博主作品8 项");
  expect(rowTitles()).not.toContain("本地导入");
  expect(rowTitles()).toContain("无作者");
});

test("authors show their totals, recent works and heading figures on a fixed clock", () => {
  show(snapshotOf(library(), collections));
  mode("对标博主");
  // Most works this week first, then most works.
  expect(asideButtons()).toEqual([
    { text: "全部博主 3", chosen: true },
    { text: "甲 · 抖音5 (+2)", chosen: false },
    { text: "乙 · 视频号1", chosen: false },
    { text: "丙 · 小红书1", chosen: false },
  ]);

  const cases = [
    // name, heading figures, whether the profile button shows
    { name: "甲 · 抖音", stats: "7天新增 2 · 均赞 6250 · 爆款率 40%", rows: 5, profile: true },
    { name: "乙 · 视频号", stats: "7天新增 0 · 均赞 — · 爆款率 0%", rows: 1, profile: false },
    { name: "丙 · 小红书", stats: "7天新增 0 · 均赞 — · 爆款率 0%", rows: 1, profile: false },
  ];
  for (const c of cases) {
    fireEvent.click(within(aside()).getByText(c.name));
    const spans = [...heading().querySelectorAll(".muted")].map((s) => s.textContent);
    expect(spans, c.name).toEqual([c.rows + " 项", c.stats]);
    expect(screen.queryByRole("button", { name: "去主页补采新作品" }) !== null, c.name).toBe(c.profile);
  }
});

test("the profile button opens the author's page and reports a refusal", async () => {
  const fake = new FakeCore();
  globalThis.__MARROWLAKE_IPC__ = fake.bridge();
  fake.on("openCreatorProfile", () => null);
  const { props } = show(snapshotOf(library(), collections));
  mode("对标博主");
  fireEvent.click(within(aside()).getByText("甲 · 抖音"));
  await act(async () => fireEvent.click(screen.getByRole("button", { name: "去主页补采新作品" })));
  expect(fake.callsOf("openCreatorProfile").map((c) => c.args)).toEqual([{ platform: "douyin", authorId: "jia_001" }]);
  expect(props.notice).not.toHaveBeenCalled();

  fake.on("openCreatorProfile", () => {
    throw "无效博主主页标识";
  });
  await act(async () => fireEvent.click(screen.getByRole("button", { name: "去主页补采新作品" })));
  expect(props.notice).toHaveBeenCalledWith("无效博主主页标识");
});

test("each mode keeps its choice, and a row's delete button does not open the row", () => {
  const { props, rerender } = show(snapshotOf(library(), collections));
  fireEvent.click(within(aside()).getByText("美妆"));
  mode("对标博主");
  fireEvent.click(within(aside()).getByText("甲 · 抖音"));
  mode("项目集");
  expect(heading().querySelector("h2")!.textContent).toBe("美妆");
  mode("对标博主");
  expect(heading().querySelector("h2")!.textContent).toBe("甲");

  fireEvent.click(screen.getByRole("button", { name: "删除 甲的作品2" }));
  expect(props.removeOne).toHaveBeenCalledWith(expect.objectContaining({ id: "jia-2" }));
  expect(props.open).not.toHaveBeenCalled();
  fireEvent.click(screen.getByText("甲的作品3"));
  expect(props.open).toHaveBeenCalledWith(expect.objectContaining({ id: "jia-3" }), 0);

  // All of 甲's works deleted: all authors' works, "全部博主" chosen; the
  // author is chosen again when a work of theirs comes back.
  const without = library().filter((a) => !a.id.startsWith("jia-"));
  rerender(snapshotOf(without, collections));
  expect(heading().querySelector("h2")!.textContent).toBe("全部对标博主作品");
  expect(asideButtons()[0]).toEqual({ text: "全部博主 2", chosen: true });
  rerender(snapshotOf([library()[0], ...without], collections));
  expect(heading().querySelector("h2")!.textContent).toBe("甲");
  expect(asideButtons().find((b) => b.chosen)!.text).toBe("甲 · 抖音1 (+1)");
});

test("delete buttons are disabled while the shell is busy", () => {
  show(snapshotOf(library(), collections), { busy: true });
  const deletes = screen.getAllByRole("button", { name: /^删除 / });
  expect(deletes.every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
});
