// @vitest-environment jsdom
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { FakeCore, makeAsset } from "../core/fakeCore";
import { AppShell } from "./AppShell";

beforeAll(() => {
  HTMLDialogElement.prototype.showModal ??= function (this: HTMLDialogElement) {
    this.setAttribute("open", "");
  };
  HTMLDialogElement.prototype.close ??= function (this: HTMLDialogElement) {
    this.removeAttribute("open");
  };
});

let fake: FakeCore;
afterEach(() => {
  delete globalThis.__MARROWLAKE_IPC__;
});

function start(assets = [makeAsset({ id: "a1", title: "第一条" })]) {
  fake = new FakeCore(assets);
  globalThis.__MARROWLAKE_IPC__ = fake.bridge();
  return render(<AppShell />);
}

const toast = () => document.querySelector(".toast")?.textContent ?? "";

test("a delete that the core refuses is reported with the work's title", async () => {
  start();
  fake.on("deleteAsset", () => {
    throw "该素材仍在处理中，请等待当前任务结束";
  });
  fireEvent.click(await screen.findByRole("button", { name: "删除 第一条" }));
  const dialog = document.querySelector("dialog")!;
  expect(within(dialog).getByText(/删除「第一条」？对应的文稿和独占的本地缓存也会删除。/)).toBeTruthy();
  await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "确认删除" })));
  expect(document.querySelector("dialog")).toBeNull();
  expect(toast()).toBe("已删除 0 项 / 第一条 · 该素材仍在处理中，请等待当前任务结束");
  // The delete run itself completed, so the library is reloaded.
  expect(fake.callsOf("snapshot")).toHaveLength(2);
});

test("a successful delete reloads the library", async () => {
  start([makeAsset({ id: "a1", title: "甲" }), makeAsset({ id: "a2", title: "乙" })]);
  fireEvent.click(await screen.findByRole("button", { name: "删除 乙" }));
  await act(async () => fireEvent.click(screen.getByRole("button", { name: "确认删除" })));
  expect(toast()).toBe("已删除 1 项");
  expect(fake.callsOf("deleteAsset").map((c) => c.args)).toEqual([{ assetId: "a2" }]);
  expect(screen.queryByRole("button", { name: "删除 乙" })).toBeNull();
});

test("Ctrl+K opens the search, but not over another dialog", async () => {
  start();
  fireEvent.click(await screen.findByRole("button", { name: "删除 第一条" }));
  fireEvent.keyDown(window, { key: "k", ctrlKey: true });
  expect(screen.queryByText("全局搜索", { selector: "h2" })).toBeNull();
  fireEvent.click(screen.getByRole("button", { name: "取消" }));
  fireEvent.keyDown(window, { key: "K", metaKey: true });
  expect(screen.getByText("全局搜索", { selector: "h2" })).toBeTruthy();
  expect(screen.getByText("输入关键词，搜索本机所有项目集。")).toBeTruthy();
});

test("an import whose dialog is cancelled shows nothing and still reloads", async () => {
  start([]);
  await screen.findByText("2 步极速上手", { selector: "h2" });
  fake.on("import", () => null);
  fireEvent.click(screen.getByRole("button", { name: "拉片精修台" }));
  await act(async () => fireEvent.click(screen.getByRole("button", { name: "导入素材" })));
  expect(fake.callsOf("import")).toHaveLength(1);
  expect(fake.callsOf("snapshot")).toHaveLength(2);
  expect(document.querySelector(".toast")).toBeNull();
});

test("captured texts are shown as text, never as markup", async () => {
  const title = '<img src=x onerror="alert(1)">爆款';
  start([makeAsset({ id: "x", title })]);
  expect(await screen.findByText(title, { selector: "button.card-title" })).toBeTruthy();
  expect(document.querySelector("main img")).toBeNull();
});
