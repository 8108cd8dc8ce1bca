// @vitest-environment jsdom
import { Profiler } from "react";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { FakeCore, makeAsset } from "../core/testing/fakeCore";
import { firstPaintFallbackMs } from "../core/afterFirstPaint";
import { AppShell, captureTickMs } from "./AppShell";
import { fakeModalDialogs } from "../design/testing/dialogs";
import { searchDelayMs } from "./SearchDialog";

// The first render loads the whole interface, which a loaded machine may take a while to do.
vi.setConfig({ testTimeout: 30_000 });

beforeAll(fakeModalDialogs);

// Timers are frozen: the capture tick runs once at start and the toast stays
// until a test moves the clock.
beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  delete globalThis.__MARROWLAKE_IPC__;
});

let fake: FakeCore;

/** Lets every answer of the fake core arrive and the interface follow. */
const settle = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });

/** Lets the window draw its first frame, after which the first capture tick runs, and its answers arrive. */
const firstFrame = async () => {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(firstPaintFallbackMs);
  });
  await settle();
};

async function start(assets = [makeAsset({ id: "a1", title: "第一条" })]) {
  fake = new FakeCore(assets);
  globalThis.__MARROWLAKE_IPC__ = fake.bridge();
  render(<AppShell />);
  await firstFrame();
}

const toast = () => document.querySelector(".toast")?.textContent ?? "";

test("a delete that the core refuses is reported with the work's title", async () => {
  await start();
  fake.on("deleteAsset", () => {
    throw "该素材仍在处理中，请等待当前任务结束";
  });
  fireEvent.click(screen.getByRole("button", { name: "删除 第一条" }));
  const dialog = document.querySelector("dialog")!;
  expect(within(dialog).getByText(/删除「第一条」？对应的文稿和独占的本地缓存也会删除。/)).toBeTruthy();
  fireEvent.click(within(dialog).getByRole("button", { name: "确认删除" }));
  await settle();
  expect(document.querySelector("dialog")).toBeNull();
  expect(toast()).toBe("已删除 0 项 / 第一条 · 该素材仍在处理中，请等待当前任务结束");
  // The delete run itself completed, so the library is reloaded.
  expect(fake.callsOf("snapshot")).toHaveLength(2);
});

test("a successful delete reloads the library", async () => {
  await start([makeAsset({ id: "a1", title: "甲" }), makeAsset({ id: "a2", title: "乙" })]);
  fireEvent.click(screen.getByRole("button", { name: "删除 乙" }));
  fireEvent.click(screen.getByRole("button", { name: "确认删除" }));
  await settle();
  expect(toast()).toBe("已删除 1 项");
  // The notice goes after a while.
  act(() => vi.advanceTimersByTime(5_500));
  expect(toast()).toBe("");
  expect(fake.callsOf("deleteAsset").map((c) => c.args)).toEqual([{ assetId: "a2" }]);
  expect(screen.queryByRole("button", { name: "删除 乙" })).toBeNull();
});

test("Ctrl+K opens the search, but not over another dialog", async () => {
  await start();
  fireEvent.click(screen.getByRole("button", { name: "删除 第一条" }));
  fireEvent.keyDown(window, { key: "k", ctrlKey: true });
  expect(screen.queryByText("全局搜索", { selector: "h2" })).toBeNull();
  fireEvent.click(screen.getByRole("button", { name: "取消" }));
  fireEvent.keyDown(window, { key: "K", metaKey: true });
  expect(screen.getByText("全局搜索", { selector: "h2" })).toBeTruthy();
  expect(screen.getByText("输入关键词，搜索本机所有项目集。")).toBeTruthy();
});

test("an import whose dialog is cancelled shows nothing and still reloads", async () => {
  await start([]);
  screen.getByText("2 步极速上手", { selector: "h2" });
  fake.on("import", () => null);
  fireEvent.click(screen.getByRole("button", { name: "拉片精修台" }));
  fireEvent.click(screen.getByRole("button", { name: "导入素材" }));
  await settle();
  expect(fake.callsOf("import")).toHaveLength(1);
  expect(fake.callsOf("snapshot")).toHaveLength(2);
  expect(document.querySelector(".toast")).toBeNull();
});

test("captured texts are shown as text, never as markup", async () => {
  const title = '<img src=x onerror="alert(1)">爆款';
  await start([makeAsset({ id: "x", title })]);
  expect(screen.getByText(title, { selector: "button.card-title > span" })).toBeTruthy();
  expect(document.querySelector("main img")).toBeNull();
});

describe("the library's first snapshot", () => {
  const quickStart = () => screen.queryByText("2 步极速上手", { selector: "h2" });
  const loading = () => screen.queryByRole("status", { name: "" })?.closest(".library-loading") ?? null;

  test("until it arrives the library is loading, not empty; an empty library then shows the quick start", async () => {
    fake = new FakeCore([]);
    const release = fake.hold("snapshot");
    globalThis.__MARROWLAKE_IPC__ = fake.bridge();
    render(<AppShell />);
    await firstFrame();
    expect(screen.getByText("正在载入素材库", { selector: "h2" })).toBeTruthy();
    expect(loading()?.getAttribute("aria-busy")).toBe("true");
    expect(quickStart()).toBeNull();
    release();
    await settle();
    expect(screen.queryByText("正在载入素材库")).toBeNull();
    expect(quickStart()).toBeTruthy();
  });

  test("a first snapshot that fails shows the error with its retry over the loading state", async () => {
    fake = new FakeCore([makeAsset({ id: "a1", title: "第一条" })]);
    fake.on("snapshot", () => {
      throw "数据库暂时不可用";
    });
    globalThis.__MARROWLAKE_IPC__ = fake.bridge();
    render(<AppShell />);
    await firstFrame();
    expect(screen.getByRole("alert").textContent).toContain("数据库暂时不可用");
    expect(screen.getByText("正在载入素材库", { selector: "h2" })).toBeTruthy();
    expect(quickStart()).toBeNull();
    fake.on("snapshot", () => fake.snapshot());
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    await settle();
    expect(screen.getByText("第一条", { selector: "button.card-title > span" })).toBeTruthy();
  });
});

test("a capture tick that brings an unchanged library renders nothing", async () => {
  fake = new FakeCore([makeAsset({ id: "a1", title: "甲" }), makeAsset({ id: "a2", title: "乙" })]);
  globalThis.__MARROWLAKE_IPC__ = fake.bridge();
  let commits = 0;
  render(
    <Profiler id="shell" onRender={() => commits++}>
      <AppShell />
    </Profiler>,
  );
  await firstFrame();
  const before = commits;
  for (let tick = 0; tick < 3; tick++) {
    act(() => vi.advanceTimersByTime(captureTickMs));
    await settle();
  }
  expect(fake.callsOf("snapshot")).toHaveLength(4);
  expect(commits).toBe(before);

  // A changed asset is shown at the next tick.
  fake.on("snapshot", () => ({ ...fake.snapshot(), assets: [makeAsset({ id: "a1", title: "甲" }), makeAsset({ id: "a2", title: "乙二" })] }));
  act(() => vi.advanceTimersByTime(captureTickMs));
  await settle();
  expect(commits).toBeGreaterThan(before);
  expect(screen.getByText("乙二", { selector: "button.card-title > span" })).toBeTruthy();
});

describe("the arrival notice names works captured in the browser only", () => {
  const hotFile = (id: string) =>
    makeAsset({ id, platform: "wechat_channels", sourceScene: "hot_folder", captureLayer: "L3_LOCAL_IMPORT", title: id });

  test.each([
    ["立即扫描", "hotFolderScan", { imported: 1 }, "新入库 1 条视频号素材"],
    ["选择热目录", "hotFolderPick", { hotFolder: "/hot", imported: 1 }, "已设置热目录，入库 1 条"],
  ] as const)("「%s」 keeps its own notice about the hot folder's files", async (button, op, answer, notice) => {
    await start();
    fake.settings.hotFolder = "/hot";
    act(() => vi.advanceTimersByTime(captureTickMs));
    await settle();
    fake.on(op, () => {
      fake.put(hotFile("热目录里的视频"));
      return answer;
    });
    fireEvent.click(screen.getByRole("button", { name: /设置与诊断/ }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: button }));
    await settle();
    expect(toast()).toBe(notice);
    // The next capture tick sees the same new work and says nothing of it.
    act(() => vi.advanceTimersByTime(captureTickMs));
    await settle();
    expect(toast()).toBe(notice);
  });

  test("a hot-folder file that arrives beside a capture is not counted", async () => {
    await start();
    fake.put(hotFile("热目录里的视频"));
    fake.put(makeAsset({ id: "c1", title: "采到的作品" }));
    act(() => vi.advanceTimersByTime(captureTickMs));
    await settle();
    expect(toast()).toBe("已从浏览器入库 1 条素材");
  });
});

describe("the page scrolls; every view opens at its top", () => {
  /** A click as the window makes it: the clicked button takes the focus first. */
  const press = (button: HTMLElement) => {
    button.focus();
    fireEvent.click(button);
  };

  test("a view opened from the rail, a card or the search puts the page at its top and leaves the focus where it is", async () => {
    const top = vi.spyOn(window, "scrollTo").mockImplementation(() => {});
    const openings = () => top.mock.calls.filter((call) => call[0] === 0 && call[1] === 0).length;
    try {
      await start([makeAsset({ id: "a1", title: "第一条" }), makeAsset({ id: "a2", title: "第二条" })]);
      // At start the page is where the window put it: nothing is scrolled or focused.
      expect(openings()).toBe(0);
      expect(document.activeElement).toBe(document.body);

      const settings = screen.getByRole("button", { name: "设置与诊断" });
      press(settings);
      expect(openings()).toBe(1);
      // A rail button used from the keyboard keeps the focus (and its ring).
      expect(document.activeElement).toBe(settings);

      press(screen.getByRole("button", { name: "发布与账号" }));
      expect(openings()).toBe(2);
      // The same view from the rail again starts over at its top too.
      press(screen.getByRole("button", { name: "爆款选品台" }));
      press(screen.getByRole("button", { name: "爆款选品台" }));
      expect(openings()).toBe(4);

      press(screen.getByText("第二条", { selector: "button.card-title > span" }).closest("button")!);
      await settle();
      expect(screen.getByText("第二条", { selector: ".player-panel h2" })).toBeTruthy();
      expect(openings()).toBe(5);

      fireEvent.keyDown(window, { key: "k", ctrlKey: true });
      fireEvent.change(screen.getByLabelText("全局搜索", { selector: "input" }), { target: { value: "第一条" } });
      act(() => vi.advanceTimersByTime(searchDelayMs));
      await settle();
      press(within(document.querySelector<HTMLElement>(".search-results")!).getByRole("button"));
      await settle();
      expect(screen.getByText("第一条", { selector: ".player-panel h2" })).toBeTruthy();
      expect(openings()).toBe(6);
      // Nothing in the shell holds the keys: no element of it takes the focus to scroll.
      expect(document.querySelector("[tabindex='-1']:not(dialog)")).toBeNull();
    } finally {
      top.mockRestore();
    }
  });

  test("a pointer on a rail button leaves the focus nowhere, so Space scrolls the view it opens", async () => {
    await start();
    const search = screen.getByRole("button", { name: /全局搜索/ });
    search.focus();
    const board = screen.getByRole("button", { name: "爆款选品台" });
    // The press's default (focusing the button) is refused, and what had the focus lets it go.
    expect(fireEvent.mouseDown(board)).toBe(false);
    expect(document.activeElement).toBe(document.body);
    fireEvent.click(board);
    expect(document.activeElement).toBe(document.body);
  });
});
